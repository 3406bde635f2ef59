// Physical memory of the simulated PC and the state the BIOS leaves in low memory.
#include <string.h>
#include "tests/unit/sim/sim_fixture.h"

namespace {
using Memory = SimTest;

template <typename T>
T Read(uint32_t addr) {
  T v;
  PhysRead(addr, &v, sizeof(v));
  return v;
}

TEST_F(Memory, AccessesAcrossTheShadowBoundary) {
  uint8_t pattern[32];
  for (int i = 0; i < 32; ++i) pattern[i] = static_cast<uint8_t>(0xA0 + i);
  PhysWrite(0xFFF0, pattern, sizeof(pattern));
  uint8_t back[32] = {};
  PhysRead(0xFFF0, back, sizeof(back));
  EXPECT_EQ(memcmp(back, pattern, sizeof(back)), 0);
  // From 0x10000 on, an address is a plain pointer.
  EXPECT_EQ(memcmp(PhysPtr(0x10000), pattern + 16, 16), 0);
  static_cast<uint8_t*>(PhysPtr(0x10004))[0] = 0x5A;
  EXPECT_EQ(Read<uint8_t>(0x10004), 0x5A);
  PhysWrite8(0xFFFF, 0x77);
  PhysWrite8(0x10000, 0x78);
  EXPECT_EQ(Read<uint16_t>(0xFFFF), 0x7877);
}

TEST_F(Memory, EverythingUpToTheTopIsUsable) {
  EXPECT_EQ(SimMemoryTop(), 0x08000000u);
  for (uint32_t a : {0x10000u, 0x9FFFCu, 0xB8000u, 0x100000u, 0x07FFFFFCu}) {
    uint32_t v = a ^ 0xDEADBEEF;
    PhysWrite(a, &v, 4);
    EXPECT_EQ(Read<uint32_t>(a), v) << std::hex << a;
    EXPECT_EQ(*static_cast<volatile uint32_t*>(PhysPtr(a)), v);
  }
}

TEST_F(Memory, ReinitialisingClearsMemoryAndKeepsTheMapping) {
  PhysWrite8(0x500, 0x11);
  PhysWrite8(0x200000, 0x22);
  PhysWrite8(0x07FFFFFF, 0x33);
  SimInit(0x04000000);
  EXPECT_EQ(SimMemoryTop(), 0x04000000u);
  EXPECT_EQ(Read<uint8_t>(0x500), 0);
  EXPECT_EQ(Read<uint8_t>(0x200000), 0);
  EXPECT_EQ(Read<uint8_t>(0x07FFFFFF), 0);  // still mapped beyond the new top
  SimInit();
  EXPECT_EQ(SimMemoryTop(), 0x08000000u);
}

TEST_F(Memory, LowMemoryAfterPost) {
  struct Case { uint32_t addr; uint16_t value; } words[] = {
      {0x400, 0x3F8}, {0x402, 0x2F8}, {0x408, 0x378}, {0x40E, 0x9FC0}, {0x410, 0x4427}, {0x413, 639},
      {0x41A, 0x1E},  {0x41C, 0x1E},  {0x44A, 80},    {0x463, 0x3D4}};
  for (const Case& c : words) EXPECT_EQ(Read<uint16_t>(c.addr), c.value) << std::hex << c.addr;
  EXPECT_EQ(Read<uint8_t>(0x449), 3);
  EXPECT_EQ(Read<uint8_t>(0x484), 24);
  // Noon on the RTC: 43200 s of 18.2 ticks.
  EXPECT_EQ(Read<uint32_t>(0x46C), 43200ull * 1193182 / 65536);
  // Vectors lead into the BIOS segment, except the user vectors 60h-67h.
  for (uint32_t v = 0; v < 256; ++v) {
    uint32_t far = Read<uint32_t>(v * 4);
    if (v >= 0x60 && v <= 0x67) {
      EXPECT_EQ(far, 0u) << v;
    } else {
      EXPECT_EQ(far >> 16, 0xF000u) << v;
    }
  }
  EXPECT_EQ(Read<uint16_t>(0xB8000), 0x0720);
  EXPECT_EQ(Read<uint16_t>(0xBFFFE), 0x0720);
  EXPECT_EQ(SimScreenText(), std::string(24, '\n'));
}

TEST_F(Memory, ScreenTextTrimsRowsAndBlanksControlBytes) {
  uint16_t* video = static_cast<uint16_t*>(PhysPtr(0xB8000));
  const char* row = "A\nB";
  for (int i = 0; i < 3; ++i) video[80 + i] = static_cast<uint16_t>(0x1700 | static_cast<uint8_t>(row[i]));
  video[79] = 0x07B3;  // box drawing stays the byte it is
  std::string text = SimScreenText();
  EXPECT_EQ(text.substr(0, 85), std::string(79, ' ') + "\xB3\nA B\n");
  char small[8];
  EXPECT_EQ(SimScreenTextTo(small, sizeof(small)), 7u);
  EXPECT_EQ(std::string(small), std::string(7, ' '));
}
}  // namespace
