// The keypad, read as levels on the parallel port's status register. The models 9-11 give each
// button a status bit of its own; the others encode the button in a pattern of the whole register.
#include "loader/console/input.h"
#include "loader/console/panel.h"
#include "loader/console/panel_internal.h"
#include "loader/platform/platform.h"

namespace {
constexpr uint8_t kInvert = 0x78;  // the status lines that read inverted

struct Pattern {
  uint8_t value;
  uint16_t key;
};
const Pattern kSet1[] = {{0x97, KEY_LEFT}, {0x9F, KEY_RIGHT}, {0xB7, KEY_UP}, {0xBF, KEY_DOWN}};
const Pattern kSet2[] = {{0x97, KEY_DOWN}, {0x9F, KEY_RIGHT}, {0xB7, KEY_UP}, {0xBF, KEY_LEFT}};
const Pattern kSet3[] = {{0x96, KEY_DOWN}, {0x9E, KEY_LEFT}, {0xB6, KEY_UP}, {0xBE, KEY_RIGHT}};

uint16_t FromPatterns(const Pattern (&set)[4], uint8_t v) {
  for (const Pattern& p : set)
    if (p.value == v) return p.key;
  return KEY_NONE;
}

uint16_t FromStatusBits(uint8_t v) {
  switch (v & 0xF0) {
    case 0x10: return KEY_RIGHT;
    case 0x20: return KEY_LEFT;
    case 0x40: return KEY_UP;
    case 0x80: return KEY_DOWN;
    default: return KEY_NONE;
  }
}

uint8_t Lines() { return static_cast<uint8_t>(PortRead8(LPT_STATUS) ^ kInvert); }
}  // namespace

uint16_t KeypadRead() {
  switch (CurrentPanel().keypad) {
    case KeypadKind::kNone: return KEY_NONE;
    case KeypadKind::kStatusBits: return FromStatusBits(Lines());
    case KeypadKind::kPatterns1: return FromPatterns(kSet1, Lines());
    case KeypadKind::kPatterns2: return FromPatterns(kSet2, Lines());
    case KeypadKind::kPatterns3: return FromPatterns(kSet3, Lines());
  }
  return KEY_NONE;
}

int KeypadPressed() {
  const KeypadKind kind = CurrentPanel().keypad;
  if (kind == KeypadKind::kNone) return 0;
  if (kind == KeypadKind::kStatusBits) return (Lines() & 0xF0) ? 1 : 0;
  return KeypadRead() != KEY_NONE ? 1 : 0;
}
