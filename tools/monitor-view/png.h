// A PNG writer without zlib: palette colour, 8 bits a pixel, deflate's stored blocks.
#pragma once
#include <stdint.h>
#include <string>
#include <vector>

struct PngColour {
  uint8_t r, g, b;
};

// pixels: width x height palette indexes, row by row. Returns the whole file.
std::string EncodePng(uint32_t width, uint32_t height, const std::vector<uint8_t>& pixels,
                      const std::vector<PngColour>& palette);
