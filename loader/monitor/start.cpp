// The monitor port: opened once at boot, kept for the whole run, and the image shown at a restart.
#include "loader/console/input.h"
#include "loader/monitor/monitor.h"
#include "loader/monitor/monitor_internal.h"

namespace {
int g_port = -1;
}  // namespace

bool MonitorStart(uint32_t port) {
  MonitorReset();
  if (!SerialOpen(port, MONITOR_BAUD, 0, 3, 0, FLOW_NONE, 0)) return false;
  g_port = static_cast<int>(port);
  return true;
}

void MonitorReset() {
  g_port = -1;
  DashboardReset();
}

int MonitorPort() { return g_port; }

void MonitorBeforeRestart() {
  if (g_port < 0) return;
  SerialSetPolledMode(static_cast<uint32_t>(g_port), 1);
  SM_ShowStoredImage(1);
}

void SM_ShowStoredImage(uint32_t number) {
  if (number == 1 || number == 2) SmShowImage(1, 0, 0);
}
