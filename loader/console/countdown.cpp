// The two start-up waits: the countdown before the firewall core starts, and the pause that keeps a
// start-up warning readable.
#include "loader/console/console.h"
#include "loader/console/displayers.h"
#include "loader/console/input.h"
#include "loader/base/lib.h"
#include "loader/platform/platform.h"

namespace {
constexpr uint32_t kLcd = 5, kKeypad = 6;
constexpr uint16_t kCountdownSeconds = 4;
constexpr uint32_t kTicksPerSecond = 100;
// The number of "Starting core in %d seconds." stands at column 17 of row 0.
constexpr uint32_t kNumberColumn = 17;
const char kWarningLine[] =
    "\r                                                       \r"
    "The initializing process will continue in %lu seconds,            ";

void PanelNumber(uint32_t column, const char* bracket) {
  ConsoleMoveXYEx(kLcd, column, 2);
  ConsoleTextOutEx(kLcd, bracket);
}

void PanelStart(uint32_t column, const char* bracket) {
  uint32_t data = 0;
  ConsoleIOCtl(kKeypad, 0, 0, 1, &data, 0, &data);  // backlight on
  ConsoleClearEx(kLcd);
  ConsoleEnableDisplayerEx(kLcd, 0);
  ConsoleTextOutEx(kLcd, "Press keypad to");
  ConsoleMoveXYEx(kLcd, 1, 2);
  ConsoleTextOutEx(kLcd, "Enter Setup");
  PanelNumber(column, bracket);
  ConsoleEnableDisplayerEx(kLcd, 1);
}

void CountTick(void* counter) { ++*static_cast<volatile uint32_t*>(counter); }

void DiscardKeys() {
  while (ConsoleKbhit()) ConsoleWaitKey();
}
}  // namespace

int BootCountdown() {
  const uint32_t freq = GetHiResTimerFreq();
  uint32_t caps[4] = {16, 0, 0, 0};  // size, columns, rows, flags
  uint32_t width = ConsoleGetCapabilities(kLcd, caps) ? caps[1] : 0;
  volatile uint32_t ticks = 0;
  if (!RegisterHiResTimer(CountTick, const_cast<uint32_t*>(&ticks))) return 1;

  uint16_t shown = kCountdownSeconds;
  ConsolePrint("Starting core in %d seconds.\r\nPress any key to abort and load boot menu", shown);
  char bracket[4];
  FormatBuffer(bracket, sizeof(bracket), "(%d)", shown);
  const uint32_t column = width + 1 - static_cast<uint32_t>(strlen(bracket));
  PanelStart(column, bracket);

  int answer = 0;
  while (ticks < kCountdownSeconds * freq) {
    const uint32_t now = ticks;
    if (now % (freq / 4) == 5 && ConsoleKbhitEx(kKeypad)) {
      answer = 2;
      break;
    }
    if (now % freq == 0) {
      ConsoleMoveXY(kNumberColumn, 0);
      --shown;
      ConsolePrint("%d seconds. ", shown);
      FormatBuffer(bracket, sizeof(bracket), "(%d)", shown);
      PanelNumber(column, bracket);
      ticks = ticks + 1;  // this tick is done
    }
    if (ConsoleKbhit()) {
      answer = 1;
      break;
    }
    HwHalt();
  }
  UnregisterHiResTimer();

  if (answer == 1) DiscardKeys();
  if (answer) return answer;
  ConsoleMoveXY(kNumberColumn, 0);
  ConsoleTextOut("0 seconds.     ");
  PanelNumber(column, "(0)");
  return 0;
}

void WarningPause(const char* message, uint32_t seconds) {
  ConsolePrint("Warning: %s\r\n\r\n", message);
  ContinuePause(seconds);
}

void ContinuePause(uint32_t seconds) {
  // Keeps the end tick within the signed distance that the loop compares.
  const uint32_t kMaxSeconds = 0x7FFFFFFFu / kTicksPerSecond;
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  ConsolePrint("The initializing process will continue in %lu seconds,\r\n", static_cast<unsigned long>(seconds));
  ConsoleTextOut("press any key to continue without waiting.");
  ConsoleRelativeMoveCursor(0, 1);

  uint32_t now = TickCount();
  const uint32_t end = now + kTicksPerSecond * seconds;
  uint32_t last_printed = 0;
  while (static_cast<int32_t>(end - now) > 0) {
    if (now % kTicksPerSecond == 0 && now != last_printed) {
      --seconds;
      ConsolePrint(kWarningLine, static_cast<unsigned long>(seconds));
      last_printed = now;
    }
    if (ConsoleKbhit()) {
      DiscardKeys();
      ConsoleTextOut("\r");
      ConsoleRelativeMoveCursor(1, 2);
      return;
    }
    HwHalt();
    now = TickCount();
  }
  ConsolePrint(kWarningLine, 0ul);
  ConsoleTextOut("\r");
  ConsoleRelativeMoveCursor(1, 2);
}
