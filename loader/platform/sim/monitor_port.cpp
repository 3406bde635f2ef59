// The display module behind a UART: a device on the line (it survives machine resets, as the real
// module keeps its picture and its stored images while the PC restarts).
#include "loader/platform/sim/monitor_port.h"
#include "loader/platform/sim/sim_io.h"

namespace {
MonitorDisplay g_display;
int g_slot = -1;
SimMonitorTapFn g_tap = nullptr;

void OnByte(int slot, uint8_t byte) {
  if (g_tap) g_tap(byte);
  uint8_t reply[2];
  int n = g_display.Feed(byte, reply);
  if (n) SimUartReceiveBytes(slot, reinterpret_cast<const char*>(reply), static_cast<size_t>(n));
}
}  // namespace

void SimMonitorAttach(int slot) {
  SimMonitorDetach();
  g_display.Reset();
  g_slot = slot & 3;
  SimUartAttachDevice(g_slot, OnByte);
}

void SimMonitorDetach() {
  if (g_slot >= 0) SimUartAttachDevice(g_slot, nullptr);
  g_slot = -1;
}

int SimMonitorSlot() { return g_slot; }
MonitorDisplay& SimMonitor() { return g_display; }
void SimMonitorSetTap(SimMonitorTapFn tap) { g_tap = tap; }
