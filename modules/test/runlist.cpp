// Test shell that works through RUNLIST.TXT on the boot drive, one command line ("module.lmd
// arguments") a shell pass: it takes the first line off the file and starts it, so the shell loop
// brings it back for the next. With no line left it says so and waits for keys for ever.
#include "haldrune.h"

namespace {
const char kList[] = "RUNLIST.TXT";
char g_text[1024];
char g_module[64];

bool Rewrite(const char* rest, uint32_t n) {
  if (!FAT_Delete(HALDRUNE_DEFAULT_DRIVE, kList)) return false;
  if (!n) return true;
  HandleHeader* file = FAT_Open(HALDRUNE_DEFAULT_DRIVE, kList, FAT_OPEN_WRITE | FAT_OPEN_CREATE_NEW);
  if (!file) return false;
  const bool written = FAT_Write(file, rest, n) == n;
  return FAT_Close(file) && written;
}
}  // namespace

extern "C" uint32_t ModuleMain(ModuleArgs*) {
  HandleHeader* file = FAT_Open(HALDRUNE_DEFAULT_DRIVE, kList, FAT_OPEN_READ);
  uint32_t n = 0;
  if (file) {
    n = FAT_Read(file, g_text, sizeof(g_text) - 1);
    FAT_Close(file);
  }
  g_text[n] = 0;
  uint32_t end = 0;
  while (end < n && g_text[end] != '\r' && g_text[end] != '\n') ++end;
  uint32_t next = end;
  while (next < n && (g_text[next] == '\r' || g_text[next] == '\n')) ++next;
  if (end && Rewrite(g_text + next, n - next)) {
    g_text[end] = 0;
    uint32_t m = 0;
    while (g_text[m] && g_text[m] != ' ' && m + 1 < sizeof(g_module)) g_module[m] = g_text[m], ++m;
    g_module[m] = 0;
    while (g_text[m] == ' ') ++m;
    ConsoleTextOut("runlist: ");
    ConsoleTextOut(g_text);
    ConsoleTextOut("\r\n");
    FwLdr_Exec(g_module, g_text + m);
    ConsoleTextOut("runlist: could not start it\r\n");
  }
  ConsoleTextOut("runlist: done\r\n");
  for (;;) ConsoleWaitKey();
}
