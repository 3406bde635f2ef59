// Machine restart: the keyboard controller's reset line, then system control port A.
#include "loader/boot/boot.h"
#include "loader/console/input.h"
#include "loader/log/log.h"
#include "loader/monitor/monitor.h"
#include "loader/platform/platform.h"

namespace {
void BusyWait(uint32_t iterations) {
  for (volatile uint32_t i = 0; i < iterations; i = i + 1) {
  }
}
}  // namespace

void RestartMachine(bool save_log) {
  if (save_log) DCon_Flush(0);
  HwDisableInterrupts();
  // The status monitor shows its stored image while the machine restarts.
  if (LoaderConfig().serial_monitor) MonitorBeforeRestart();
  // What the serial console still queues goes out before the reset takes the UART with it.
  int port = SerialConsolePort();
  if (port >= 0) SerialSetPolledMode(static_cast<uint32_t>(port), 1);
  for (uint32_t i = 0; i < 100000; ++i)
    if (PortRead8(0x64) == 2) break;
  BusyWait(1000000);
  PortWrite8(0x64, 0xFE);  // pulse the reset line through the keyboard controller
  BusyWait(1000000);
  PortWrite8(0x64, 0xFF);
  PortWrite8(0x92, 1);     // fast reset through system control port A
  HwResetCpu();
}

void RebootMachine(uint32_t) { RestartMachine(true); }
