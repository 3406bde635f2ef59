/* Small output helpers for modules (the loader exports no formatted output). */
#ifndef MODULES_COMMON_PRINT_H
#define MODULES_COMMON_PRINT_H
#include "haldrune.h"

static inline void PrintUnsigned(uint32_t value) {
  char text[11];
  char* p = text + sizeof(text) - 1;
  *p = 0;
  do {
    *--p = (char)('0' + value % 10);
    value /= 10;
  } while (value);
  ConsoleTextOut(p);
}

/* label, then the number, then a line end. */
static inline void PrintLine(const char* label, uint32_t value) {
  ConsoleTextOut(label);
  PrintUnsigned(value);
  ConsoleTextOut("\r\n");
}

static inline void PrintArguments(const char* who, const ModuleArgs* args) {
  ConsoleTextOut(who);
  PrintLine(": argc=", args->argc);
  for (uint32_t i = 0; i < args->argc; ++i) {
    ConsoleTextOut(who);
    ConsoleTextOut(": [");
    PrintUnsigned(i);
    ConsoleTextOut("] ");
    ConsoleTextOut(args->argv[i]);
    ConsoleTextOut("\r\n");
  }
}

static inline int Same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

static inline uint32_t ParseUnsigned(const char* text) {
  uint32_t value = 0;
  while (*text >= '0' && *text <= '9') value = value * 10 + (uint32_t)(*text++ - '0');
  return value;
}
#endif
