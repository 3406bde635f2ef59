// Test shell of the progress-bar runs (installed as copytest.lmd): copies BIG.BIN to COPY.BIN with
// the progress bar after a label on the current line, then reports the result and, for a failure,
// the error text. It deletes itself so that the shell loop ends.
#include "haldrune.h"

extern "C" uint32_t ModuleMain(ModuleArgs*) {
  ConsoleTextOut("\r\ncopytest: BIG.BIN -> COPY.BIN ");  // from column 0, whatever came before
  int ok = CopyWithProgressBar(HALDRUNE_DEFAULT_DRIVE, "COPY.BIN", HALDRUNE_DEFAULT_DRIVE, "BIG.BIN");
  if (ok) {
    ConsoleTextOut(" ok\r\n");
  } else {
    char reason[80];
    ConsoleTextOut(" failed: ");
    ConsoleTextOut(ErrorCodeToStr(reason, sizeof(reason), GetLastError()));
    ConsoleTextOut("\r\n");
  }
  FAT_Delete(HALDRUNE_DEFAULT_DRIVE, "copytest.lmd");
  ConsoleTextOut("copytest: done\r\n");
  return ok ? 0 : 1;
}
