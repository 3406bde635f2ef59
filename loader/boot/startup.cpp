// Entry from the boot stub: take over the machine in a fixed order, then run the boot sequence.
#include "loader/boot/boot.h"
#include "loader/console/console.h"
#include "loader/console/input.h"
#include "loader/console/panel.h"
#include "loader/log/log.h"
#include "loader/memory/memory.h"
#include "loader/modules/modules.h"
#include "loader/platform/platform.h"
#include "loader/storage/storage.h"
#include "loader/boot/exec.h"
#include "loader/time/timezone.h"

namespace {
// %lu needs an unsigned long, and uint32_t may be a different type; variable arguments are not
// converted to fit the format.
unsigned long Ul(uint32_t v) { return v; }

void ModuleListText(char* buffer, uint32_t size) {
  buffer[0] = 0;
  // The end is the last byte of the buffer, not one past it, as in CrashTextCursor; size must be
  // at least 1.
  TextCursor c{buffer, buffer, buffer + size - 1};
  ModuleListReport(&c);
}
}

uint32_t GetFirewallLoaderVersion() { return LOADER_VERSION; }

// Runs before the first start-up step that can fail, so that a FatalError from MemoryInit already
// has ConsoleTextOut to print through.
void BootHooksInstall() {
  SetExceptionReportHook(ExceptionReport);
  SetFatalTextHook(ConsoleTextOut);
  SetRestartKeyHook([] { RebootMachine(0); });
  DConSetContextSources(ModuleListText, StackDump);
}

void LoaderStateReset() {
  ExecStateReset();
  CrashStateReset();
  HwMonitorReset();
  TimeZoneReset();
  StorageReset();
  LcdReset();
}

void LoaderStart(const BootInfo* info) {
  SetLoaderBootInfo(*info);
  BootHooksInstall();
  // Interrupts stay off until TimerInstall has run; the keyboard and disk steps come after they
  // are enabled again.
  HwDisableInterrupts();
  ConsoleClear();
  SysMsg("Boot device number is %#x\n", info->boot_drive & 0xFF);

  PlatformInit();
  HandleListInit();

  if (!MemoryInit(LoaderBootInfo())) FatalError("Not enough memory for the loader's pools\r\n");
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
  StorageInit(BootDrive());
  ModuleTableInit();
  // Needs the table that ModuleTableInit has just set up.
  RegisterLoaderModule(LoaderBootInfo().loader);
  HwFinit();
  BootSequence();
}
