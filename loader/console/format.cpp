// The one printf engine behind console printing, bounded buffers and the system message log.
#include "loader/console/console.h"

namespace {

const char kLowerDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
const char kUpperDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Field widths and precisions are clamped here, so that parsing never overflows.
constexpr int kFieldLimit = 100000000;

struct Output {
  void (*put)(Output* out, char c);
  char* buffer;
  int size;
  int count;  // characters produced, whether stored or not
};

void Emit(Output* out, char c) {
  out->put(out, c);
  ++out->count;
}

void Repeat(Output* out, char c, int n) {
  for (; n > 0; --n) Emit(out, c);
}

struct Conversion {
  bool left, plus, space, alternate, zero;
  int width;
  int precision;  // -1: none
  char length;    // 0, 'h' or 'l'
};

void EmitText(Output* out, const Conversion& conv, const char* text, int length) {
  int pad = conv.width - length;
  if (!conv.left) Repeat(out, ' ', pad);
  for (int i = 0; i < length; ++i) Emit(out, text[i]);
  if (conv.left) Repeat(out, ' ', pad);
}

void EmitNumber(Output* out, const Conversion& conv, uint32_t magnitude, bool negative, bool is_signed,
                unsigned base, const char* digits) {
  char text[32];
  int n = 0;
  bool zero_value = magnitude == 0;
  if (!(conv.precision == 0 && zero_value)) {
    do {
      text[n++] = digits[magnitude % base];
      magnitude /= base;
    } while (magnitude != 0);
  }
  int zeros = conv.precision > n ? conv.precision - n : 0;
  if (conv.alternate && base == 8 && zeros == 0 && (n == 0 || text[n - 1] != '0')) zeros = 1;

  char prefix[2];
  int prefix_length = 0;
  if (is_signed) {
    if (negative) {
      prefix[prefix_length++] = '-';
    } else if (conv.plus) {
      prefix[prefix_length++] = '+';
    } else if (conv.space) {
      prefix[prefix_length++] = ' ';
    }
  }
  if (conv.alternate && base == 16 && !zero_value) {
    prefix[prefix_length++] = '0';
    prefix[prefix_length++] = digits == kUpperDigits ? 'X' : 'x';
  }

  int length = prefix_length + zeros + n;
  if (conv.zero && !conv.left && conv.precision < 0 && conv.width > length) {
    zeros += conv.width - length;
    length = conv.width;
  }
  if (!conv.left) Repeat(out, ' ', conv.width - length);
  for (int i = 0; i < prefix_length; ++i) Emit(out, prefix[i]);
  Repeat(out, '0', zeros);
  while (n > 0) Emit(out, text[--n]);
  if (conv.left) Repeat(out, ' ', conv.width - length);
}

int ParseNumber(const char** cursor) {
  int value = 0;
  for (const char* s = *cursor; *s >= '0' && *s <= '9'; ++s, *cursor = s) {
    if (value < kFieldLimit) value = value * 10 + (*s - '0');
  }
  return value;
}

int Clamp(int value) { return value > kFieldLimit ? kFieldLimit : value; }

int FormatCore(Output* out, const char* format, va_list args) {
  for (const char* f = format; *f; ++f) {
    if (*f != '%') {
      Emit(out, *f);
      continue;
    }
    const char* directive = f++;
    Conversion conv = {false, false, false, false, false, 0, -1, 0};
    for (;; ++f) {
      if (*f == '-') conv.left = true;
      else if (*f == '+') conv.plus = true;
      else if (*f == ' ') conv.space = true;
      else if (*f == '#') conv.alternate = true;
      else if (*f == '0') conv.zero = true;
      else break;
    }
    if (*f == '*') {
      int width = va_arg(args, int);
      if (width < 0) {
        conv.left = true;
        width = width < -kFieldLimit ? kFieldLimit : -width;
      }
      conv.width = Clamp(width);
      ++f;
    } else {
      conv.width = ParseNumber(&f);
    }
    if (*f == '.') {
      ++f;
      if (*f == '*') {
        int precision = va_arg(args, int);
        conv.precision = precision < 0 ? -1 : Clamp(precision);
        ++f;
      } else {
        conv.precision = ParseNumber(&f);
      }
    }
    if (*f == 'h' || *f == 'l') conv.length = *f++;

    switch (*f) {
      case 'c': {
        char c = static_cast<char>(va_arg(args, int));
        EmitText(out, conv, &c, 1);
        break;
      }
      case 's': {
        const char* s = va_arg(args, const char*);
        if (s == nullptr) s = "(null)";
        int length = 0;
        while (s[length] && (conv.precision < 0 || length < conv.precision)) ++length;
        EmitText(out, conv, s, length);
        break;
      }
      case 'd':
      case 'i': {
        int32_t value = va_arg(args, int32_t);
        if (conv.length == 'h') value = static_cast<int16_t>(value);
        bool negative = value < 0;
        uint32_t magnitude = negative ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
        EmitNumber(out, conv, magnitude, negative, true, 10, kLowerDigits);
        break;
      }
      case 'u':
      case 'o':
      case 'x':
      case 'X': {
        uint32_t value = va_arg(args, uint32_t);
        if (conv.length == 'h') value = static_cast<uint16_t>(value);
        unsigned base = *f == 'u' ? 10 : (*f == 'o' ? 8 : 16);
        EmitNumber(out, conv, value, false, false, base, *f == 'X' ? kUpperDigits : kLowerDigits);
        break;
      }
      case 'p': {
        // Eight zero-padded digits unless a width is given; texts add their own "0x".
        uint32_t value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(args, void*)));
        if (conv.width == 0 && conv.precision < 0) {
          conv.width = 8;
          conv.zero = true;
        }
        EmitNumber(out, conv, value, false, false, 16, kLowerDigits);
        break;
      }
      case '%':
        Emit(out, '%');
        break;
      default:
        // Not a conversion: the directive is shown as written.
        for (const char* s = directive; s < f; ++s) Emit(out, *s);
        if (*f == 0) return out->count;
        Emit(out, *f);
        break;
    }
  }
  return out->count;
}

