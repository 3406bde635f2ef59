// VGA colour text: the CRT controller registers, the text-mode state the BIOS keeps (rows, cursor,
// BIOS data area), and the screen text for tests and the harness.
#include <string.h>
#include "loader/platform/sim/sim_internal.h"

namespace {
constexpr uint32_t kText = 0xB8000;
constexpr uint32_t kTextBytes = 0x8000;
constexpr uint16_t kBlank = 0x0720;
constexpr uint8_t kColumns = 80;
constexpr uint8_t kCrtCount = 0x19;
// Mode 3 as a VGA BIOS programs it (cursor lines 13-14 of a 16-line character, at offset 0).
constexpr uint8_t kCrtMode3[kCrtCount] = {0x5F, 0x4F, 0x50, 0x82, 0x55, 0x81, 0xBF, 0x1F, 0x00,
                                          0x4F, 0x0D, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x9C, 0x8E,
                                          0x8F, 0x28, 0x1F, 0x96, 0xB9, 0xA3, 0xFF};

uint8_t g_crt[kCrtCount];
uint8_t g_crt_index = 0;
uint16_t g_rows = 25;
bool g_retrace = false;

uint16_t* TextCells() { return static_cast<uint16_t*>(PhysPtr(kText)); }

void CursorRegisters(uint8_t row, uint8_t column) {
  uint16_t pos = static_cast<uint16_t>(row * kColumns + column);
  g_crt[0x0E] = static_cast<uint8_t>(pos >> 8);
  g_crt[0x0F] = static_cast<uint8_t>(pos);
}

void ScrollUp(uint16_t* page) {
  memmove(page, page + kColumns, (g_rows - 1u) * kColumns * 2);
  for (uint32_t c = 0; c < kColumns; ++c) page[(g_rows - 1u) * kColumns + c] = kBlank;
}
}  // namespace

namespace sim {
void VgaReset() {
  memcpy(g_crt, kCrtMode3, sizeof(g_crt));
  g_crt_index = 0;
  g_rows = 25;
}

uint8_t VgaRead(uint16_t port) {
  if (port == 0x3D4) return g_crt_index;
  if (port == 0x3D5) return g_crt_index < kCrtCount ? g_crt[g_crt_index] : 0xFF;
  g_retrace = !g_retrace;  // 0x3DA: display enable and vertical retrace come and go
  return g_retrace ? 0x09 : 0x00;
}

void VgaWrite(uint16_t port, uint8_t value) {
  if (port == 0x3D4) g_crt_index = value;
  else if (port == 0x3D5 && g_crt_index < kCrtCount) g_crt[g_crt_index] = value;
}

void VgaSetMode(uint8_t mode) {
  memcpy(g_crt, kCrtMode3, sizeof(g_crt));
  g_rows = 25;
  if (!(mode & 0x80)) {  // bit 7 keeps video memory
    uint16_t* cells = TextCells();
    for (uint32_t i = 0; i < kTextBytes / 2; ++i) cells[i] = kBlank;
  }
  PhysWrite8(0x449, mode & 0x7F);
  Poke16(0x44A, kColumns);
  Poke16(0x44C, 0x1000);  // page size
  Poke16(0x44E, 0);       // page start
  for (uint32_t a = 0x450; a < 0x460; a += 2) Poke16(a, 0);
  Poke16(0x460, 0x0607);  // cursor shape, CGA lines
  PhysWrite8(0x462, 0);
  Poke16(0x463, 0x3D4);
  PhysWrite8(0x465, 0x29);
  PhysWrite8(0x466, 0x30);
  PhysWrite8(0x484, 24);
  Poke16(0x485, 16);
  PhysWrite8(0x487, 0x60);
  PhysWrite8(0x488, 0xF9);
  PhysWrite8(0x489, 0x51);
  PhysWrite8(0x48A, 0x08);
}

void VgaSetFontRows(uint16_t rows) {
  g_rows = rows;
  uint8_t height = static_cast<uint8_t>(400 / rows);
  g_crt[0x09] = static_cast<uint8_t>((g_crt[0x09] & 0xE0) | (height - 1));
  g_crt[0x0A] = static_cast<uint8_t>(height - (height > 8 ? 3 : 2));
  g_crt[0x0B] = static_cast<uint8_t>(g_crt[0x0A] + 1);
  PhysWrite8(0x484, static_cast<uint8_t>(rows - 1));
  Poke16(0x485, height);
  Poke16(0x44C, static_cast<uint16_t>((rows * kColumns * 2 + 0xFFF) & ~0xFFF));
}

void VgaSetCursorShape(uint8_t start, uint8_t end) {
  Poke16(0x460, static_cast<uint16_t>((start << 8) | end));
  g_crt[0x0A] = start;
  g_crt[0x0B] = end;
}

void VgaSetCursor(uint8_t page, uint8_t row, uint8_t column) {
  page &= 7;
  Poke16(0x450 + page * 2u, static_cast<uint16_t>((row << 8) | column));
  if (page == Peek8(0x462)) CursorRegisters(row, column);
}

void VgaTeletype(uint8_t ch) {
  uint8_t page = Peek8(0x462) & 7;
  uint16_t* cells = TextCells() + page * (Peek16(0x44C) / 2u);
  uint16_t pos = Peek16(0x450 + page * 2u);
  uint8_t column = static_cast<uint8_t>(pos), row = static_cast<uint8_t>(pos >> 8);
  switch (ch) {
    case '\r': column = 0; break;
    case '\n': ++row; break;
    case '\b': if (column) --column; break;
    case '\a': break;
    default: {
      uint16_t& cell = cells[row * kColumns + column];
      cell = static_cast<uint16_t>((cell & 0xFF00) | ch);  // teletype keeps the attribute
      if (++column == kColumns) {
        column = 0;
        ++row;
      }
    }
  }
  if (row >= g_rows) {
    ScrollUp(cells);
    row = static_cast<uint8_t>(g_rows - 1);
  }
  VgaSetCursor(page, row, column);
}

uint32_t VgaTextHash() {
  const uint8_t* p = static_cast<const uint8_t*>(PhysPtr(kText));
  uint32_t h = 2166136261u;  // FNV-1a
  for (uint32_t i = 0; i < g_rows * kColumns * 2u; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}
}  // namespace sim

uint8_t SimCrtRegister(uint8_t index) { return index < kCrtCount ? g_crt[index] : 0xFF; }
uint16_t SimVgaRows() { return g_rows; }

size_t SimScreenTextTo(char* buffer, size_t size) {
  if (!size) return 0;
  const volatile uint16_t* cells = TextCells();
  size_t n = 0;
  for (uint16_t row = 0; row < g_rows; ++row) {
    char line[kColumns];
    size_t length = 0;
    for (uint8_t c = 0; c < kColumns; ++c) {
      uint8_t ch = static_cast<uint8_t>(cells[row * kColumns + c]);
      line[c] = static_cast<char>(ch < 0x20 ? ' ' : ch);
      if (line[c] != ' ') length = c + 1u;
    }
    if (row && n + 1 < size) buffer[n++] = '\n';
    for (size_t i = 0; i < length && n + 1 < size; ++i) buffer[n++] = line[i];
  }
  buffer[n] = 0;
  return n;
}

std::string SimScreenText() {
  char text[kColumns * 50 + 50];
  size_t n = SimScreenTextTo(text, sizeof(text));
  return std::string(text, n);
}
