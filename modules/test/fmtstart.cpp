// Shell that starts one format job: the arguments of format.lmd come from FORMAT.ARG on the boot
// drive, which is deleted first so that the shell loop does not run the job again. Without the file
// it waits for keys for ever.
#include "haldrune.h"

extern "C" uint32_t ModuleMain(ModuleArgs*) {
  static char job[128];
  HandleHeader* file = FAT_Open(HALDRUNE_DEFAULT_DRIVE, "FORMAT.ARG", FAT_OPEN_READ);
  if (file) {
    uint32_t n = FAT_Read(file, job, sizeof(job) - 1);
    FAT_Close(file);
    job[n] = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (job[i] == '\r' || job[i] == '\n') job[i] = ' ';
    }
    if (FAT_Delete(HALDRUNE_DEFAULT_DRIVE, "FORMAT.ARG")) {
      ConsoleTextOut("fmtstart: format.lmd ");
      ConsoleTextOut(job);
      ConsoleTextOut("\r\n");
      FwLdr_Exec("format.lmd", job);
    }
    ConsoleTextOut("fmtstart: could not start format.lmd\r\n");
  }
  ConsoleTextOut("fmtstart: idle\r\n");
  for (;;) ConsoleWaitKey();
}
