// The console functions with a channel number. Channel 1 is the local screen with the serial console
// after it, 3 the local screen alone, 4 the serial console alone, 5 the front-panel LCD; the keypad
// (channel 6) has the backlight control.
#include "loader/console/displayers.h"
#include "loader/console/console.h"
#include "loader/console/input.h"
#include "loader/console/panel.h"

namespace {
constexpr uint32_t kSerialColumns = 80, kSerialRows = 25;
constexpr uint32_t kIoctlBacklightOn = 0, kIoctlBacklightOff = 1;
constexpr uint32_t kCapsFlagKeypad = 2;

bool Local(uint32_t channel) { return channel == CHANNEL_SCREEN_AND_SERIAL || channel == CHANNEL_SCREEN; }

// Channel 1 reaches the serial console through the mirror, channel 4 directly; both only while the
// SerialConsole setting is on.
bool Serial(uint32_t channel) {
  return (channel == CHANNEL_SCREEN_AND_SERIAL || channel == CHANNEL_SERIAL) && SerialConsoleConfigured();
}

bool Lcd(uint32_t channel) { return channel == CHANNEL_LCD && PanelHasLcd(); }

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
  if (Lcd(channel)) LcdTextOut(text);
}

void ConsolePutCharEx(uint32_t channel, uint32_t character) {
  if (Lcd(channel)) {
    LcdPutChar(static_cast<uint8_t>(character));
    return;
  }
  const char text[2] = {static_cast<char>(character), 0};
  ConsoleTextOutEx(channel, text);
}

void ConsoleClearEx(uint32_t channel) {
  if (Local(channel)) ScreenClear();
  if (Serial(channel)) SerialConsoleClearScreen();
  if (Lcd(channel)) LcdClear();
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
  if (Lcd(channel)) LcdMove(column, row);
}

// The screen and the terminal show their cursor whatever the flag; only the LCD can hide it here.
void ConsoleEnableCursorEx(uint32_t channel, uint32_t flag) {
  if (Local(channel)) ScreenEnableCursor();
  if (Serial(channel)) SerialConsoleCursorOn();
  if (Lcd(channel)) LcdCursor(flag != 0);
}

// Only the panel has a display to switch.
void ConsoleEnableDisplayerEx(uint32_t channel, uint32_t flag) {
  if (Lcd(channel)) LcdDisplay(flag != 0);
}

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
  if (Lcd(channel)) {
    Fill(record, LCD_COLUMNS, LCD_LINES, PanelHasKeypad() ? kCapsFlagKeypad : 0);
    return 1;
  }
  return 0;
}

// The answers do not depend on the model; on a model without a panel nothing reaches the port, where
// a printer or another device may be attached.
int ConsoleIOCtl(uint32_t channel, uint32_t code, uint32_t, uint32_t, void*, uint32_t, void*) {
  if (channel == CHANNEL_LCD) return LcdControl(code);
  if (channel == CHANNEL_KEYPAD) {
    if (code != kIoctlBacklightOn && code != kIoctlBacklightOff) return 0;
    LcdBacklight(code == kIoctlBacklightOn);
    return 1;
  }
  return 0;
}

}  // extern "C"
