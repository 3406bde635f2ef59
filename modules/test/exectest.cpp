// Test module of the module-execution tests: argv[0] picks what it does.
#include "haldrune.h"
#include "../common/print.h"

namespace {

void AtExitReplaced() { ConsoleTextOut("exectest: replaced callback ran\r\n"); }
void AtExit() { ConsoleTextOut("exectest: at-exit\r\n"); }
void Tick(void*) {}

// Ends the module from the bottom of a chain of calls.
uint32_t Deep(uint32_t depth, uint32_t code) {
  volatile char pad[64];
  pad[0] = (char)depth;
  if (depth == 0) {
    FwLdr_Exit(code);
    return 0;
  }
  return Deep(depth - 1, code) + pad[0];
}

// argv[from..] joined with blanks: the argument text of an exec.
void Join(char* out, uint32_t size, const ModuleArgs* args, uint32_t from) {
  uint32_t n = 0;
  for (uint32_t i = from; i < args->argc; ++i) {
    for (const char* p = args->argv[i]; *p && n + 2 < size; ++p) out[n++] = *p;
    if (i + 1 < args->argc && n + 2 < size) out[n++] = ' ';
  }
  out[n] = 0;
}

}  // namespace

extern "C" uint32_t ModuleMain(ModuleArgs* args) {
  PrintArguments("exectest", args);
  PrintLine("exectest: free=", GetFreeMemoryHigh());
  const char* what = args->argc ? args->argv[0] : "";
  if (Same(what, "atexit")) {
    FwLdr_AtExit(AtExitReplaced);
    if (FwLdr_AtExit(AtExit) != AtExit) ConsoleTextOut("exectest: FwLdr_AtExit answer wrong\r\n");
    return 5;
  }
  if (Same(what, "noatexit")) {
    FwLdr_AtExit(AtExit);
    FwLdr_AtExit(0);
    return 0;
  }
  if (Same(what, "deep")) {
    FwLdr_AtExit(AtExit);
    Deep(20, args->argc > 1 ? ParseUnsigned(args->argv[1]) : 0);
    ConsoleTextOut("exectest: FwLdr_Exit returned\r\n");
    return 1;
  }
  if (Same(what, "spin")) {
    FwLdr_AtExit(AtExit);
    ConsoleTextOut("exectest: spinning\r\n");
    for (volatile uint32_t i = 0;; i = i + 1) {
    }
  }
  if (Same(what, "leak")) {
    if (!FAT_Open(HALDRUNE_DEFAULT_DRIVE, "leak.txt", FAT_OPEN_WRITE | FAT_OPEN_ALWAYS)) ConsoleTextOut("exectest: open failed\r\n");
    if (!FAT_Open(HALDRUNE_DEFAULT_DRIVE, "exectest.lmd", FAT_OPEN_READ)) ConsoleTextOut("exectest: open failed\r\n");
    if (!MallocHigh(100000)) ConsoleTextOut("exectest: no memory\r\n");
    RegisterHiResTimer(Tick, 0);
    ConsoleTextOut("exectest: leaking\r\n");
    return 0;
  }
  if (Same(what, "exec") || Same(what, "execnull")) {
    char text[254];
    Join(text, sizeof(text), args, 2);
    FwLdr_AtExit(AtExit);
    uint32_t result = FwLdr_Exec(args->argc > 1 ? args->argv[1] : 0, Same(what, "exec") ? text : 0);
    ConsoleTextOut("exectest: exec returned ");
    PrintUnsigned(result);
    PrintLine(" error ", GetLastError());
    return 0;
  }
  return 0;
}
