// The console functions with a channel number. Channel 1 is the local screen with the serial console
// after it, 3 the local screen alone, 4 the serial console alone. No panel is driven yet: channels 5
// and 6 answer as on a model without LCD and keypad.
#include "loader/console/displayers.h"
#include "loader/console/console.h"
#include "loader/console/input.h"

namespace {
constexpr uint32_t kSerialColumns = 80, kSerialRows = 25;
constexpr uint32_t kIoctlDisplayOn = 2, kIoctlLine2 = 6;
constexpr uint32_t kIoctlBacklightOn = 0, kIoctlBacklightOff = 1;

bool Local(uint32_t channel) { return channel == CHANNEL_SCREEN_AND_SERIAL || channel == CHANNEL_SCREEN; }

// Channel 1 reaches the serial console through the mirror, channel 4 directly; both only while the
// SerialConsole setting is on.
bool Serial(uint32_t channel) {
  return (channel == CHANNEL_SCREEN_AND_SERIAL || channel == CHANNEL_SERIAL) && SerialConsoleConfigured();
}

void Fill(uint32_t* record, uint32_t columns, uint32_t rows, uint32_t flags) {
  record[CAPS_COLUMNS] = columns;
  record[CAPS_ROWS] = rows;
  record[CAPS_FLAGS] = flags;
}
}  // namespace

extern "C" {

void ConsoleTextOutEx(uint32_t channel, const char* text) {
  if (!text) return;
  if (Local(channel)) ScreenTextOut(text);
  if (Serial(channel)) SerialConsoleTextOut(text);
}

void ConsolePutCharEx(uint32_t channel, uint32_t character) {
  const char text[2] = {static_cast<char>(character), 0};
  ConsoleTextOutEx(channel, text);
}

void ConsoleClearEx(uint32_t channel) {
  if (Local(channel)) ScreenClear();
  if (Serial(channel)) SerialConsoleClearScreen();
}

void ConsoleClearCurrentLineEx(uint32_t channel) {
  // The local clear carries its own row clear to the terminal, as ConsoleClearLine always does.
  if (Local(channel)) ConsoleClearLine(ConsoleCursorRow());
  if (Serial(channel)) SerialConsoleEraseLine();
}

void ConsoleMoveXYEx(uint32_t channel, uint32_t column, uint32_t row) {
  if (Local(channel)) {
    // Checked on the full values, so that 256 + x does not land on column x.
    if (column >= CONSOLE_COLUMNS || row >= ConsoleRows()) return;
    ScreenMoveXY(static_cast<uint8_t>(column), static_cast<uint8_t>(row));
  }
  // The terminal alone takes any position; the sequence carries the numbers in 8 bits.
  if (Serial(channel)) SerialConsoleCursorTo(static_cast<uint8_t>(column), static_cast<uint8_t>(row));
}

void ConsoleEnableCursorEx(uint32_t channel, uint32_t) {
  if (Local(channel)) ScreenEnableCursor();
  if (Serial(channel)) SerialConsoleCursorOn();
}

// Only the panel has a display to switch.
void ConsoleEnableDisplayerEx(uint32_t, uint32_t) {}

int ConsoleGetCapabilities(uint32_t channel, uint32_t* record) {
  if (!record) return 0;
  if (channel == CHANNEL_SCREEN) {
    Fill(record, CONSOLE_COLUMNS, ConsoleRows(), CAPS_FLAG_LOCAL_SCREEN);
    return 1;
  }
  if (channel == CHANNEL_SERIAL && SerialConsoleConfigured()) {
    Fill(record, kSerialColumns, kSerialRows, 0);
    return 1;
  }
  return 0;
}

int ConsoleIOCtl(uint32_t channel, uint32_t code, uint32_t, uint32_t, void*, uint32_t, void*) {
  if (channel == CHANNEL_LCD) return code >= kIoctlDisplayOn && code <= kIoctlLine2 ? 1 : 0;
  // No model without a panel has a backlight to switch.
  if (channel == CHANNEL_KEYPAD) return code == kIoctlBacklightOn || code == kIoctlBacklightOff ? 1 : 0;
  return 0;
}

}  // extern "C"

int KeypadPressed() { return 0; }

uint16_t KeypadRead() { return KEY_NONE; }
