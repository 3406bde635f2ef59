// Test module of the serial status monitor. "smtest dashboard" draws a known dashboard; "smtest image
// NAME" uploads NAME as the stored image and shows it; "smtest reboot" restarts the machine. As the
// Shell setting with a file SMTEST.JOB on the boot drive, it takes the file's first line off and
// starts itself with it, so that the shell loop works through the file; with no job left it idles.
//
// The dashboard: 8 interfaces, CPU load 42, 7 drops, interface i in link state i mod 5 (0 blank,
// 1 ten, 2 a hundred, 3 gigabit, 4 down), its bar 0 at kInbound[i] and bar 1 at kOutbound[i] percent.
#include "haldrune.h"

namespace {
const uint8_t kInbound[8] = {0, 14, 28, 42, 57, 71, 85, 100};
const uint8_t kOutbound[8] = {100, 90, 75, 50, 33, 20, 7, 1};

uint32_t Same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

const char kJobFile[] = "SMTEST.JOB";
const char kRunFile[] = "SMTEST.RUN";

uint32_t Dashboard() {
  if (!SM_SetInterfaceCount(8)) return 2;
  SM_SetCPULoad(42);
  SM_SetDropCount(7);
  for (uint32_t i = 0; i < 8; ++i) {
    SM_SetInterfaceLinkStatus(i, static_cast<int32_t>(i % 5));
    SM_SetInterfaceStat(i, 0, kInbound[i]);
    SM_SetInterfaceStat(i, 1, kOutbound[i]);
  }
  ConsoleTextOut("smtest: dashboard done\r\n");
  return 0;
}

uint32_t Image(const char* name) {
  const int installed = SM_InstallDefaultImage(name);
  const char line[] = {'s', 'm', 't', 'e', 's', 't', ':', ' ', 'i', 'n', 's', 't', 'a', 'l', 'l', ' ',
                       static_cast<char>('0' + installed), '\r', '\n', 0};
  ConsoleTextOut(line);
  SM_ShowStoredImage(1);
  ConsoleTextOut("smtest: shown\r\n");
  return installed ? 0 : 1;
}

[[noreturn]] void Idle() {
  ConsoleTextOut("smtest: idle\r\n");
  for (;;) ConsoleWaitKey();
}

bool WriteFile(const char* name, const char* text, uint32_t length) {
  HandleHeader* file = FAT_Open(HALDRUNE_DEFAULT_DRIVE, name, FAT_OPEN_WRITE | FAT_OPEN_REPLACE | FAT_OPEN_ALWAYS);
  if (!file) return false;
  const bool written = FAT_Write(file, text, length) == length;
  return FAT_Close(file) && written;
}

// The shell's pass: the next job line off SMTEST.JOB (an empty file stays: no more jobs), marked as
// started in SMTEST.RUN, and started as "smtest.lmd LINE".
[[noreturn]] void NextJob(HandleHeader* file) {
  static char jobs[512];
  const uint32_t n = FAT_Read(file, jobs, sizeof(jobs) - 1);
  FAT_Close(file);
  jobs[n] = 0;
  uint32_t start = 0;
  while (jobs[start] == '\r' || jobs[start] == '\n') ++start;
  uint32_t end = start;
  while (jobs[end] && jobs[end] != '\r' && jobs[end] != '\n') ++end;
  if (end == start) Idle();
  uint32_t rest = end;
  while (jobs[rest] == '\r' || jobs[rest] == '\n') ++rest;
  if (!WriteFile(kJobFile, jobs + rest, n - rest) || !WriteFile(kRunFile, "", 0)) Idle();
  jobs[end] = 0;
  FwLdr_Exec("smtest.lmd", jobs + start);
  ConsoleTextOut("smtest: could not start the job\r\n");
  Idle();
}
}  // namespace

extern "C" uint32_t ModuleMain(ModuleArgs* args) {
  // A shell pass sees the arguments of the last job again (the loader keeps the argument text), so
  // only SMTEST.RUN tells the started job from the shell.
  if (!FAT_Delete(HALDRUNE_DEFAULT_DRIVE, kRunFile)) {
    if (HandleHeader* jobs = FAT_Open(HALDRUNE_DEFAULT_DRIVE, kJobFile, FAT_OPEN_READ)) NextJob(jobs);
  }
  if (args->argc == 0) Idle();
  if (Same(args->argv[0], "dashboard")) return Dashboard();
  if (args->argc >= 2 && Same(args->argv[0], "image")) return Image(args->argv[1]);
  if (Same(args->argv[0], "reboot")) {
    ConsoleTextOut("smtest: rebooting\r\n");
    RebootMachine(0);
  }
  ConsoleTextOut("smtest: usage: smtest dashboard | smtest image NAME | smtest reboot\r\n");
  return 3;
}
