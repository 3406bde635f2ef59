// Shared by the fuzz targets: a stable hash of the input, for choices that must repeat when libFuzzer
// replays the same bytes.
#pragma once
#include <stddef.h>
#include <stdint.h>

inline uint32_t FuzzHash(const uint8_t* data, size_t size) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}
