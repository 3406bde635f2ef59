// Test shell of the FwLdr_Exec chain (installed as tolvanri.lmd). Its arguments carry the stage from
// one run to the next:
//   none             exec editor.lmd "-ff brevon.cfg"
//   -ff              what the editor's arguments leave behind: exec a file that is no module, with
//                    eleven words for the next run, and return (the loader then falls back on the shell)
//   stage3 ...       ten arguments arrive; leak a file handle and memory, exec from deep in the stack
//   stage4           the memory figure again, then delete this shell so that the shell loop ends
#include "haldrune.h"
#include "../common/print.h"

namespace {

void AtExit() { ConsoleTextOut("tolvanri: at-exit callback\r\n"); }

void Deep(uint32_t depth) {
  volatile char pad[32];
  pad[0] = 0;
  if (depth == 0) FwLdr_Exec("tolvanri.lmd", "stage4");
  else Deep(depth - 1);
  (void)pad[0];
}

}  // namespace

extern "C" uint32_t ModuleMain(ModuleArgs* args) {
  PrintArguments("tolvanri", args);
  PrintLine("tolvanri: free=", GetFreeMemoryHigh());
  if (args->argc == 0) {
    FwLdr_Exec("editor.lmd", "-ff brevon.cfg");
    PrintLine("tolvanri: exec of editor failed, error ", GetLastError());
    return 1;
  }
  if (Same(args->argv[0], "-ff")) {
    FwLdr_AtExit(AtExit);
    uint32_t result = FwLdr_Exec("plain.txt", "stage3 a b c d e f g h i j");
    ConsoleTextOut("tolvanri: exec plain.txt returned ");
    PrintUnsigned(result);
    PrintLine(" error ", GetLastError());
    return 0;
  }
  if (Same(args->argv[0], "stage3")) {
    FAT_Open(HALDRUNE_DEFAULT_DRIVE, "plain.txt", FAT_OPEN_READ);
    MallocHigh(50000);
    Deep(10);
    return 1;
  }
  if (Same(args->argv[0], "stage4")) {
    FAT_Delete(HALDRUNE_DEFAULT_DRIVE, "tolvanri.lmd");
    ConsoleTextOut("tolvanri: chain done\r\n");
  }
  return 0;
}
