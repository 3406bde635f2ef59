// The 100 Hz tick on PIT channel 0, delays and the high-resolution timer slot.
#include "loader/platform/platform.h"
#include "loader/platform/clock_internal.h"

namespace {
volatile uint32_t g_ticks = 0;
uint32_t g_subsecond = 0;
uint32_t g_resync = 0;
HiResTimerFn volatile g_hires_fn = nullptr;
constexpr uint32_t kTickHooks = 4;
TickHook g_tick_hooks[kTickHooks];
void* volatile g_hires_arg = nullptr;
}  // namespace

void TimerInstall() {
  IRQ_Register(0, 0, TimerTick, 1, 0);
  PortWrite8(0x43, 0x36);
  PortWrite8(0x40, 0x9B);
  PortWrite8(0x40, 0x2E);
  g_ticks = 0;
}

int TimerTick(uint32_t) {
  HiResTimerFn fn = g_hires_fn;
  if (fn) fn(g_hires_arg);
  if (++g_subsecond == 100) {
    g_subsecond = 0;
    ClockTickSecond();
    ++g_resync;
  }
  if (g_resync >= 3600) {
    ClockResync();
    g_resync = 0;
  }
  for (TickHook hook : g_tick_hooks)
    if (hook) hook();
  g_ticks = g_ticks + 1;
  return 1;
}

bool AddTickHook(TickHook hook) {
  for (TickHook h : g_tick_hooks)
    if (h == hook) return true;
  for (TickHook& h : g_tick_hooks) {
    if (!h) {
      h = hook;
      return true;
    }
  }
  return false;
}

uint32_t TickCount() { return g_ticks; }

void DelayMs(uint32_t ms) {
  uint32_t n = ms < 10 ? 1 : ms / 10;
  uint32_t start = g_ticks;
  // Wrap-safe: compare the ticks elapsed rather than absolute values.
  while (g_ticks - start < n) HwHalt();
}

int RegisterHiResTimer(HiResTimerFn fn, void* argument) {
  if (!fn) return 0;
  uint32_t saved = HwSaveDisableInterrupts();
  g_hires_fn = fn;
  g_hires_arg = argument;
  HwRestoreInterrupts(saved);
  return 1;
}

int UnregisterHiResTimer() {
  uint32_t saved = HwSaveDisableInterrupts();
  g_hires_fn = nullptr;
  g_hires_arg = nullptr;
  HwRestoreInterrupts(saved);
  return 1;
}

uint32_t GetHiResTimerFreq() { return 100; }
