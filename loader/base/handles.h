#pragma once
#include <stdint.h>
#include "sdk/haldrune/base.h"

enum HandleKind : uint32_t {
  HANDLE_FILE = 0,
  HANDLE_SEARCH = 1,
  HANDLE_DISK_ENUM = 2,
  HANDLE_IRQ = 3,
  HANDLE_MODULE = 4,
  HANDLE_TEXT_WINDOW = 5,
  HANDLE_FILE_EVENT = 6,
};

struct HandleList;
struct HandleHeader;
typedef int (*HandleCloseOp)(HandleHeader* handle);

// First fields of every handle object.
struct HandleHeader {
  uint32_t kind;
  uint32_t module_owned;
  HandleCloseOp close_op;
  HandleHeader* next;
  HandleHeader* prev;
  HandleList* list;
};

struct HandleList {
  HandleHeader* head;
  HandleHeader* tail;
  uint32_t count;
};

// Whether the code running now belongs to a module; its handles are closed when the module ends.
// The platform layer, which can tell, registers the answer at start-up.
typedef bool (*ModuleContextQuery)();
void SetModuleContextQuery(ModuleContextQuery query);

HandleList& SystemHandles();
void HandleListInit();
void RegisterHandle(HandleHeader* object, uint32_t kind, HandleCloseOp close_op);
void UnlinkHandle(HandleHeader* object);
void CloseModuleHandles();
