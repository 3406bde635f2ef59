// Shared by the unit tests and the benchmarks: reproducible file contents, a linear congruential
// sequence from seed.
#pragma once
#include <stdint.h>
#include <vector>

inline std::vector<uint8_t> Pattern(uint32_t length, uint32_t seed) {
  std::vector<uint8_t> data(length);
  uint32_t x = seed * 2654435761u + 1;
  for (uint32_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    data[i] = static_cast<uint8_t>(x >> 16);
  }
  return data;
}
