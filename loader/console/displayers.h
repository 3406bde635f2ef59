// Displayers: the console functions with a channel number. Output goes to the local screen, the
// serial console, or both; the capability query and the panel controls answer per channel.
#pragma once
#include <stdint.h>

// Output channels (the input channels 2 and 6 are in input.h).
#define CHANNEL_SCREEN_AND_SERIAL 1
#define CHANNEL_SCREEN 3
#define CHANNEL_SERIAL 4
#define CHANNEL_LCD 5

// The capability record: four u32 fields.
enum : uint32_t {
  CAPS_SIZE = 0,  // set by the caller (16), never read
  CAPS_COLUMNS = 1,
  CAPS_ROWS = 2,
  CAPS_FLAGS = 3,
  CAPS_FIELDS = 4,
};
#define CAPS_FLAG_LOCAL_SCREEN 1u

extern "C" {
void ConsoleTextOutEx(uint32_t channel, const char* text);
void ConsolePutCharEx(uint32_t channel, uint32_t character);
void ConsoleClearEx(uint32_t channel);
void ConsoleClearCurrentLineEx(uint32_t channel);
void ConsoleMoveXYEx(uint32_t channel, uint32_t column, uint32_t row);
void ConsoleEnableCursorEx(uint32_t channel, uint32_t flag);
void ConsoleEnableDisplayerEx(uint32_t channel, uint32_t flag);
// 1 with the record filled for channels 3 and 4 (the latter only with the serial console on);
// 0 with the record untouched otherwise, and for a null record.
int ConsoleGetCapabilities(uint32_t channel, uint32_t* record);
// Channel 5: codes 2-6 (display on, off, clear, line 1, line 2) answer 1. Channel 6: codes 0 and 1
// (backlight on, off) answer 1. Anything else 0. The five further arguments are not read.
int ConsoleIOCtl(uint32_t channel, uint32_t code, uint32_t a1, uint32_t a2, void* a3, uint32_t a4,
                 void* a5);
}

// The keypad channel's reads, as on a model without a panel: never pressed, no key.
int KeypadPressed();
uint16_t KeypadRead();
