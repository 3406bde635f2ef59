// The crash report of a module: CrashText (the full report) and ShutdownText (time and reason), and
// the stack dump that crash reports and diagnostic-log entries share.
#include "loader/boot/boot.h"
#include "loader/boot/exec.h"
#include "loader/base/lib.h"
#include "loader/console/console.h"
#include "loader/memory/memory.h"
#include "loader/modules/modules.h"
#include "loader/platform/platform.h"
#include "loader/storage/storage.h"
#include "loader/time/timezone.h"

namespace {
char g_crash_text[CRASH_TEXT_SIZE];
char g_shutdown_text[SHUTDOWN_TEXT_SIZE];
char g_stack_dump[STACK_DUMP_SIZE];
const char kNoReason[] = "No crash dump reason given!";
const char kWatchdog[] = "Watchdog reboot";

bool PlausibleReason(const char* reason) {
  uintptr_t a = reinterpret_cast<uintptr_t>(reason);
  return a >= 0x10000 && a <= 0xFFFF0000u && reason[0];
}

void Timestamp(char* out, int size) {
  ClockTime t;
  if (!RtcRead(&t)) {
    StrCopyBounded(out, "0000-00-00 00:00:00", static_cast<size_t>(size));
    return;
  }
  UtcToLocal(&t);
  FormatBuffer(out, size, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

bool Contains(const char* text, const char* part) {
  for (; *text; ++text) {
    size_t i = 0;
    while (part[i] && text[i] == part[i]) ++i;
    if (!part[i]) return true;
  }
  return false;
}

// Where the report of IRQ_CrashdumpFrom starts its dump: the interrupted code's stack inside an
// interrupt, the caller's own stack otherwise.
uint32_t ReportStack() {
  uint32_t saved = IrqInterruptedStack();
  if (saved) return saved;
  volatile uint32_t here = 0;
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&here)) & ~3u;
}
}  // namespace

char* CrashText() { return g_crash_text; }

void CrashStateReset() {
  g_crash_text[0] = 0;
  g_shutdown_text[0] = 0;
  CrashFilesReset();
}
char* ShutdownText() { return g_shutdown_text; }

TextCursor CrashTextCursor() {
  TextCursor c{g_crash_text, g_crash_text + strlen(g_crash_text), g_crash_text + CRASH_TEXT_SIZE - 1};
  return c;
}

const char* StackDump(uint32_t address, int ascending, uint32_t count) {
  // Stacks at the top of memory lie above the usable byte count, so the pools' end counts too. A
  // dump starting near that end reads on into the tables the BIOS keeps right above (RAM too): the
  // text holds fewer than STACK_DUMP_SIZE / 9 words, far less than those tables take.
  const uint32_t end = MemoryEnd() > GetPhysicalMemorySize() ? MemoryEnd() : GetPhysicalMemorySize();
  int pos = 0;
  g_stack_dump[0] = 0;
  if (address == 0 || address >= end || address % 4) {
    AppendBuffer(g_stack_dump, STACK_DUMP_SIZE, &pos, "Bad stack (0x%x)\r\n", address);
    return g_stack_dump;
  }
  AppendBuffer(g_stack_dump, STACK_DUMP_SIZE, &pos, "\r\nStack dump:\r\n");
  uint32_t key = STACK_DUMP_SEED;
  for (uint32_t i = 0; i < count; ++i) {
    // The dump ends with its text, or at address 0 going down.
    if (pos >= STACK_DUMP_SIZE - 1 || address < 4) break;
    if (i && i % 8 == 0) AppendBuffer(g_stack_dump, STACK_DUMP_SIZE, &pos, "\r\n");
    uint32_t word;
    PhysRead(address, &word, 4);
    AppendBuffer(g_stack_dump, STACK_DUMP_SIZE, &pos, "%08x ", word ^ ~key);
    key -= STACK_DUMP_STEP;
    address = ascending ? address + 4 : address - 4;
  }
  AppendBuffer(g_stack_dump, STACK_DUMP_SIZE, &pos, "\r\n");
  return g_stack_dump;
}

void CrashReport(const char* reason) {
  QL_LED_SetStatus(2);
  if (!PlausibleReason(reason)) reason = kNoReason;
  char stamp[32];
  Timestamp(stamp, sizeof(stamp));
  FormatBuffer(g_shutdown_text, SHUTDOWN_TEXT_SIZE, "%s: %s", stamp, reason);
  g_crash_text[0] = 0;
  TextCursor c = CrashTextCursor();
  char line[512];
  FormatBuffer(line, sizeof(line), "Reason: %s\r\n", reason);
  TextCursorAppend(&c, line);
  FormatBuffer(line, sizeof(line), "Generation date/time: %s\r\n\r\n", stamp);
  TextCursorAppend(&c, line);
  ModuleListReport(&c);
  DumpOpenFiles(&c.position, c.end);
  if (Contains(reason, kWatchdog)) TextCursorAppend(&c, StackDump(ReportStack(), 1, CRASH_STACK_WORDS));
}

void IRQ_CrashdumpFrom(const char* reason) {
  HwDisableInterrupts();
  CrashReport(reason);
  int32_t irq = IrqInService();
  if (irq >= 0) {
    PicEndOfInterrupt(static_cast<uint32_t>(irq));
    IrqAbandonDispatch();
  }
  ModuleAbort();
  // No module to leave: the reports go out here and the machine restarts all the same.
  HwEnableInterrupts();
  WriteCrashReports();
  RebootMachine(1);
}
