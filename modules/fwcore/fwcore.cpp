// Stand-in for the firewall core: a status line, its settings through the registry, a tick count
// from the timer for a few seconds, then back to the loader (which restarts it after the countdown).
#include "haldrune.h"
#include "../common/print.h"

namespace {

const uint32_t kSeconds = 3;
volatile uint32_t g_ticks = 0;
volatile uint32_t g_irq0_calls = 0;

void Tick(void*) { g_ticks = g_ticks + 1; }

// IRQ 0 is shared; its own chain never calls a second handler, so this only shows the
// registration is accepted. The loader closes it with the module's other handles.
int Irq0(uint32_t) {
  g_irq0_calls = g_irq0_calls + 1;
  return 0;
}

// Shows the shell setting and keeps the core's own record in fwldr.cfg: how often it started and
// the free user-pool memory it found at its last start (the same every time when runs leave nothing).
void Settings(uint32_t free_now) {
  char shell[64];
  if (!RegistryOpen("fwldr.cfg")) {
    PrintLine("fwcore: fwldr.cfg unavailable, error ", GetLastError());
    return;
  }
  RegistryGetString(shell, sizeof(shell), "fwldr", "Shell", "(none)");
  uint32_t starts = (uint32_t)RegistryGetLong("fwcore", "Starts", 0) + 1;
  uint32_t last_free = (uint32_t)RegistryGetLong("fwcore", "FreeAtStart", 0);
  RegistrySetLong("fwcore", "Starts", (int32_t)starts);
  RegistrySetLong("fwcore", "FreeAtStart", (int32_t)free_now);
  RegistryClose();
  ConsoleTextOut("fwcore: shell setting ");
  ConsoleTextOut(shell);
  ConsoleTextOut("\r\n");
  PrintLine("fwcore: start number ", starts);
  if (starts > 1) PrintLine("fwcore: free high memory at the last start ", last_free);
}

}  // namespace

extern "C" uint32_t ModuleMain(ModuleArgs* args) {
  ConsoleTextOut("fwcore: firewall core stand-in running\r\n");
  const uint32_t free_now = GetFreeMemoryHigh();
  PrintLine("fwcore: free high memory ", free_now);
  PrintArguments("fwcore", args);
  Settings(free_now);
  DCon_Log(DCon_RegisterSysName("fwcore"), 2, 0, "Firewall core stand-in started");
  if (!IRQ_Register(0, 0, Irq0, 1, 0)) PrintLine("fwcore: IRQ 0 registration failed, error ", GetLastError());
  const uint32_t freq = GetHiResTimerFreq();
  if (freq && RegisterHiResTimer(Tick, 0)) {
    while (g_ticks < kSeconds * freq) {
    }
    UnregisterHiResTimer();
    ConsoleTextOut("fwcore: counted ");
    PrintUnsigned(g_ticks);
    PrintLine(" timer ticks, seconds ", kSeconds);
  }
  ConsoleTextOut("fwcore: returning to the loader\r\n");
  return 0;
}
