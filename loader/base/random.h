// The loader's one pseudo-random generator (volume serial numbers, password salts).
#pragma once
#include <stdint.h>

void RandomSeed(uint32_t seed);
// The next value, 0 to 0x7FFF.
uint32_t RandomNext();
