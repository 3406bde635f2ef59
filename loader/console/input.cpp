// Console input beyond single keys: the line editor, and the channel forms with a time-out that the
// countdown and the boot menu's keypad menu use.
#include "loader/console/console.h"
#include "loader/console/input.h"
#include "loader/console/panel.h"
#include "loader/platform/platform.h"

namespace {
constexpr uint32_t kMaxLine = 255;

uint16_t PollChannel(uint32_t channel) {
  if (channel == CHANNEL_KEY_QUEUE) return static_cast<uint16_t>(ConsoleGetKey());
  if (channel == CHANNEL_KEYPAD) return KeypadRead();  // KEY_NONE on a model without one
  return KEY_NONE;
}

void CountTick(void* counter) { ++*static_cast<volatile uint32_t*>(counter); }

// Ticks of the high-resolution timer in that many seconds, saturating instead of wrapping.
uint32_t TickLimit(uint32_t seconds) {
  uint32_t freq = GetHiResTimerFreq();
  return seconds > 0xFFFFFFFFu / freq ? 0xFFFFFFFFu : freq * seconds;
}
}  // namespace

extern "C" {

void ConsoleGetString(char* buffer, uint32_t size) {
  if (size == 0) return;
  uint32_t held = 0;
  for (;;) {
    uint32_t code = ConsoleWaitKey();
    if (code > 0xFF) continue;
    if (code == KEY_BACKSPACE) {
      if (held) {
        --held;
        ConsolePutChar(KEY_BACKSPACE);
      }
    } else if (code == KEY_ENTER) {
      buffer[held] = 0;
      ConsoleTextOut("\r\n");
      return;
    } else if (code != 0 && held + 1 < size && held < kMaxLine) {
      buffer[held++] = static_cast<char>(code);
      ConsolePutChar(code);
    }
  }
}

int ConsoleKbhitEx(uint32_t channel) {
  if (channel == CHANNEL_KEY_QUEUE) return ConsoleKbhit();
  if (channel == CHANNEL_KEYPAD) return KeypadPressed();
  return 0;
}

uint32_t ConsoleGetKeyEx(uint32_t channel) { return PollChannel(channel); }

uint32_t ConsoleWaitKeyEx(uint32_t channel, uint32_t seconds) {
  volatile uint32_t ticks = 0;
  if (!RegisterHiResTimer(CountTick, const_cast<uint32_t*>(&ticks))) return KEY_NONE;
  const uint32_t limit = TickLimit(seconds);
  uint16_t code = KEY_NONE;
  while (ticks < limit) {
    code = PollChannel(channel);
    if (code != KEY_NONE) break;
    HwHalt();
  }
  UnregisterHiResTimer();
  return code;
}

uint32_t ConsoleWaitMultipleInputEvents(const uint32_t* channels, uint32_t count, uint32_t seconds) {
  volatile uint32_t ticks = 0;
  if (!RegisterHiResTimer(CountTick, const_cast<uint32_t*>(&ticks))) return 0;
  const uint32_t limit = TickLimit(seconds);
  if (!channels) count = 0;
  uint32_t found = 0;
  while (!found && ticks < limit) {
    for (uint32_t i = 0; i < count && !found; ++i)
      if (channels[i] && ConsoleKbhitEx(channels[i])) found = channels[i];
    if (!found) HwHalt();
  }
  UnregisterHiResTimer();
  return found;
}

}  // extern "C"
