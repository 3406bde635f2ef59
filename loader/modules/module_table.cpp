// The 16-slot table of loaded modules and the exported queries on it.
#include "loader/base/version.h"
#include "loader/console/console.h"
#include "loader/base/lib.h"
#include "loader/memory/memory.h"
#include "loader/modules/modules_internal.h"

namespace {

struct ModuleTable {
  ModuleRecord slots[MODULE_SLOTS];
  ModuleList free_list;
  ModuleList loaded;
  ModuleRecord* loader;  // the loader's own entry, never unloaded
  bool ready;
};
ModuleTable g_table;

void Append(ModuleList* list, ModuleRecord* r) {
  r->next = nullptr;
  r->prev = list->tail;
  r->list = list;
  if (list->tail) list->tail->next = r; else list->head = r;
  list->tail = r;
  ++list->count;
}

void Remove(ModuleRecord* r) {
  ModuleList* list = r->list;
  if (r->prev) r->prev->next = r->next; else list->head = r->next;
  if (r->next) r->next->prev = r->prev; else list->tail = r->prev;
  --list->count;
  r->next = r->prev = nullptr;
  r->list = nullptr;
}

int CloseModule(HandleHeader* handle) { return PeLdr_Unload(reinterpret_cast<ModuleRecord*>(handle)); }

// Up to the first "." of the first 16 characters, for the report.
void BaseName(const char* name, char* out, uint32_t size) {
  uint32_t i = 0;
  for (; i + 1 < size && i < 16 && name[i] && name[i] != '.'; ++i) out[i] = name[i];
  out[i] = 0;
}

}  // namespace

void TextCursorAppend(TextCursor* cursor, const char* text) {
  if (!cursor || !cursor->position || cursor->position > cursor->end) return;
  while (*text && cursor->position < cursor->end) *cursor->position++ = *text++;
  *cursor->position = 0;
}

void ModuleTableInit() {
  memset(&g_table, 0, sizeof(g_table));
  for (ModuleRecord& r : g_table.slots) Append(&g_table.free_list, &r);
  g_table.ready = true;
}

bool ModuleTableReady() { return g_table.ready; }

uint32_t ModuleFreeSlots() { return g_table.free_list.count; }

ModuleRecord* TakeFreeSlot() {
  ModuleRecord* r = g_table.free_list.head;
  if (!r) return nullptr;
  Remove(r);
  // Nothing of the slot's previous module may show through (string tables above all).
  memset(r, 0, sizeof(*r));
  return r;
}

void ReturnFreeSlot(ModuleRecord* slot) { Append(&g_table.free_list, slot); }

void AddLoadedModule(ModuleRecord* slot) {
  RegisterHandle(&slot->header, HANDLE_MODULE, CloseModule);
  Append(&g_table.loaded, slot);
}

ModuleRecord* RegisterLoaderModule(const ModuleDescriptor& loader) {
  ModuleRecord* r = TakeFreeSlot();
  if (!r) return nullptr;
  r->image_base = loader.image_base;
  r->image_size = loader.image_size;
  r->entry_rva = loader.entry_rva;
  for (int i = 0; i < 16; ++i) {
    r->data_directories[i].rva = loader.data_dirs[i].rva;
    r->data_directories[i].size = loader.data_dirs[i].size;
  }
  char name[MODULE_NAME_SIZE];
  memcpy(name, loader.name, sizeof(name));
  name[sizeof(name) - 1] = 0;
  StrCopyBounded(r->name, name, sizeof(r->name));
  AddLoadedModule(r);
  g_table.loader = r;
  return r;
}

// Only a slot of this table that is loaded counts: a stray pointer is never dereferenced.
bool IsModuleHandle(const ModuleRecord* module) {
  if (!module || !g_table.ready) return false;
  uintptr_t p = reinterpret_cast<uintptr_t>(module);
  uintptr_t first = reinterpret_cast<uintptr_t>(&g_table.slots[0]);
  if (p < first || p >= first + sizeof(g_table.slots) || (p - first) % sizeof(ModuleRecord) != 0) return false;
  return module->list == &g_table.loaded && module->header.kind == HANDLE_MODULE;
}

uint32_t GetStackSize(ModuleRecord* module) {
  if (!IsModuleHandle(module)) {
    SetLastError(ERR_INVALID_PARAMETER);
    return 0;
  }
  return module->stack_size;
}

int PeLdr_Unload(ModuleRecord* module) {
  if (!IsModuleHandle(module) || module == g_table.loader) {
    SetLastError(ERR_INVALID_PARAMETER);
    return 0;
  }
  PoolFree(UserPool(), reinterpret_cast<void*>(static_cast<uintptr_t>(module->image_base)));
  FreeStringTables(module);
  Remove(module);
  Append(&g_table.free_list, module);
  if (module->header.list) UnlinkHandle(&module->header);
  return 1;
}

ModuleRecord* PeLdr_FindModule(const char* name) {
  if (!name || !g_table.ready) return nullptr;
  for (ModuleRecord* r = g_table.loaded.head; r; r = r->next) {
    if (StrCaseCompare(r->name, name) == 0) return r;
  }
  return nullptr;
}

