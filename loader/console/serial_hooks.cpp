// Serial console output: the screen operations as VT100 bytes, with the terminal's cursor tracked so
// that backspaces and relative moves stop where the terminal's would. Nothing is sent, and the
// tracker stays, while no port carries the console.
#include "loader/base/settings.h"
#include "loader/console/console.h"
#include "loader/console/input.h"

namespace {
constexpr uint8_t kColumns = 80, kRows = 25;
constexpr uint8_t kEsc = 0x1B;

uint8_t g_column = 0;  // 0-80: 80 means the next character wraps first
uint8_t g_row = 0;
uint32_t g_port;

// True, with g_port set, while a port carries the console.
bool Active() {
  int port = SerialConsolePort();
  if (port < 0) return false;
  g_port = static_cast<uint32_t>(port);
  return true;
}

void Send(uint8_t byte) { SerialPutByte(g_port, byte); }

void SendText(const char* text) {
  while (*text) Send(static_cast<uint8_t>(*text++));
}

// Decimal without leading zeros; 0 sends no digits.
void SendNumber(uint32_t n) {
  char digits[10];
  int count = 0;
  for (; n; n /= 10) digits[count++] = static_cast<char>('0' + n % 10);
  while (count) Send(static_cast<uint8_t>(digits[--count]));
}

void SendCursorTo(uint8_t column, uint8_t row) {
  uint8_t r = static_cast<uint8_t>(row + 1), c = static_cast<uint8_t>(column + 1);
  Send(kEsc);
  Send('[');
  SendNumber(r);
  Send(';');
  SendNumber(c);
  Send('H');
}

// Where a VT100 puts its cursor for a CUP parameter: 0 counts as 1, beyond the screen as its edge.
uint8_t TerminalPosition(uint8_t parameter, uint8_t size) {
  uint8_t p = parameter ? parameter : 1;
  return static_cast<uint8_t>((p > size ? size : p) - 1);
}

void NextLine() {
  g_column = 0;
  if (g_row < kRows - 1) ++g_row;
}
}  // namespace

bool SerialConsoleConfigured() { return LoaderConfig().serial_console != 0; }

void SerialConsoleClearScreen() {
  if (!Active()) return;
  SendText("\x1b[2J\x1b[0;0H");
  g_column = g_row = 0;
}

void SerialConsoleTextOut(const char* text) {
  if (!text || !Active()) return;
  for (; *text; ++text) {
    uint8_t byte = static_cast<uint8_t>(*text);
    if (g_column >= kColumns) {
      // The terminal holds its cursor on the last column until the next character; the local
      // screen is already on the next row. CR, LF and BS would not wrap there, so move it now.
      if (byte == '\r' || byte == '\n' || byte == '\b') SendText("\x1b" "E");
      NextLine();
    }
    if (byte == '\r') {
      Send(byte);
      g_column = 0;
    } else if (byte == '\b') {
      if (g_column > 0) {
        --g_column;
        SendText("\b \b");
      }
    } else if (byte == '\n') {
      SendText("\x1b" "E");
      NextLine();
    } else {
      Send(byte);
      ++g_column;
    }
  }
}

void SerialConsoleCursorTo(uint8_t column, uint8_t row) {
  if (!Active()) return;
  SendCursorTo(column, row);
  g_column = TerminalPosition(static_cast<uint8_t>(column + 1), kColumns);
  g_row = TerminalPosition(static_cast<uint8_t>(row + 1), kRows);
}

void SerialConsoleRelativeMove(uint32_t direction, uint16_t count) {
  if (!Active() || direction > 3) return;
  static const uint8_t kFinal[4] = {'A', 'B', 'C', 'D'};
  // A column of 80 is the terminal's last column with the wrap still to come.
  uint32_t column = g_column < kColumns ? g_column : kColumns - 1;
  uint32_t row = g_row, n;
  switch (direction) {
    case 0:
      n = row > count ? count : row;
      row -= n;
      break;
    case 1:
      n = row + count < kRows ? count : kRows - 1 - row;
      row += n;
      break;
    case 2:
      n = column + count < kColumns ? count : kColumns - 1 - column;
      column += n;
      break;
    default:
      n = column > count ? count : column;
      column -= n;
      break;
  }
  g_column = static_cast<uint8_t>(column);
  g_row = static_cast<uint8_t>(row);
  if (!n) return;
  Send(kEsc);
  Send('[');
  SendNumber(n);
  Send(kFinal[direction]);
}

void SerialConsoleInverseOn() {
  if (Active()) SendText("\x1b[7m");
}

void SerialConsoleInverseOff() {
  if (Active()) SendText("\x1b[0m");
}

void SerialConsoleClearRow(uint8_t row) {
  if (!Active()) return;
  // Saved and restored around the erase, so the terminal's cursor, and the tracker, stay put.
  SendText("\x1b" "7");
  SendCursorTo(0, row);
  SendText("\x1b[2K\x1b" "8");
}

void SerialConsoleEraseLine() {
  if (Active()) SendText("\x1b[2K");
}

void SerialConsoleCursorOn() {
  if (Active()) SendText("\x1b[?25h");
}

void SerialConsoleCursorOff() {
  if (Active()) SendText("\x1b[?25l");
}

uint8_t SerialConsoleColumn() { return g_column; }
uint8_t SerialConsoleRow() { return g_row; }
