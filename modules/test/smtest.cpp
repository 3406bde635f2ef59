// Test module of the serial status monitor. "smtest dashboard" draws a known dashboard; "smtest image
// NAME" uploads NAME as the stored image and shows it.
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
}  // namespace

extern "C" uint32_t ModuleMain(ModuleArgs* args) {
  if (args->argc >= 1 && Same(args->argv[0], "dashboard")) return Dashboard();
  if (args->argc >= 2 && Same(args->argv[0], "image")) return Image(args->argv[1]);
  ConsoleTextOut("smtest: usage: smtest dashboard | smtest image NAME\r\n");
  return 3;
}