ModuleRecord* PeLdr_FindModuleByAddr(uint32_t address) {
  if (!g_table.ready) return nullptr;
  for (ModuleRecord* r = g_table.loaded.head; r; r = r->next) {
    uint64_t end = static_cast<uint64_t>(r->image_base) + r->image_size;
    if (address >= r->image_base && address <= end) return r;
  }
  return nullptr;
}

uint32_t PeLdr_GetEntryPoint(ModuleRecord* module) {
  if (!IsModuleHandle(module)) {
    SetLastError(ERR_INVALID_PARAMETER);
    return 0;
  }
  return module->image_base + module->entry_rva;
}

uint32_t PeLdr_GetProcAddress(ModuleRecord* module, const char* symbol) {
  if (!IsModuleHandle(module) || !symbol) {
    SetLastError(ERR_INVALID_PARAMETER);
    return 0;
  }
  bool bad = false;
  uint32_t address = FindExport(module, symbol, &bad);
  if (bad) SetLastError(ERR_BAD_FORMAT);
  return address;
}

uint32_t FindExport(const ModuleRecord* module, const char* name, bool* bad) {
  const DataDirectory& dir = module->data_directories[0];
  const uint32_t size = module->image_size;
  if (dir.rva > size) {
    *bad = true;
    return 0;
  }
  if (dir.rva == 0) return 0;
  const uint8_t* image = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(module->image_base));
  if (!InRange(dir.rva, 40, size)) {
    *bad = true;
    return 0;
  }
  const uint8_t* d = image + dir.rva;
  const uint32_t functions = Le32(d + 20), count = Le32(d + 24);
  const uint32_t function_table = Le32(d + 28), name_table = Le32(d + 32), ordinal_table = Le32(d + 36);
  if (count == 0) return 0;
  if (count > 0x3FFFFFFFu || !InRange(name_table, count * 4, size) || !InRange(ordinal_table, count * 2, size) ||
      functions > 0x3FFFFFFFu || !InRange(function_table, functions * 4, size)) {
    *bad = true;
    return 0;
  }
  uint32_t low = 0, high = count - 1;
  for (;;) {
    const uint32_t middle = (low + high) / 2;
    const uint32_t at = Le32(image + name_table + middle * 4);
    if (at >= size) {
      *bad = true;
      return 0;
    }
    // Byte-wise unsigned comparison; a name running off the image is a broken table.
    const uint8_t* want = reinterpret_cast<const uint8_t*>(name);
    const uint8_t* have = image + at;
    const uint8_t* limit = image + size;
    int order = 0;
    for (;; ++want, ++have) {
      if (have == limit) {
        *bad = true;
        return 0;
      }
      if (*want != *have) {
        order = *want < *have ? -1 : 1;
        break;
      }
      if (*want == 0) break;
    }
    if (order == 0) {
      const uint32_t ordinal = Le16(image + ordinal_table + middle * 2);
      if (ordinal >= functions) {
        *bad = true;
        return 0;
      }
      return module->image_base + Le32(image + function_table + ordinal * 4);
    }
    if (order < 0) {
      if (middle == 0) return 0;
      high = middle - 1;
    } else {
      if (high == middle) return 0;
      low = middle + 1;
    }
    if (low > high) return 0;
  }
}

uint32_t PeLdr_GetModuleInfo(void* buffer, uint32_t count, uint32_t entry_size) {
  if (!buffer || count == 0 || entry_size < MODULE_INFO_ENTRY_SIZE) {
    SetLastError(ERR_INVALID_PARAMETER);
    return 0;
  }
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t written = 0;
  for (ModuleRecord* r = g_table.loaded.head; r && written < count; r = r->next, ++written) {
    PutLe32(out, MODULE_INFO_ENTRY_SIZE);
    memset(out + 4, 0, MODULE_NAME_SIZE);
    StrCopyBounded(reinterpret_cast<char*>(out + 4), r->name, MODULE_NAME_SIZE);
    PutLe32(out + 68, r->image_size);
    PutLe32(out + 72, r->image_base);
    PutLe32(out + 76, r->image_base + r->entry_rva);
    out += entry_size;
  }
  return written;
}

int PeLdr_SetModuleVersion(ModuleRecord* module, const char* version) {
  if (!module || !version || !IsModuleHandle(module)) return 0;
  StrCopyBounded(module->module_version, version, sizeof(module->module_version));
  return 1;
}

void ModuleListReport(TextCursor* cursor) {
  if (!g_table.ready || !cursor || !g_table.loaded.head) return;
  TextCursorAppend(cursor, "List of loaded PE-modules:\r\n");
  for (ModuleRecord* r = g_table.loaded.head; r; r = r->next) {
    char base[17];
    BaseName(r->name, base, sizeof(base));
    const char* version = StrCaseCompare(r->name, LOADER_MODULE_NAME) == 0 ? LOADER_VERSION_TEXT
                          : r->module_version[0]                          ? r->module_version
                                                                          : r->container_version;
    char line[128];
    FormatBuffer(line, sizeof(line), "%.8s(%s): BA:0x%08x, EP:0x%08x, SS:0x%x, IS:0x%x\r\n", base, version,
                 r->image_base, r->entry_rva, r->stack_size, r->image_size);
    TextCursorAppend(cursor, line);
  }
  TextCursorAppend(cursor, "\r\n");
}
