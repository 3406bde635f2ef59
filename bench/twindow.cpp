// The serial cost of TWindowRefresh: for k changed cells of a full-screen window, the bytes it sends
// on COM1 against the floor of the k characters themselves plus one cursor-position sequence per run
// of changed cells in a row (measured against the same picture in the same process).
#include <stdio.h>
#include <string>
#include <utility>
#include <vector>
#include "loader/base/handles.h"
#include "loader/base/settings.h"
#include "loader/boot/settings.h"
#include "loader/console/console.h"
#include "loader/console/input.h"
#include "loader/memory/memory.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/sim_io.h"
#include "loader/platform/sim/simtest.h"

namespace {
struct Case {
  const char* what;
  std::vector<std::pair<int, int>> runs;  // (cell index in the 80 x 25 window, length)
};

std::string CursorTo(int cell) {
  return "\x1b[" + std::to_string(cell / 80 + 1) + ";" + std::to_string(cell % 80 + 1) + "H";
}

// The characters and one cursor move per run and row: what any refresh of these cells must send.
size_t Floor(const Case& c, uint32_t* k) {
  size_t bytes = 0;
  *k = 0;
  for (const auto& r : c.runs) {
    for (int cell = r.first; cell < r.first + r.second; ++cell) {
      if (cell == r.first || cell % 80 == 0) bytes += CursorTo(cell).size();
    }
    bytes += static_cast<size_t>(r.second);
    *k += static_cast<uint32_t>(r.second);
  }
  return bytes;
}
}  // namespace

int main() {
  SimInit();
  PlatformInit();
  HandleListInit();
  TimerInstall();
  SettingsLoadDefaults();
  LoaderConfig().serial_console = 1;
  SerialEnumeratePorts();
  HwEnableInterrupts();
  if (PoolInit(UserPool(), 0x01000000, 0x00400000) != 1 || VT100_Init(0, 115200, 0, 3, 0, 0) != 1) {
    fprintf(stderr, "bench_twindow: no user pool or no serial console\n");
    return 1;
  }
  ConsoleDisableCursor();
  ConsoleClear();
  TWindowInit();
  HandleHeader* w = TWindowCreate(1, 0, 0, 25, 80);  // keep cursor: nothing but the cells goes out
  std::vector<std::pair<int, int>> scattered;
  for (int i = 0; i < 80; ++i) scattered.push_back({i * 25, 1});
  const Case cases[] = {
      {"k=1", {{1000, 1}}},
      {"k=80 one row", {{880, 80}}},
      {"k=80 scattered", scattered},
      {"k=2000", {{0, 2000}}},
  };
  std::string base(2000, '.');
  TWindowMPrint(w, 0, 0, base.c_str());
  TWindowRefresh(w);
  SimUartTakeTransmitted(0);
  printf("bench_twindow: bytes on COM1 per refresh against the characters plus one cursor move per run\n");
  char fill = 'a';  // a new character per case, so that every cell of its runs changes
  for (const Case& c : cases) {
    for (const auto& r : c.runs) {
      std::string text(static_cast<size_t>(r.second), fill);
      TWindowMPrint(w, 0, static_cast<uint32_t>(r.first), text.c_str());
    }
    TWindowRefresh(w);
    size_t sent = SimUartTakeTransmitted(0).size();
    uint32_t k;
    size_t floor = Floor(c, &k);
    printf("  %-15s sent %5zu bytes, floor %5zu (characters %4u + cursor moves %4zu): %.3f x\n", c.what, sent,
           floor, k, floor - k, static_cast<double>(sent) / static_cast<double>(floor));
    ++fill;
  }
  TWindowDelete(w);
  return 0;
}
