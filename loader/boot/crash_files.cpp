// After a crashed module has been cleaned up: its report goes to the diagnostic log and the boot
// volume, then the machine restarts.
#include "loader/boot/boot.h"
#include "loader/base/lib.h"
#include "loader/log/log.h"
#include "loader/storage/storage.h"

namespace {
bool g_writing = false;

// Creates or replaces the file; one that cannot be opened is skipped.
void WriteReportFile(const char* name, const char* text) {
  HandleHeader* file = FAT_Open(0xFF, name, FAT_OPEN_READWRITE | FAT_OPEN_REPLACE | FAT_OPEN_ALWAYS);
  if (!file) return;
  FAT_Write(file, text, static_cast<uint32_t>(strlen(text)));
  FAT_Close(file);
}
}  // namespace

bool WritingCrashReports() { return g_writing; }
void CrashFilesReset() { g_writing = false; }

void WriteCrashReports() {
  g_writing = true;
  char* crash = CrashText();
  if (crash[0]) {
    DCon_Log(DCon_RegisterSysName("System"), 3, 0, crash);
    WriteReportFile("crash.dmp", crash);
    crash[0] = 0;
  }
  DCon_Flush(0);
  if (ShutdownText()[0]) {
    WriteReportFile("shutdown.txt", ShutdownText());
    RestartMachine(true);
  }
  g_writing = false;
}
