// Start-up of the three pools on the simulated PC, and the kernel pool plan on its own.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <vector>
#include "tests/unit/machine.h"
#include "loader/memory/memory.h"
#include "loader/memory/memory_internal.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/simtest.h"
#include "pool_check.h"

namespace {
const uint32_t MB = 0x100000;

MemoryMap E820(std::vector<MemoryMapEntry> entries) {
  MemoryMap m = {};
  m.kind = MEMORY_MAP_E820;
  for (const MemoryMapEntry& e : entries) m.entries[m.count++] = e;
  return m;
}
MemoryMapEntry Entry(uint64_t base, uint64_t length) {
  return {static_cast<uint32_t>(base), static_cast<uint32_t>(base >> 32), static_cast<uint32_t>(length),
          static_cast<uint32_t>(length >> 32), 1};
}

TEST(KernelPoolPlanTest, HolesBetweenEntriesAreReservedAndSliversFolded) {
  struct Case {
    const char* what;
    MemoryMap map;
    uint64_t image_end;
    bool ok;
    uint32_t start, end;
    std::vector<MemoryRange> gaps;
  };
  MemoryMap size_only = {};
  size_only.count = 1;
  size_only.entries[0] = Entry(0, 127 * MB);
  MemoryMap huge = size_only;
  huge.entries[0] = Entry(0, 0x104000000ull);
  const Case cases[] = {
      {"size only", size_only, MB + 0x40000, true, MB + 0x40000, 128 * MB, {}},
      {"size only, image below 1 MB", size_only, 0x90000, true, MB, 128 * MB, {}},
      {"size only past 4 GB", huge, 2 * MB, true, 2 * MB, 0xFFFFF000u, {}},
      {"one entry", E820({Entry(MB, 127 * MB)}), 2 * MB, true, 2 * MB, 128 * MB, {}},
      {"ISA hole", E820({Entry(MB, 14 * MB), Entry(16 * MB, 112 * MB)}), 2 * MB, true, 2 * MB, 128 * MB,
       {{15 * MB, 16 * MB}}},
      {"unsorted, overlapping", E820({Entry(40 * MB, 8 * MB), Entry(MB, 20 * MB), Entry(10 * MB, 20 * MB)}), 2 * MB,
       true, 2 * MB, 48 * MB, {{30 * MB, 40 * MB}}},
      {"image in a hole", E820({Entry(MB, 14 * MB), Entry(16 * MB, 16 * MB)}), 15 * MB + 0x8000, true, 16 * MB,
       32 * MB, {}},
      {"sliver after the start", E820({Entry(MB, 0x20), Entry(2 * MB, 14 * MB)}), MB, true, 2 * MB, 16 * MB, {}},
      {"sliver between holes",
       E820({Entry(MB, 9 * MB), Entry(12 * MB, 0x10), Entry(14 * MB, 2 * MB), Entry(20 * MB, 12 * MB)}), MB, true,
       MB, 32 * MB, {{10 * MB, 14 * MB}, {16 * MB, 20 * MB}}},
      {"sliver at the end", E820({Entry(MB, 9 * MB), Entry(12 * MB, 0x30)}), MB, true, MB, 10 * MB, {}},
      {"entry ending past 4 GB", E820({Entry(0xE0000000u, 0x40000000u)}), 2 * MB, true, 0xE0000000u, 0xFFFFF000u, {}},
      {"entry above 4 GB", E820({Entry(MB, 15 * MB), Entry(0x100000000ull, 0x10000000)}), 2 * MB, true, 2 * MB,
       16 * MB, {}},
      {"image above all memory", E820({Entry(MB, 15 * MB)}), 17 * MB, false, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KernelPoolLayout l;
    ASSERT_EQ(PlanKernelPool(c.map, c.image_end, &l), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(l.start, c.start);
    EXPECT_EQ(l.end, c.end);
    ASSERT_EQ(l.gap_count, c.gaps.size());
    for (size_t i = 0; i < c.gaps.size(); ++i) {
      EXPECT_EQ(l.gaps[i].base, c.gaps[i].base) << i;
      EXPECT_EQ(l.gaps[i].end, c.gaps[i].end) << i;
    }
  }
}

class Startup : public ::testing::Test {
 protected:
  BootInfo info_ = {};
  void SetUp() override {
    StartPlatform();
    info_.load_address = MB;
    info_.loaded_size = 0x40000;
    SimBios().e820_map = {{0, 0x9FC00, 1}, {0xF0000, 0x10000, 2}, {MB, 127 * MB, 1}};
  }
  void ExpectSoundPools() {
    EXPECT_EQ(CheckPool(*LowPool()), "");
    EXPECT_EQ(CheckPool(*KernelPool()), "");
    EXPECT_EQ(CheckPool(*UserPool()), "");
  }
};

TEST_F(Startup, BuildsTheThreePools) {
  ASSERT_TRUE(MemoryInit(info_));
  EXPECT_EQ(LowPool()->start, LOW_POOL_START);
  EXPECT_EQ(LowPool()->length, (639u - 288) * 1024);
  EXPECT_EQ(KernelPool()->start, MB + 0x40000);
  EXPECT_EQ(KernelPool()->length, 128 * MB - (MB + 0x40000));
  EXPECT_EQ(GetPhysicalMemorySize(), MB + KernelPool()->length);

  // The user pool is the payload of one kernel block: everything but 0x119000 bytes of the largest.
  uint32_t kernel_whole = KernelPool()->length - 28;
  uint32_t asked = kernel_whole - USER_POOL_KERNEL_RESERVE;
  EXPECT_EQ(PoolBlockSize(KernelPool(), Ptr(UserPool()->start)), UserPool()->length);
  EXPECT_GE(UserPool()->length, asked + 3);
  EXPECT_LE(UserPool()->length, asked + 6);
  EXPECT_EQ(PoolLargestFree(KernelPool()), kernel_whole - UserPool()->length - 12);

  MemoryFigures f = MemoryStartupFigures();
  EXPECT_EQ(f.low_free, LowPool()->length - 28);
  EXPECT_EQ(f.low_largest, f.low_free);
  EXPECT_EQ(f.kernel_free, PoolLargestFree(KernelPool()));
  EXPECT_EQ(f.kernel_largest, f.kernel_free);
  EXPECT_EQ(f.user_free, UserPool()->length - 28);
  EXPECT_EQ(GetFreeMemoryHigh(), f.user_free);
  ExpectSoundPools();
}

TEST_F(Startup, AHoleInTheMapIsReservedAndNotCounted) {
  SimBios().e820_map = {{0, 0x9FC00, 1}, {MB, 14 * MB, 1}, {15 * MB, MB, 2}, {16 * MB, 112 * MB, 1}};
  ASSERT_TRUE(MemoryInit(info_));
  EXPECT_EQ(KernelPool()->start, MB + 0x40000);
  EXPECT_EQ(KernelPool()->start + KernelPool()->length, 128 * MB);
  EXPECT_EQ(GetPhysicalMemorySize(), MB + KernelPool()->length - MB);
  std::vector<WalkedBlock> blocks;
  ASSERT_EQ(CheckPool(*KernelPool(), &blocks), "");
  int holes = 0;
  for (const WalkedBlock& b : blocks) {
    bool touches = b.addr - 4 < 16 * MB && b.addr + b.size + 8 > 15 * MB;
    if (b.status == 2) {
      ++holes;
      EXPECT_LE(b.addr, 15 * MB);
      EXPECT_GE(b.addr + b.size, 16 * MB);
    } else {
      EXPECT_FALSE(touches) << "block at " << b.addr;
    }
  }
  EXPECT_EQ(holes, 1);
  EXPECT_GE(UserPool()->start, 16 * MB);
  ExpectSoundPools();
}

TEST_F(Startup, WithoutE820TheKernelPoolRunsToTheExtendedMemoryEnd) {
  SimBios().e820 = false;
  SimBios().e801_ax = 0x3C00;
  SimBios().e801_bx = 0x0700;  // 15 MB + 112 MB
  ASSERT_TRUE(MemoryInit(info_));
  EXPECT_EQ(KernelPool()->start, MB + 0x40000);
  EXPECT_EQ(KernelPool()->start + KernelPool()->length, 128 * MB);
  EXPECT_EQ(GetPhysicalMemorySize(), 128 * MB - 0x40000);
  ExpectSoundPools();
}

TEST_F(Startup, PoolsThatCannotBeBuiltStayEmpty) {
  struct Case {
    const char* what;
    uint16_t conventional_kb;
    uint64_t top;  // end of the only usable entry
    uint32_t loaded_size;
    bool low, kernel, user;
  };
  const Case cases[] = {
      {"conventional memory ends at the low pool", 288, 128 * MB, 0x40000, false, true, true},
      {"conventional memory ends below it", 200, 128 * MB, 0x40000, false, true, true},
      {"kernel pool too small for a user pool", 639, 2 * MB, 0x40000, true, true, false},
      {"image larger than memory", 639, 16 * MB, 16 * MB, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimInit();
    SimBios().conventional_kb = c.conventional_kb;
    SimBios().e820_map = {{0, 0x9FC00, 1}, {MB, c.top - MB, 1}};
    info_.loaded_size = c.loaded_size;
    EXPECT_FALSE(MemoryInit(info_));
    EXPECT_EQ(LowPool()->root != nullptr, c.low);
    EXPECT_EQ(KernelPool()->root != nullptr, c.kernel);
    EXPECT_EQ(UserPool()->root != nullptr, c.user);
    EXPECT_EQ(MallocHigh(16) != nullptr, c.user);
    EXPECT_EQ(GetPhysicalMemorySize(), c.kernel ? static_cast<uint32_t>(c.top) - c.loaded_size : MB);
    MemoryFigures f = MemoryStartupFigures();
    EXPECT_EQ(f.low_free != 0, c.low);
    EXPECT_EQ(f.user_free != 0, c.user);
  }
}

TEST_F(Startup, UserPoolResetDropsEverythingAModuleLeft) {
  ASSERT_TRUE(MemoryInit(info_));
  uint32_t fresh = GetFreeMemoryHigh();
  MemoryPool user = *UserPool();
  uint32_t kernel_free = PoolFreeTotal(KernelPool());
  for (int i = 0; i < 100; ++i) ASSERT_NE(MallocHigh(1000 + i * 37), nullptr);
  void* big = MallocHigh(fresh / 2);
  ASSERT_NE(big, nullptr);
  ASSERT_LT(GetFreeMemoryHigh(), fresh / 2);
  UserPoolReset();
  EXPECT_EQ(UserPool()->start, user.start);
  EXPECT_EQ(UserPool()->length, user.length);
  EXPECT_EQ(GetFreeMemoryHigh(), fresh);
  EXPECT_EQ(GetLargestFreeMemoryHigh(), fresh);
  EXPECT_EQ(PoolFreeTotal(KernelPool()), kernel_free);
  ExpectSoundPools();
}

// With the hole made inaccessible, the memory test still passes: it never touches memory the map
// did not report as RAM.
TEST_F(Startup, TheMemoryTestLeavesHolesAlone) {
  SimBios().e820_map = {{0, 0x9FC00, 1}, {MB, 14 * MB, 1}, {15 * MB, MB, 2}, {16 * MB, 48 * MB, 1}};
  ASSERT_TRUE(MemoryInit(info_));
  void* hole = Ptr(15 * MB);
  ASSERT_EQ(mprotect(hole, MB, PROT_NONE), 0);
  uint32_t bad = 0xDEAD;
  int result = TestHighMem(&bad);
  ASSERT_EQ(mprotect(hole, MB, PROT_READ | PROT_WRITE | PROT_EXEC), 0);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(bad, 0xDEADu);
  ExpectSoundPools();
}
}  // namespace
