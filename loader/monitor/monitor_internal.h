// Inside the status monitor: the glyph sets, the module's command encoder, the reply wait.
#pragma once
#include <stdint.h>

// Display size in pixels; coordinates start at the top left.
#define MONITOR_WIDTH 122u
#define MONITOR_HEIGHT 32u

// A glyph set: count pictures of width x height, row by row, '#' for a pixel that is on.
struct GlyphSet {
  uint8_t width, height, count;
  const char* pixels;
};
extern const GlyphSet kSmallDigits;  // 0-9, then the three below
extern const GlyphSet kSpeedGlyphs;  // a bar, and two narrow zeros
extern const GlyphSet kLetters;      // L O A D R P S
extern const GlyphSet kSlash;
extern const GlyphSet kBigDigits;    // 0-9, then a percent sign
enum : uint8_t { SMALL_DASH = 10, SMALL_G = 11, SMALL_ONE_BAR = 12 };
enum : uint8_t { SPEED_BAR = 0, SPEED_ZEROS = 1 };
enum : uint8_t { LETTER_L, LETTER_O, LETTER_A, LETTER_D, LETTER_R, LETTER_P, LETTER_S };
enum : uint8_t { BIG_PERCENT = 10 };
bool GlyphPixelOn(const GlyphSet& set, uint8_t index, uint8_t column, uint8_t row);

// Commands of the module, each starting with 0xFE; nothing is sent while no monitor port is open.
enum : uint8_t { SM_COLOUR_OFF = 0x00, SM_COLOUR_ON = 0xFF };
void SmSend(uint8_t byte);
void SmClear();
void SmPixel(uint8_t x, uint8_t y);
// Not sent unless both ends lie on the display.
void SmLine(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2);
void SmColour(uint8_t colour);
void SmRectangle(uint8_t colour, uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2);
void SmShowImage(uint8_t number, uint8_t x, uint8_t y);
// Clears the glyph's box (one pixel wider and taller than the glyph), then sets its lit pixels.
void SmDrawGlyph(uint8_t x, uint8_t y, const GlyphSet& set, uint8_t index);

// The dashboard's state back to power-on (interface count 8, caches empty).
void DashboardReset();
// How long the upload waits for each reply of the module, in timer ticks.
#define MONITOR_REPLY_TICKS 100u
