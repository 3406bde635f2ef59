/*
 * Encodes palette-indexed pixels as a PNG held in a string. EncodePng lays down the signature and
 * then the header, palette, image data and end chunks in that order, with Chunk adding length and
 * checksum to each. Image rows pass through Stored, so the output is slightly larger than the raw
 * pixels. The caller must supply width * height indexes that all lie within the palette.
 */
#include "tools/monitor-view/png.h"

namespace {
uint32_t Crc32(const std::string& bytes, size_t from) {
  static uint32_t table[256];
  // Entry 1 is nonzero once the table is built, so it marks a filled table; entry 0 is zero even
  // then.
  if (!table[1]) {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[n] = c;
    }
  }
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = from; i < bytes.size(); ++i) c = table[(c ^ static_cast<uint8_t>(bytes[i])) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint32_t Adler32(const std::string& bytes) {
  uint32_t a = 1, b = 0;
  for (unsigned char c : bytes) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return b << 16 | a;
}

void Put32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}

void Chunk(std::string& out, const char* type, const std::string& data) {
  Put32(out, static_cast<uint32_t>(data.size()));
  // Taken after the length is written, because the CRC covers the type and the data but not the
  // length.
  const size_t start = out.size();
  out += type;
  out += data;
  Put32(out, Crc32(out, start));
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::string Stored(const std::string& raw) {
  std::string z = "\x78\x01";
  size_t at = 0;
  // 70000 bytes become a block of 65535 and a final one of 4465. Testing at the end gives empty
  // input its one final block.
  do {
    const size_t n = raw.size() - at < 65535 ? raw.size() - at : 65535;
    const bool last = at + n == raw.size();
    z += static_cast<char>(last ? 1 : 0);
    z += static_cast<char>(n & 0xFF);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xFF);
    z += static_cast<char>((~n >> 8) & 0xFF);
    z.append(raw, at, n);
    at += n;
  } while (at < raw.size());
  Put32(z, Adler32(raw));
  return z;
}
}  // namespace

std::string EncodePng(uint32_t width, uint32_t height, const std::vector<uint8_t>& pixels,
                      const std::vector<PngColour>& palette) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string header;
  Put32(header, width);
  Put32(header, height);
  // The explicit length keeps the zero bytes, at which a plain literal would end.
  header += std::string("\x08\x03\x00\x00\x00", 5);  // 8 bits, palette, deflate, no filter, no interlace
  Chunk(out, "IHDR", header);
  std::string colours;
  for (const PngColour& c : palette) {
    colours += static_cast<char>(c.r);
    colours += static_cast<char>(c.g);
    colours += static_cast<char>(c.b);
  }
  Chunk(out, "PLTE", colours);
  std::string raw;
  raw.reserve((width + 1) * height);
  for (uint32_t y = 0; y < height; ++y) {
    raw += '\0';  // filter type None
    raw.append(reinterpret_cast<const char*>(pixels.data()) + y * width, width);
  }
  Chunk(out, "IDAT", Stored(raw));
  Chunk(out, "IEND", "");
  return out;
}
