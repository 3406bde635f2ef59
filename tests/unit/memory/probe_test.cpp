// The BIOS memory probe against the simulator's fake BIOS.
#include <gtest/gtest.h>
#include <vector>
#include "loader/memory/memory.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/simtest.h"
#include "tests/unit/machine.h"

namespace {
class Probe : public ::testing::Test {
 protected:
  void SetUp() override {
    StartPlatform();
  }
  MemoryMap Run() {
    MemoryMap map;
    memset(&map, 0xCC, sizeof map);
    MemoryProbe(&map);
    return map;
  }
  std::vector<SimBiosCall> Int15Calls() {
    std::vector<SimBiosCall> out;
    for (const SimBiosCall& c : SimBiosCalls()) {
      if (c.intno == 0x15) out.push_back(c);
    }
    return out;
  }
};

TEST_F(Probe, E820KeepsTheFirstFiveUsableEntriesAboveOneMegabyte) {
  SimBios().e820_map = {
      {0x0, 0x9FC00, 1},           {0x9FC00, 0x400, 2},        {0xF0000, 0x10000, 2},
      {0x100000, 0xE00000, 1},     {0xF00000, 0x100000, 2},    {0x1000000, 0x3000000, 1},
      {0x4000000, 0x10000, 3},     {0x4010000, 0x0, 1},        {0x100100000ull, 0x1000000, 1},
      {0x4010000, 0x1000000, 1},   {0x5100000, 0x100000, 1},   {0x5300000, 0x100000, 1},
      {0x5500000, 0x100000, 1},
  };
  MemoryMap map = Run();
  EXPECT_EQ(map.kind, MEMORY_MAP_E820);
  ASSERT_EQ(map.count, 5u);
  // Below 1 MB, not type 1, empty, or above 4 GB: left out; the sixth usable one finds no room.
  const uint32_t bases[] = {0x100000, 0x1000000, 0x4010000, 0x5100000, 0x5300000};
  const uint32_t lengths[] = {0xE00000, 0x3000000, 0x1000000, 0x100000, 0x100000};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(map.entries[i].base_low, bases[i]) << i;
    EXPECT_EQ(map.entries[i].base_high, 0u) << i;
    EXPECT_EQ(map.entries[i].length_low, lengths[i]) << i;
    EXPECT_EQ(map.entries[i].type, 1u) << i;
  }
  std::vector<SimBiosCall> calls = Int15Calls();
  ASSERT_GE(calls.size(), 13u);
  EXPECT_LE(calls.size(), 14u);
  EXPECT_EQ(calls[0].eax, 0xE820u);
  EXPECT_EQ(calls[0].edx, 0x534D4150u);
  EXPECT_EQ(calls[0].ecx, 20u);
  EXPECT_EQ(calls[0].ebx, 0u);
  for (size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].eax, 0xE820u) << i;  // no fallback asked
    EXPECT_NE(calls[i].ebx, 0u) << i;        // the continuation the BIOS returned
    EXPECT_EQ(calls[i].ecx, 20u) << i;
  }
}

TEST_F(Probe, E820WithoutUsableMemoryAboveOneMegabyteFallsBackToE801) {
  SimBios().e820_map = {{0x0, 0x9FC00, 1}, {0xF0000, 0x10000, 2}, {0x100000, 0x7F00000, 2}};
  SimBios().e801_ax = 0x3C00;
  SimBios().e801_bx = 0x0300;
  MemoryMap map = Run();
  EXPECT_EQ(map.kind, MEMORY_MAP_SIZE_ONLY);
  ASSERT_EQ(map.count, 1u);
  EXPECT_EQ(map.entries[0].base_low, 0u);
  EXPECT_EQ(map.entries[0].length_low, (0x3C00u + 64 * 0x300) * 1024);
  std::vector<SimBiosCall> calls = Int15Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().eax & 0xFFFF, 0xE801u);
}

TEST_F(Probe, WithoutE820TheSizeComesFromE801OrEightyEightH) {
  struct Case {
    bool e801;
    uint16_t ax, bx, cx, dx;
    bool ah88;
    uint16_t kb88;
    uint64_t bytes;
    uint32_t last_ax;  // AX of the last INT 15h call
  };
  const Case cases[] = {
      {true, 0x3C00, 0x0700, 0x1111, 0x2222, true, 0, (0x3C00ull + 64 * 0x700) * 1024, 0xE801},
      {true, 0, 0, 0x3C00, 0x0700, true, 0, (0x3C00ull + 64 * 0x700) * 1024, 0xE801},  // the CX/DX form
      {true, 0xFFFF, 0xFFFF, 0, 0, true, 0, (0xFFFFull + 64 * 0xFFFF) * 1024, 0xE801},  // past 4 GB
      {false, 0, 0, 0, 0, true, 0xFC00, 0xFC00ull * 1024, 0x8800},
      {false, 0, 0, 0, 0, false, 0, 0, 0x8800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "ax " << c.ax << " cx " << c.cx << " 88h " << c.kb88);
    SimInit();
    SimBios().e820 = false;
    SimBios().e801 = c.e801;
    SimBios().e801_ax = c.ax;
    SimBios().e801_bx = c.bx;
    SimBios().e801_cx = c.cx;
    SimBios().e801_dx = c.dx;
    SimBios().ah88 = c.ah88;
    SimBios().ah88_kb = c.kb88;
    MemoryMap map = Run();
    EXPECT_EQ(map.kind, MEMORY_MAP_SIZE_ONLY);
    ASSERT_EQ(map.count, 1u);
    EXPECT_EQ(map.entries[0].base_low, 0u);
    EXPECT_EQ(map.entries[0].base_high, 0u);
    EXPECT_EQ(map.entries[0].length_low, static_cast<uint32_t>(c.bytes));
    EXPECT_EQ(map.entries[0].length_high, static_cast<uint32_t>(c.bytes >> 32));
    std::vector<SimBiosCall> calls = Int15Calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().eax, 0xE820u);
    EXPECT_EQ(calls.back().eax & 0xFFFF, c.last_ax);
  }
}
}  // namespace
