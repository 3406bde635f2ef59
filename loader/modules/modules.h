// Subsystem 2: the module loader. The bzip2-compressed module container and its image reader, PE
// image loading (sections, base relocations, imports bound by name), the table of loaded modules with
// its queries, string resources and the loaded-modules report.
#pragma once
#include <stdint.h>
#include "loader/base/bootinfo.h"
#include "loader/base/handles.h"
#include "loader/storage/storage.h"
#include "sdk/haldrune/modules.h"

#define MODULE_SLOTS 16
#define MODULE_NAME_SIZE 64
#define MODULE_CONTAINER_VERSION_SIZE 16
#define MODULE_VERSION_SIZE 32
#define MODULE_STRING_TABLES 5
#define MODULE_INFO_ENTRY_SIZE 80
#define LOADER_MODULE_NAME "Haldrune.lmd"

struct ModuleList;

struct StringEntry {
  uint32_t converted;  // 1 once the UTF-16 string was turned into 8-bit text in place
  char* text;
};

struct StringTableSlot {
  uint32_t used;
  uint32_t language;
  uint32_t first_id;
  uint32_t count;
  StringEntry* entries;  // user pool
};

struct DataDirectory {
  uint32_t rva;
  uint32_t size;
};

struct ModuleRecord {
  HandleHeader header;  // kind 4, closed by PeLdr_Unload
  ModuleRecord* next;
  ModuleRecord* prev;
  ModuleList* list;  // the free or the loaded list
  uint32_t image_base;
  uint32_t image_size;
  uint32_t entry_rva;
  uint32_t stack_size;
  DataDirectory data_directories[16];
  char name[MODULE_NAME_SIZE];
  char container_version[MODULE_CONTAINER_VERSION_SIZE];
  StringTableSlot string_tables[MODULE_STRING_TABLES];
  char module_version[MODULE_VERSION_SIZE];
};
static_assert(sizeof(StringTableSlot) == 20, "string-table slots are 20 bytes");
static_assert(sizeof(ModuleRecord) == 392, "ModuleRecord layout is fixed");

struct ModuleList {
  ModuleRecord* head;
  ModuleRecord* tail;
  uint32_t count;
};

// Optional second argument of PeLdr_Load: the module file is read with a progress callback.
static_assert(sizeof(LoadOptions) == 24, "LoadOptions is six words");

// A bounded text buffer: appends stop at end (the buffer's last byte) and always leave a NUL.
struct TextCursor {
  char* begin;
  char* position;
  char* end;
};
void TextCursorAppend(TextCursor* cursor, const char* text);


// The table, at start-up: all slots free, then the loader itself as the first module.
void ModuleTableInit();
bool ModuleTableReady();
ModuleRecord* RegisterLoaderModule(const ModuleDescriptor& loader);
bool IsModuleHandle(const ModuleRecord* module);
uint32_t ModuleFreeSlots();
// The module's SizeOfStackReserve, or 0 with error 37 for no module handle.
uint32_t GetStackSize(ModuleRecord* module);
// Appends "List of loaded PE-modules:" and one line per loaded module.
void ModuleListReport(TextCursor* cursor);

// Reads the container header from the file's current position and leaves the file after it; the
// version record's text goes to version (when given). False when the file is no module container or
// needs a newer loader.
bool CheckContainerHeader(HandleHeader* file, char* version, uint32_t version_size);
