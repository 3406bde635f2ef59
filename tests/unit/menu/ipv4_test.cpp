// The boot menu's address parsing, netmask check and formatter, on the host.
#include <gtest/gtest.h>
#include <string>
#include "menu.h"

namespace {

struct Address {
  const char* text;
  bool ok;
  uint8_t bytes[4];
  const char* rest;  // where parsing stopped
};

// Blanks and tabs may stand before a number but not before a dot, so " 0" passes and "192 ."
// fails. Text after the fourth number is no error; the caller finds it through the end pointer.
TEST(MenuIpv4, ParsesFourNumbersBelow256) {
  const Address cases[] = {
      {"192.168.1.1", true, {192, 168, 1, 1}, ""},
      {" \t10. 0.\t0.7", true, {10, 0, 0, 7}, ""},
      {"1.2.3.4xyz", true, {1, 2, 3, 4}, "xyz"},
      {"1.2.3.4 5", true, {1, 2, 3, 4}, " 5"},
      {"0.0.0.0", true, {0, 0, 0, 0}, ""},
      {"255.255.255.255", true, {255, 255, 255, 255}, ""},
      {"192.168.1.256", false, {}, nullptr},
      {"192.168.1", false, {}, nullptr},
      {"192.168..1", false, {}, nullptr},
      {"192 .168.1.1", false, {}, nullptr},
      {"", false, {}, nullptr},
      {"a.b.c.d", false, {}, nullptr},
      {"99999999999.1.1.1", false, {}, nullptr},
  };
  for (const Address& c : cases) {
    uint8_t got[4] = {};
    const char* end = nullptr;
    EXPECT_EQ(ParseIpv4(c.text, got, &end), c.ok) << c.text;
    // The bytes and the end pointer are compared only after success; their contents after a
    // failure are left open.
    if (c.ok) {
      EXPECT_EQ(0, memcmp(got, c.bytes, 4)) << c.text;
      EXPECT_STREQ(end, c.rest) << c.text;
    }
  }
}

struct Mask {
  uint8_t bytes[4];
  uint32_t prefix;
  bool valid;
};

TEST(MenuIpv4, MaskPrefixNeedsContiguousOnes) {
  const Mask cases[] = {
      {{255, 255, 255, 0}, 24, true},  {{0, 0, 0, 0}, 0, true},        {{255, 255, 255, 255}, 32, true},
      {{128, 0, 0, 0}, 1, true},       {{255, 255, 240, 0}, 20, true}, {{255, 0, 255, 0}, 24, false},
      {{255, 255, 0, 255}, 32, false}, {{0, 0, 0, 1}, 32, false},      {{127, 0, 0, 0}, 8, false},
  };
  for (const Mask& c : cases) {
    // Starts as the opposite of the expected answer, so a function that leaves the flag unwritten
    // fails.
    bool valid = !c.valid;
    EXPECT_EQ(MaskPrefixLength(c.bytes, &valid), c.prefix) << int(c.bytes[0]) << "." << int(c.bytes[2]);
    EXPECT_EQ(valid, c.valid) << int(c.bytes[0]) << "." << int(c.bytes[1]) << "." << int(c.bytes[2]) << "."
                              << int(c.bytes[3]);
  }
}

TEST(MenuFormat, ConversionsAndTheBufferEnd) {
  char out[64];
  uint8_t a[4] = {192, 168, 1, 0};
  Ipv4ToText(a, out, sizeof(out));
  EXPECT_STREQ(out, "192.168.1.0");
  MenuFormatTo(out, sizeof(out), "%s/%u|%d|%c|%x|%5u|%-4s|%03d|%%", "net", 24u, -17, 'z', 0xbeefu, 42u, "ab", 7);
  EXPECT_STREQ(out, "net/24|-17|z|beef|   42|ab  |007|%");
  MenuFormatTo(out, sizeof(out), "%s\\%s", "dir", "core.cfg");
  EXPECT_STREQ(out, "dir\\core.cfg");
  // Cut at the buffer, always terminated, never past it.
  char small[8];
  // The fill shows writes beyond the given size. With size 6, five characters and the terminator
  // take indices 0 to 5, so index 6 must still hold 'X'.
  memset(small, 'X', sizeof(small));
  // The result counts the characters stored, not the ten that the full text would need.
  EXPECT_EQ(MenuFormatTo(small, 6, "%s", "abcdefghij"), 5u);
  EXPECT_STREQ(small, "abcde");
  EXPECT_EQ(small[6], 'X');
  // Four bytes hold three characters and the terminator, so the address is cut after its first
  // number.
  Ipv4ToText(a, small, 4);
  EXPECT_STREQ(small, "192");
  std::string big(2000, 'q');
  char buffer[1024];
  EXPECT_EQ(MenuFormatTo(buffer, sizeof(buffer), "%s", big.c_str()), 1023u);
}

}  // namespace
