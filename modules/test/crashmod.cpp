// Test module of the crash path: it fails the way its action says. The action is argv[0], or the
// first word of action.txt on the boot volume when it runs without arguments (as the core does).
// When crash.dmp is already on the volume it runs normally instead, so the boot after the crash's
// restart comes through.
#include "haldrune.h"
#include "../common/print.h"

namespace {

volatile uint32_t g_divisor = 0;
volatile uint32_t g_sink = 0;
volatile uint32_t g_ticks = 0;
volatile uint32_t g_storm_calls = 0;
volatile uint32_t g_depth_limit = 0xFFFFFFFFu;  // never reached: the stack ends first

extern "C" __attribute__((noinline)) uint32_t CrashDivideByZero(uint32_t value) { return value / g_divisor; }

extern "C" __attribute__((noinline)) void CrashInvalidOpcode() { asm volatile("ud2"); }

// Selector 0x4B lies beyond the eight descriptors: loading it is a general-protection fault.
extern "C" __attribute__((noinline)) void CrashLoadBadSegment() {
  asm volatile("movw $0x4B, %%ax\n\tmovw %%ax, %%fs" : : : "eax", "memory");
}

// Every frame writes all of itself, so the word below the stack is written on the way down.
extern "C" __attribute__((noinline)) uint32_t CrashRecurse(uint32_t depth) {
  volatile uint32_t frame[16];
  if (depth == g_depth_limit) return 0;
  for (uint32_t i = 0; i < 16; ++i) frame[i] = depth + i;
  return CrashRecurse(depth + 1) + frame[depth % 16];
}

int StormHandler(uint32_t) {
  g_storm_calls = g_storm_calls + 1;
  return 1;
}

// IRQ 3 (COM2, unused by the tests) raised by software as fast as the processor can.
extern "C" __attribute__((noinline)) void CrashStorm(int soft) {
  if (!IRQ_Register(0x5EED, 3, StormHandler, 0, 0)) {
    PrintLine("crashmod: IRQ_Register failed, error ", GetLastError());
    return;
  }
  ConsoleTextOut("crashmod: storming on IRQ 3\r\n");
  for (;;) {
    if (soft) asm volatile("int $0x83");
  }
}

// Runs in the timer interrupt.
void WatchdogTick(void*) {
  g_ticks = g_ticks + 1;
  if (g_ticks == 20) IRQ_CrashdumpFrom("Watchdog reboot: crashmod stopped answering");
}

extern "C" __attribute__((noinline)) void CrashWatchdog() {
  if (!RegisterHiResTimer(WatchdogTick, 0)) return;
  ConsoleTextOut("crashmod: waiting for the watchdog\r\n");
  for (;;) g_sink = g_sink + 1;
}

void ReadAction(char* out, uint32_t size) {
  out[0] = 0;
  HandleHeader* f = FAT_Open(HALDRUNE_DEFAULT_DRIVE, "action.txt", FAT_OPEN_READ);
  if (!f) return;
  uint32_t n = FAT_Read(f, out, size - 1);
  CloseHandle(f);
  out[n] = 0;
  for (uint32_t i = 0; i < n; ++i)
    if (out[i] == '\r' || out[i] == '\n' || out[i] == ' ') out[i] = 0;
}

}  // namespace

extern "C" uint32_t ModuleMain(ModuleArgs* args) {
  char action[32];
  if (args->argc) {
    uint32_t i = 0;
    for (; args->argv[0][i] && i + 1 < sizeof(action); ++i) action[i] = args->argv[0][i];
    action[i] = 0;
  } else {
    if (FAT_FileExists(HALDRUNE_DEFAULT_DRIVE, "crash.dmp", 0)) {
      ConsoleTextOut("crashmod: crash.dmp found, running normally\r\n");
      return 0;
    }
    ReadAction(action, sizeof(action));
  }
  // Left open on purpose: the report lists the files open at the crash.
  FAT_Open(HALDRUNE_DEFAULT_DRIVE, "keep.txt", FAT_OPEN_READ);
  ConsoleTextOut("crashmod: action ");
  ConsoleTextOut(action);
  ConsoleTextOut("\r\n");
  if (Same(action, "div")) g_sink = CrashDivideByZero(7);
  if (Same(action, "ud")) CrashInvalidOpcode();
  if (Same(action, "gp")) CrashLoadBadSegment();
  if (Same(action, "stack")) g_sink = CrashRecurse(0);
  if (Same(action, "storm")) CrashStorm(1);
  if (Same(action, "stormwait")) CrashStorm(0);
  if (Same(action, "dump")) IRQ_CrashdumpFrom("crashmod: gave up on purpose");
  if (Same(action, "nullreason")) IRQ_CrashdumpFrom(0);
  if (Same(action, "watchdog")) CrashWatchdog();
  ConsoleTextOut("crashmod: still running\r\n");
  return 0;
}
