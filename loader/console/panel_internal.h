// What the front panel looks like on each hardware model, shared by the LCD and keypad drivers.
#pragma once
#include <stdint.h>

// Parallel port registers.
#define LPT_DATA 0x378
#define LPT_STATUS 0x379
#define LPT_CONTROL 0x37A

enum class LcdWiring : uint8_t { kNone, kFirst, kSecond };
enum class KeypadKind : uint8_t { kNone, kStatusBits, kPatterns1, kPatterns2, kPatterns3 };
enum class BacklightKind : uint8_t { kNone, kPort440, kSuperIo, kControlBit };

struct PanelModel {
  LcdWiring wiring;
  KeypadKind keypad;
  BacklightKind backlight;
};

// The panel of the model in the settings record (all kNone for a model without one).
PanelModel CurrentPanel();