void PutToBuffer(Output* out, char c) {
  if (out->count < out->size - 1) out->buffer[out->count] = c;
}

void PutToConsole(Output*, char c) { ConsolePutChar(static_cast<uint8_t>(c)); }

}  // namespace

int FormatBufferV(char* buffer, int size, const char* format, va_list args) {
  if (format == nullptr) format = "";
  if (buffer == nullptr) size = 0;
  Output out = {PutToBuffer, buffer, size, 0};
  int count = FormatCore(&out, format, args);
  if (size > 0) buffer[count < size - 1 ? count : size - 1] = 0;
  return count;
}

int FormatBuffer(char* buffer, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int count = FormatBufferV(buffer, size, format, args);
  va_end(args);
  return count;
}

int AppendBufferV(char* buffer, int size, int* position, const char* format, va_list args) {
  if (buffer == nullptr || size <= 0) return 0;
  if (position == nullptr) {
    buffer[0] = 0;
    return 0;
  }
  int pos = *position;
  if (pos <= 0 || pos > 0x3FFFFFFF) pos = 0;
  if (pos < size - 1) {
    int produced = FormatBufferV(buffer + pos, size - pos, format, args);
    // A text reaching the last byte was cut or only just fits: both count as truncated.
    if (produced < 0x4000000 && pos + produced < size - 1) {
      *position = pos + produced;
      return 1;
    }
  }
  buffer[size - 1] = 0;
  *position = size - 1;
  return 0;
}

int AppendBuffer(char* buffer, int size, int* position, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int fitted = AppendBufferV(buffer, size, position, format, args);
  va_end(args);
  return fitted;
}

int ConsolePrintV(const char* format, va_list args) {
  if (format == nullptr) return 0;
  Output out = {PutToConsole, nullptr, 0, 0};
  return FormatCore(&out, format, args);
}

int ConsolePrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int count = ConsolePrintV(format, args);
  va_end(args);
  return count;
}
