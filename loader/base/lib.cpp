/*
 * Small string helpers whose case folding touches only ASCII A to Z.
 */
#include "loader/base/lib.h"

void StrCopyBounded(char* dst, const char* src, size_t size) {
  if (size == 0) return;
  size_t i = 0;
  // Stops one short of size to leave room for the terminator: size 4 turns "abcdef" into "abc".
  for (; i + 1 < size && src[i]; ++i) dst[i] = src[i];
  dst[i] = 0;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

int StrCaseCompare(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(AsciiLower(*a));
    unsigned char y = static_cast<unsigned char>(AsciiLower(*b));
    if (x != y || x == 0) return x - y;
  }
}
