// Test module: imports a few loader functions, echoes its arguments and answers a bit for each
// check of the loader's services that held (all 0x1FF when everything worked).
#include "haldrune.h"

namespace {

const char* const kWords[] = {"alpha", "beta"};  // absolute addresses: right only after relocation
int g_counter = 41;
int* g_counter_ptr = &g_counter;

// The loader's _ftol, called the way compiler-generated code calls it.
int32_t Truncate(double value) {
  int32_t (*ftol)(void) = &_ftol;
  int32_t result;
  asm volatile("fldl %1\n\tcall *%2" : "=a"(result) : "m"(value), "r"(ftol) : "edx", "ecx", "memory", "cc");
  return result;
}

}  // namespace

extern "C" uint32_t ModuleMain(ModuleArgs* args) {
  uint32_t ok = 0;
  ConsoleTextOut("hello: module running\r\n");
  for (uint32_t i = 0; i < args->argc; ++i) {
    ConsoleTextOut("hello: argument ");
    ConsoleTextOut(args->argv[i]);
    ConsoleTextOut("\r\n");
  }
  if (GetFirewallLoaderVersion() == 0x02000C00u) ok |= 1u << 0;
  ModuleRecord* loader = PeLdr_FindModule("HALDRUNE.LMD");
  typedef uint32_t (*VersionFn)(void);
  VersionFn version = loader ? (VersionFn)PeLdr_GetProcAddress(loader, "GetFirewallLoaderVersion") : 0;
  if (version && version() == 0x02000C00u) ok |= 1u << 1;
  if (PeLdr_FindModuleByAddr((uint32_t)(uintptr_t)&ModuleMain) == args->module) ok |= 1u << 2;
  SetLastError(0);
  if (PeLdr_Unload(loader) == 0 && GetLastError() == 37) ok |= 1u << 3;
  void* block = MallocHigh(100);
  if (block && _msize(block) >= 100) ok |= 1u << 4;
  FreeHigh(block);
  if (*g_counter_ptr == 41 && kWords[1][0] == 'b') ok |= 1u << 5;
  if (Truncate(-2.75) == -2 && Truncate(7.9) == 7) ok |= 1u << 6;
  char text[64];
  if (ErrorCodeToStr(text, sizeof(text), 42)) {
    ConsoleTextOut("hello: ");
    ConsoleTextOut(text);
    ConsoleTextOut("\r\n");
    ok |= 1u << 7;
  }
  if (_fltused != 0 && PeLdr_GetProcAddress(loader, "_fltused") == (uint32_t)(uintptr_t)&_fltused) ok |= 1u << 8;
  return ok;
}
