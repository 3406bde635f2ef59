// IPv4 addresses as the operator types them, and netmasks as prefix lengths.
#include "menu.h"

namespace {
// Converts dotted IPv4 text to four bytes and back, and turns a netmask into a prefix length.
// Blanks may precede a number but not a dot, and parsing stops after the fourth number, leaving
// the rest to the caller.
const char* SkipBlanks(const char* p) {
  while (*p == ' ' || *p == '\t') ++p;
  return p;
}
}  // namespace

bool ParseIpv4(const char* text, uint8_t address[4], const char** end) {
  const char* p = SkipBlanks(text);
  for (int i = 0; i < 4; ++i) {
    if (i) {
      if (*p != '.') return false;
      ++p;
    }
    p = SkipBlanks(p);
    if (*p < '0' || *p > '9') return false;
    uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      value = value * 10 + static_cast<uint32_t>(*p - '0');
      if (value > 255) return false;
    }
    address[i] = static_cast<uint8_t>(value);
  }
  if (end) *end = p;
  return true;
}

uint32_t MaskPrefixLength(const uint8_t mask[4], bool* valid) {
  uint32_t m = (uint32_t{mask[0]} << 24) | (uint32_t{mask[1]} << 16) | (uint32_t{mask[2]} << 8) | mask[3];
  uint32_t zeros = 0;
  while (zeros < 32 && !(m & (1u << zeros))) ++zeros;
  uint32_t ones = zeros == 32 ? 0 : m >> zeros;  // what lies above the zero bits
  *valid = zeros == 32 || ones == (0xFFFFFFFFu >> zeros);
  return 32 - zeros;
}

void Ipv4ToText(const uint8_t address[4], char* buffer, uint32_t size) {
  MenuFormatTo(buffer, size, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
}
