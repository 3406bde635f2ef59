// Displayers: the console functions with a channel number. Output goes to the local screen, the
// serial console, or both; the capability query and the panel controls answer per channel.
#pragma once
#include <stdint.h>
#include "sdk/haldrune/console.h"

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
