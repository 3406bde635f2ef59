// Text helpers of the menus.
#include "menu.h"

uint32_t TextLength(const char* text) {
  uint32_t n = 0;
  while (text[n]) ++n;
  return n;
}

void TextCopy(char* dst, const char* src, uint32_t size) {
  if (!size) return;
  uint32_t n = 0;
  for (; n + 1 < size && src[n]; ++n) dst[n] = src[n];
  dst[n] = 0;
}

bool TextEqual(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

static char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool TextEqualNoCase(const char* a, const char* b) {
  while (*a && Lower(*a) == Lower(*b)) ++a, ++b;
  return Lower(*a) == Lower(*b);
}

void ZeroBytes(void* block, uint32_t size) {
  volatile uint8_t* p = static_cast<uint8_t*>(block);  // volatile: no call to a memset we do not have
  while (size--) *p++ = 0;
}

void CopyBytes(void* dst, const void* src, uint32_t size) {
  volatile uint8_t* d = static_cast<uint8_t*>(dst);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  while (size--) *d++ = *s++;
}
