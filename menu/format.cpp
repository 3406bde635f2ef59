// A small formatter for the menus' output (the loader exports none).
#include "menu.h"

namespace {
// Expands a small set of printf conversions (s, c, d, u, x and %%) into a buffer of fixed size.
// MenuFormat walks the format, Digits turns numbers into characters, Field pads them, and
// everything goes through Put, which drops what does not fit. The result is therefore cut but
// still terminated.
struct Out {
  char* at;
  char* end;  // the last byte, kept for the terminator
  void Put(char c) {
    if (at < end) *at++ = c;
  }
};

// Left-aligned fields are filled with blanks whatever pad says, since zeros after a number would
// change its value.
void Field(Out& out, const char* text, uint32_t length, uint32_t width, bool left, char pad) {
  if (!left)
    for (uint32_t i = length; i < width; ++i) out.Put(pad);
  for (uint32_t i = 0; i < length; ++i) out.Put(text[i]);
  if (left)
    for (uint32_t i = length; i < width; ++i) out.Put(' ');
}

// Digits come out lowest first and are then turned round. The loop runs at least once, so 0 gives
// "0"; the buffer gets no terminator.
uint32_t Digits(char* buffer, uint32_t value, uint32_t base) {
  char reversed[12];
  uint32_t n = 0;
  do {
    uint32_t d = value % base;
    reversed[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + d - 10);
    value /= base;
  } while (value);
  for (uint32_t i = 0; i < n; ++i) buffer[i] = reversed[n - 1 - i];
  return n;
}
}  // namespace

uint32_t MenuFormat(char* buffer, uint32_t size, const char* format, __builtin_va_list args) {
  if (!size) return 0;
  Out out{buffer, buffer + size - 1};
  for (const char* p = format; *p; ++p) {
    if (*p != '%') {
      out.Put(*p);
      continue;
    }
    ++p;
    bool left = false;
    char pad = ' ';
    for (; *p == '-' || *p == '0'; ++p) {
      if (*p == '-') left = true;
      else pad = '0';
    }
    uint32_t width = 0;
    for (; *p >= '0' && *p <= '9'; ++p) width = width * 10 + static_cast<uint32_t>(*p - '0');
    char number[13];
    switch (*p) {
      case 's': {
        const char* s = __builtin_va_arg(args, const char*);
        if (!s) s = "(null)";
        Field(out, s, TextLength(s), width, left, ' ');
        break;
      }
      case 'c': {
        char c = static_cast<char>(__builtin_va_arg(args, int));
        Field(out, &c, 1, width, left, ' ');
        break;
      }
      case 'd': {
        int32_t v = __builtin_va_arg(args, int32_t);
        uint32_t n = 0;
        if (v < 0) number[n++] = '-';
        // Negating as unsigned also works for -2147483648, whose magnitude does not fit an
        // int32_t.
        n += Digits(number + n, v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v), 10);
        Field(out, number, n, width, left, pad);
        break;
      }
      case 'u':
      case 'x': {
        uint32_t v = __builtin_va_arg(args, uint32_t);
        Field(out, number, Digits(number, v, *p == 'u' ? 10 : 16), width, left, pad);
        break;
      }
      case '%': out.Put('%'); break;
      // Stepping back lets the loop's own increment land on the terminator instead of beyond it.
      case 0: --p; break;  // a lone '%' at the end
      default: out.Put('%'); out.Put(*p); break;
    }
  }
  *out.at = 0;
  // Counts the characters stored, not those a larger buffer would have taken.
  return static_cast<uint32_t>(out.at - buffer);
}

uint32_t MenuFormatTo(char* buffer, uint32_t size, const char* format, ...) {
  __builtin_va_list args;
  __builtin_va_start(args, format);
  uint32_t n = MenuFormat(buffer, size, format, args);
  __builtin_va_end(args);
  return n;
}

// Output beyond 1023 characters is cut.
void MenuPrint(const char* format, ...) {
  char text[1024];
  __builtin_va_list args;
  __builtin_va_start(args, format);
  MenuFormat(text, sizeof(text), format, args);
  __builtin_va_end(args);
  ConsoleTextOut(text);
}
