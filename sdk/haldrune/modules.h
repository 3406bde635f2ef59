/* Loading modules, finding them and their exports, compiler support. */
#ifndef HALDRUNE_SDK_MODULES_H
#define HALDRUNE_SDK_MODULES_H

#include "storage.h"

HALDRUNE_BEGIN_DECLS

#define HALDRUNE_MODULE_NAME "Haldrune.lmd"

/* A loaded module (the table slot); opaque to modules. */
typedef struct ModuleRecord ModuleRecord;

/* Optional second argument of PeLdr_Load. */
typedef struct LoadOptions {
  FatProgressFn callback;
  uint32_t mode; /* bit 0: report reads, bit 1: report writes */
  uint32_t reserved;
  ProgressSpec progress;
} LoadOptions;

/* One entry of PeLdr_GetModuleInfo (entries are entry_size bytes apart, entry_size >= 80). */
typedef struct ModuleInfoEntry {
  uint32_t filled; /* 80 */
  char name[64];
  uint32_t image_size;
  uint32_t image_base;
  uint32_t entry_point;
} ModuleInfoEntry;

ModuleRecord* PeLdr_Load(const char* name, const LoadOptions* options);
int PeLdr_Unload(ModuleRecord* module);
ModuleRecord* PeLdr_FindModule(const char* name);
ModuleRecord* PeLdr_FindModuleByAddr(uint32_t address);
uint32_t PeLdr_GetEntryPoint(ModuleRecord* module);
uint32_t PeLdr_GetProcAddress(ModuleRecord* module, const char* symbol);
uint32_t PeLdr_GetModuleInfo(void* buffer, uint32_t count, uint32_t entry_size);
int PeLdr_SetModuleVersion(ModuleRecord* module, const char* version);
const char* Rsrc_IdToStr(ModuleRecord* module, uint32_t id, uint32_t language);

/* Compiler support: _ftol converts st(0) to an integer truncating toward zero and pops it (result
 * in EDX:EAX); it is called by compiler-generated code, never as a plain C function. */
int32_t _ftol(void);
extern HALDRUNE_IMPORTED_DATA uint32_t _fltused;

HALDRUNE_END_DECLS

#endif
