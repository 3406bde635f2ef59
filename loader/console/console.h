// Console and display: the local text screen with its serial mirror, and formatted output with the
// system message log.
#pragma once
#include <stdarg.h>
#include <stdint.h>
#include "sdk/haldrune/console.h"

#define CONSOLE_COLUMNS 80
#define CONSOLE_MAX_ROWS 50

// The exported console functions take their arguments as full 32-bit stack slots and narrow them,
// so that callers passing bytes with undefined upper bits behave the same.

// The local screen alone, without the serial mirror (the exports add the mirror; the channel
// layer uses these for the local-screen channel).
void ScreenClear();
void ScreenTextOut(const char* text);
bool ScreenMoveXY(uint8_t column, uint8_t row);  // false when out of range and ignored
void ScreenRelativeMove(uint32_t direction, uint16_t count);
void ScreenInvMode(bool on);
void ScreenClearLine(uint8_t row);
// The VGA cursor at (column, row), leaving the logical cursor where it is.
void ScreenPlaceHardwareCursor(uint8_t column, uint8_t row);
void ScreenEnableCursor();
void ScreenDisableCursor();

// Local screen state.
uint16_t ConsoleColumns();
uint16_t ConsoleRows();
uint16_t ConsoleCursorRow();
uint16_t ConsoleCursorColumn();
uint8_t ConsoleForeground();
uint8_t ConsoleBackground();
uint8_t ConsoleAttribute();        // of the current colours
uint8_t ConsoleNormalAttribute();  // remembered at the end of the last text output
bool ConsoleEcho();
bool ConsoleInverse();
uint16_t ConsoleReservedTop();
uint16_t ConsoleReservedBottom();
uint8_t ConsoleLowerScrollLimit();
uint16_t ConsoleModelCell(uint16_t column, uint16_t row);  // the screen model, not video memory

// Serial console output, sent only while SerialConsoleConfigured(). They do nothing while no
// serial port carries the console.
bool SerialConsoleConfigured();
void SerialConsoleClearScreen();
void SerialConsoleTextOut(const char* text);
void SerialConsoleCursorTo(uint8_t column, uint8_t row);
void SerialConsoleRelativeMove(uint32_t direction, uint16_t count);
void SerialConsoleInverseOn();
void SerialConsoleInverseOff();
void SerialConsoleClearRow(uint8_t row);
void SerialConsoleCursorOn();
void SerialConsoleCursorOff();

// Formatted output: %c %d %i %o %p %s %u %x %X %%, flags - + space # 0, width and precision as a
// number or *, length h and l.
int ConsolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
int ConsolePrintV(const char* format, va_list args);
// Writes at most size - 1 characters and a terminator (nothing for size <= 0); returns the number
// of characters the whole text has.
int FormatBuffer(char* buffer, int size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int FormatBufferV(char* buffer, int size, const char* format, va_list args);
// Appends at *position and advances it; 1 when the text fitted, 0 when it was cut (the buffer then
// ends at its last byte and *position is size - 1).
int AppendBuffer(char* buffer, int size, int* position, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
int AppendBufferV(char* buffer, int size, int* position, const char* format, va_list args);

// System message log: one timestamped line per message, at most 65534 characters in all.
#define SYSMSG_LOG_SIZE 0x10000u
#define SYSMSG_LINE_SIZE 512
void SysMsg(const char* format, ...) __attribute__((format(printf, 1, 2)));
void SysMsgV(const char* format, va_list args);
