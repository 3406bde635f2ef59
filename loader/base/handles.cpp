/*
 * Tracks open handle objects in one doubly linked list, in order of registration. Each object
 * carries its own links and a close operation, so the list allocates nothing. Ownership is settled
 * at registration, which lets CloseModuleHandles pick out a module's handles later.
 */
#include "loader/base/handles.h"
#include "loader/base/errors.h"

namespace {
HandleList g_handles;
ModuleContextQuery g_in_module = nullptr;
}

void SetModuleContextQuery(ModuleContextQuery query) { g_in_module = query; }

HandleList& SystemHandles() { return g_handles; }

// Forgets the entries without closing them.
void HandleListInit() { g_handles = HandleList{nullptr, nullptr, 0}; }

void RegisterHandle(HandleHeader* object, uint32_t kind, HandleCloseOp close_op) {
  object->close_op = close_op;
  // Until a query is registered, handles count as the loader's own.
  object->module_owned = g_in_module && g_in_module() ? 1 : 0;
  object->kind = kind;
  object->next = nullptr;
  object->prev = g_handles.tail;
  object->list = &g_handles;
  if (g_handles.tail) g_handles.tail->next = object; else g_handles.head = object;
  g_handles.tail = object;
  ++g_handles.count;
}

void UnlinkHandle(HandleHeader* object) {
  HandleList* list = object->list;
  // A null list marks an object that is already unlinked, so a second call does nothing.
  if (!list) return;
  if (object->prev) object->prev->next = object->next; else list->head = object->next;
  if (object->next) object->next->prev = object->prev; else list->tail = object->prev;
  --list->count;
  object->next = object->prev = nullptr;
  object->list = nullptr;
}

void CloseModuleHandles() {
  HandleHeader* h = g_handles.head;
  while (h) {
    // Fetched before the close, since unlinking h clears its next pointer.
    HandleHeader* next = h->next;
    if (h->module_owned) h->close_op(h);
    h = next;
  }
}

int CloseHandle(HandleHeader* handle) {
  if (!handle || !handle->close_op) {
    SetLastError(ERR_INVALID_PARAMETER);
    return 0;
  }
  handle->close_op(handle);
  // The close operation may have unlinked the object itself; its result is ignored, and 1 means
  // only that it was called.
  if (handle->list) UnlinkHandle(handle);
  return 1;
}
