// The keyboard behind the 8042 model: refusals of command bytes (resend, error, silence) for the
// loader's LED protocol, and typing as scan code set 1 make and break codes on a US layout.
#include "loader/platform/sim/sim_internal.h"
#include "loader/platform/sim/sim_io.h"

namespace {
uint8_t g_refusal = 0;
uint32_t g_refusals_left = 0;

constexpr uint8_t kLeftShift = 0x2A;

// Make codes of the character keys, row by row, unshifted and shifted.
struct Row { uint8_t first_make; const char* normal; const char* shifted; };
const Row kRows[] = {
    {0x02, "1234567890-=", "!@#$%^&*()_+"},
    {0x10, "qwertyuiop[]", "QWERTYUIOP{}"},
    {0x1E, "asdfghjkl;'`", "ASDFGHJKL:\"~"},
    {0x2B, "\\zxcvbnm,./", "|ZXCVBNM<>?"},
    {0x39, " ", " "},
};
struct Special { char c; uint8_t make; };
const Special kSpecials[] = {{'\r', 0x1C}, {'\b', 0x0E}, {'\t', 0x0F}, {'\x1b', 0x01}};

// The make code of a character and whether it needs Shift; false when the layout has no key for it.
bool Lookup(char c, uint8_t* make, bool* shift) {
  for (const Special& s : kSpecials) {
    if (s.c == c) {
      *make = s.make;
      *shift = false;
      return true;
    }
  }
  for (const Row& r : kRows) {
    for (int i = 0; r.normal[i]; ++i) {
      if (r.normal[i] == c || r.shifted[i] == c) {
        *make = static_cast<uint8_t>(r.first_make + i);
        *shift = r.normal[i] != c;
        return true;
      }
    }
  }
  return false;
}

void Press(uint8_t make, bool extended, bool release) {
  if (extended) SimKeyboardInput(0xE0);
  SimKeyboardInput(release ? static_cast<uint8_t>(make | 0x80) : make);
}
}  // namespace

bool SimKeyboardRefuses(uint8_t, uint8_t* reply) {
  if (!g_refusals_left) return false;
  --g_refusals_left;
  *reply = g_refusal;
  return true;
}

void SimKeyboardResetDevice() {
  g_refusal = 0;
  g_refusals_left = 0;
}

void SimKeyboardRefuseNext(uint8_t reply, uint32_t count) {
  SIM_SECTION;
  g_refusal = reply;
  g_refusals_left = count;
}

void SimKeyboardTap(uint16_t key) {
  bool extended = (key >> 8) == 0xE0;
  Press(static_cast<uint8_t>(key), extended, false);
  Press(static_cast<uint8_t>(key), extended, true);
}

void SimKeyboardType(const std::string& text) {
  for (char c : text) {
    uint8_t make;
    bool shift;
    if (!Lookup(c, &make, &shift)) continue;
    if (shift) Press(kLeftShift, false, false);
    Press(make, false, false);
    Press(make, false, true);
    if (shift) Press(kLeftShift, false, true);
  }
}
