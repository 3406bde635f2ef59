// Serial console output as the local console mirrors it. No serial port carries the console yet,
// so the setting reads as off and every operation sends nothing.
#include "loader/console/console.h"

bool SerialConsoleConfigured() { return false; }
void SerialConsoleClearScreen() {}
void SerialConsoleTextOut(const char*) {}
void SerialConsoleCursorTo(uint8_t, uint8_t) {}
void SerialConsoleRelativeMove(uint32_t, uint16_t) {}
void SerialConsoleInverseOn() {}
void SerialConsoleInverseOff() {}
void SerialConsoleClearRow(uint8_t) {}
void SerialConsoleCursorOn() {}
void SerialConsoleCursorOff() {}
