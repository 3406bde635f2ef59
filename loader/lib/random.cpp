// The loader's one pseudo-random generator (password salts, volume serial numbers).
#include "loader/lib/lib.h"

namespace {
uint32_t g_state = 1;
}

void RandomSeed(uint32_t seed) { g_state = seed; }

uint32_t RandomNext() {
  g_state = g_state * 214013u + 2531011u;
  return (g_state >> 16) & 0x7FFFu;
}
