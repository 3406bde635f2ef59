// The exported console operations: the local screen first, then the serial console when the
// SerialConsole setting is on.
#include "loader/console/console.h"

namespace {
char g_put_char[2];  // the one-character string of ConsolePutChar (not reentrant)
}

extern "C" {

void ConsoleClear() {
  ScreenClear();
  if (SerialConsoleConfigured()) SerialConsoleClearScreen();
}

void ConsoleTextOut(const char* text) {
  ScreenTextOut(text);
  if (SerialConsoleConfigured()) SerialConsoleTextOut(text);
}

void ConsolePutChar(uint32_t character) {
  g_put_char[0] = static_cast<char>(character);
  g_put_char[1] = 0;
  ConsoleTextOut(g_put_char);
}

void ConsoleMoveXY(uint32_t column, uint32_t row) {
  uint8_t x = static_cast<uint8_t>(column), y = static_cast<uint8_t>(row);
  if (ScreenMoveXY(x, y) && SerialConsoleConfigured()) SerialConsoleCursorTo(x, y);
}

void ConsoleRelativeMoveCursor(uint32_t direction, uint32_t count) {
  uint16_t n = static_cast<uint16_t>(count);
  ScreenRelativeMove(direction, n);
  if (SerialConsoleConfigured()) SerialConsoleRelativeMove(direction, n);
}

void ConsoleInvMode(uint32_t on) {
  bool inverse = static_cast<uint8_t>(on) != 0;
  ScreenInvMode(inverse);
  if (!SerialConsoleConfigured()) return;
  if (inverse) {
    SerialConsoleInverseOn();
  } else {
    SerialConsoleInverseOff();
  }
}

void ConsoleClearLine(uint32_t row) {
  uint8_t r = static_cast<uint8_t>(row);
  ScreenClearLine(r);
  // Sent even for a row the local screen keeps reserved: the terminal has no reserved rows.
  if (SerialConsoleConfigured()) SerialConsoleClearRow(r);
}

void ConsoleClearCurrentLine() { ConsoleClearLine(ConsoleCursorRow()); }

void ConsoleEnableCursor() {
  ScreenEnableCursor();
  if (SerialConsoleConfigured()) SerialConsoleCursorOn();
}

void ConsoleDisableCursor() {
  ScreenDisableCursor();
  if (SerialConsoleConfigured()) SerialConsoleCursorOff();
}

}  // extern "C"
