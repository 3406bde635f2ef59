// Entry from the boot stub: take over the machine in a fixed order, then run the boot sequence.
#include "loader/boot/boot.h"
#include "loader/console/console.h"
#include "loader/console/input.h"
#include "loader/memory/memory.h"
#include "loader/modules/modules.h"
#include "loader/platform/platform.h"
#include "loader/storage/storage.h"

namespace {
BootInfo g_boot_info;
uint8_t g_boot_drive;
unsigned long Ul(uint32_t v) { return v; }
}

uint8_t BootDrive() { return g_boot_drive; }
const BootInfo& LoaderBootInfo() { return g_boot_info; }
uint32_t GetFirewallLoaderVersion() { return LOADER_VERSION; }

void LoaderStart(const BootInfo* info) {
  g_boot_info = *info;
  HwDisableInterrupts();
  ConsoleClear();
  SysMsg("Boot device number is %#x\n", info->boot_drive & 0xFF);
  g_boot_drive = static_cast<uint8_t>(info->boot_drive);

  PlatformInit();
  HandleListInit();

  if (!MemoryInit(g_boot_info)) FatalError("Not enough memory for the loader's pools\r\n");
  MemoryFigures m = MemoryStartupFigures();
  SysMsg("Available LowPoolMemory:    %lu bytes (LBlock: %lu bytes)\r\n", Ul(m.low_free), Ul(m.low_largest));
  SysMsg("Available KernelPoolMemory: %lu bytes (LBlock: %lu bytes)\r\n", Ul(m.kernel_free),
         Ul(m.kernel_largest));
  SysMsg("Available UserPoolMemory:   %lu bytes\r\n", Ul(m.user_free));

  SerialEnumeratePorts();
  TimerInstall();
  HwEnableInterrupts();
  KeyboardInit();
  DiskProbe();
  StorageInit(g_boot_drive);
  ModuleTableInit();
  RegisterLoaderModule(g_boot_info.loader);
  HwFinit();
  BootSequence();
}
