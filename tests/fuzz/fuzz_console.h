// Shared by the fuzz targets that run menu or editor code: the simulated PC with its pools, the
// timer and the serial console on COM1, as the loader leaves them for a module. False when the
// console did not start.
#pragma once
#include "loader/base/settings.h"
#include "loader/boot/settings.h"
#include "loader/console/console.h"
#include "loader/console/input.h"
#include "loader/memory/memory.h"
#include "loader/platform/platform.h"
#include "tests/unit/machine.h"

inline bool StartFuzzConsole() {
  StartPlatform();
  TimerInstall();
  PoolInit(KernelPool(), 0x01000000, 0x01000000);
  SettingsLoadDefaults();
  LoaderConfig().serial_console = 1;
  SerialEnumeratePorts();
  if (!VT100_Init(0, 115200, 0, 3, 0, 0)) return false;
  HwEnableInterrupts();
  return true;
}
