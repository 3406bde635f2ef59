// Pool operations and the high-heap exports over a pool in a plain buffer.
#include <gtest/gtest.h>
#include <string.h>
#include <algorithm>
#include <vector>
#include "loader/memory/memory.h"
#include "pool_check.h"

namespace {
// Taken before any test runs: the size before the kernel pool exists.
const uint32_t g_physical_at_start = GetPhysicalMemorySize();

alignas(16) uint8_t g_buf[1 << 18];

class Heap : public ::testing::Test {
 protected:
  uint32_t start_ = Addr(g_buf);
  uint32_t length_ = 0x10000;
  uint32_t first_ = start_ + 12;           // payload of the single free block
  uint32_t whole_ = length_ - 8 - 20;      // its size
  void SetUp() override {
    memset(g_buf, 0xA5, sizeof g_buf);
    ASSERT_EQ(PoolInit(UserPool(), start_, length_), 1);
  }
  void ExpectSound() { EXPECT_EQ(CheckPool(*UserPool()), ""); }
  std::vector<uint8_t> Snapshot() { return std::vector<uint8_t>(g_buf, g_buf + length_); }
  // Free blocks of exactly these payloads, each kept apart by an allocated block below it.
  std::vector<void*> FreeBlocksOf(std::initializer_list<uint32_t> payloads) {
    std::vector<void*> out;
    for (uint32_t payload : payloads) {
      void* p = MallocHigh(payload - 4);
      EXPECT_EQ(_msize(p), payload);
      EXPECT_NE(MallocHigh(0), nullptr);
      out.push_back(p);
    }
    for (void* p : out) FreeHigh(p);
    return out;
  }
};

TEST(PhysicalMemory, IsOneMegabyteBeforeTheKernelPoolExists) { EXPECT_EQ(g_physical_at_start, 0x100000u); }

TEST(PoolInitTest, LengthDecidesAndTheFirstBlockFillsTheRegion) {
  struct Case { uint32_t offset, length; int ok; uint32_t size; };
  // Aligned region: payload = length - 28. An unaligned start moves the first header up; an
  // unaligned end is cut back to a word boundary. Fewer than 24 payload bytes cannot hold a node.
  const Case cases[] = {{0, 0, 0, 0},      {0, 1, 0, 0},       {0, 48, 0, 0},      {0, 49, 0, 0},
                        {0, 51, 0, 0},     {0, 52, 1, 24},     {0, 55, 1, 24},     {0, 4096, 1, 4068},
                        {1, 4096, 1, 4064}, {3, 4093, 1, 4064}, {2, 54, 1, 24}, {2, 53, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " length " << c.length);
    memset(g_buf, 0xA5, 8192);
    MemoryPool pool;
    uint32_t start = Addr(g_buf) + c.offset;
    ASSERT_EQ(PoolInit(&pool, start, c.length), c.ok);
    EXPECT_EQ(pool.start, start);
    EXPECT_EQ(pool.length, c.length);
    if (!c.ok) {
      EXPECT_EQ(pool.root, nullptr);
      EXPECT_EQ(PoolAlloc(&pool, 1), nullptr);
      EXPECT_EQ(g_buf[c.offset], 0xA5);  // nothing written
      continue;
    }
    uint32_t h0 = ((start + 3) & ~3u) + 8;
    uint32_t end = (start + c.length) & ~3u;
    EXPECT_EQ(WordAt(h0 - 8), 0u);
    EXPECT_EQ(WordAt(h0), c.size);
    EXPECT_EQ(WordAt(h0 + 4 + c.size), c.size);
    EXPECT_EQ(WordAt(h0 + 8 + c.size), 1u);
    EXPECT_EQ(WordAt(end - 8), 0u);
    EXPECT_EQ(PoolFreeTotal(&pool), c.size);
    EXPECT_EQ(PoolLargestFree(&pool), c.size);
    EXPECT_EQ(CheckPool(pool), "");
  }
}

TEST(PoolInitTest, ARegionRunningPastFourGigabytesIsRefused) {
  MemoryPool pool;
  EXPECT_EQ(PoolInit(&pool, 0xFFFFF000u, 0x2000), 0);
  EXPECT_EQ(pool.root, nullptr);
}

TEST_F(Heap, SmallestRequestsGetTheMinimumBlock) {
  for (uint32_t r : {0u, 1u, 23u, 24u}) {
    void* p = MallocHigh(r);
    ASSERT_NE(p, nullptr) << r;
    EXPECT_GE(_msize(p), 27u) << r;
    EXPECT_LE(_msize(p), 30u) << r;
    EXPECT_EQ(Addr(p) % 4, 0u);
  }
  ExpectSound();
}

TEST_F(Heap, ABlockIsCutFromTheTopEnd) {
  uint32_t before = GetFreeMemoryHigh();
  EXPECT_EQ(before, whole_);
  void* p = MallocHigh(100);
  ASSERT_NE(p, nullptr);
  uint32_t size = _msize(p);
  EXPECT_GE(size, 103u);
  EXPECT_LE(size, 106u);
  EXPECT_EQ(Addr(p) + size, first_ + whole_);  // ends where the free block ended
  EXPECT_EQ(GetFreeMemoryHigh(), before - size - 12);
  EXPECT_EQ(GetLargestFreeMemoryHigh(), before - size - 12);
  memset(p, 0x11, 100);
  ExpectSound();
}

TEST_F(Heap, NeighboursMergeWhicheverIsFreedFirst) {
  for (int order = 0; order < 2; ++order) {
    SCOPED_TRACE(order);
    ASSERT_EQ(PoolInit(UserPool(), start_, length_), 1);
    uint32_t largest = GetLargestFreeMemoryHigh();
    void* a = MallocHigh(300);
    void* b = MallocHigh(500);  // just below a
    ASSERT_EQ(Addr(b) + _msize(b) + 12, Addr(a));
    FreeHigh(order == 0 ? a : b);
    ExpectSound();
    FreeHigh(order == 0 ? b : a);
    EXPECT_EQ(GetLargestFreeMemoryHigh(), largest);
    EXPECT_EQ(GetFreeMemoryHigh(), largest);
    ExpectSound();
  }
}

// Whichever neighbours the first free merged with, the block's old tags left inside the merged
// free block must not pass for an allocated block. Other free blocks fill the tree, so that a
// second merge would damage it.
TEST_F(Heap, FreeingTwiceChangesNothing) {
  struct Case { bool below_free, above_free; };
  const Case cases[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "below free " << c.below_free << ", above free " << c.above_free);
    ASSERT_EQ(PoolInit(UserPool(), start_, length_), 1);
    FreeBlocksOf({200, 300, 400, 500, 600, 700, 800});
    void* above = MallocHigh(64);
    void* a = MallocHigh(64);
    void* below = MallocHigh(64);
    ASSERT_NE(below, nullptr);
    if (c.below_free) FreeHigh(below);
    if (c.above_free) FreeHigh(above);
    FreeHigh(a);
    std::vector<uint8_t> once = Snapshot();
    MemoryPool pool = *UserPool();
    FreeHigh(a);
    EXPECT_EQ(Snapshot(), once);
    EXPECT_EQ(UserPool()->root, pool.root);
    ExpectSound();
  }
}

TEST_F(Heap, AddressesThatAreNoAllocatedBlockAreIgnored) {
  void* a = MallocHigh(64);
  uint32_t outside = 0;
  std::vector<uint8_t> before = Snapshot();
  FreeHigh(nullptr);
  FreeHigh(&outside);                        // not in the region
  FreeHigh(static_cast<uint8_t*>(a) + 4);    // inside a block
  FreeHigh(static_cast<uint8_t*>(a) + 1);    // unaligned
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(_msize(nullptr), 0u);
  EXPECT_EQ(_msize(&outside), 0u);
  EXPECT_EQ(ReallocHigh(&outside, 10), nullptr);
  EXPECT_EQ(Snapshot(), before);
  ExpectSound();
}

TEST_F(Heap, BestFitTakesTheSmallestBlockThatIsLargeEnough) {
  std::vector<void*> b = FreeBlocksOf({1000, 200});
  void* b1000 = b[0];
  void* b200 = b[1];
  void* p = MallocHigh(100);
  EXPECT_GE(Addr(p), Addr(b200));
  EXPECT_EQ(Addr(p) + _msize(p), Addr(b200) + 200);
  EXPECT_EQ(PoolBlockSize(UserPool(), b1000), 1000u);
  EXPECT_EQ(WordAt(Addr(b1000) + 1004), 1u);  // still free
  ExpectSound();
}

TEST_F(Heap, ABlockIsSplitOnlyWhenItExceedsTheRequestByMoreThanFortySeven) {
  struct Case { uint32_t request; bool whole; bool from_it; };
  // Free block of 148: whole up to n + 47 = 148, split at 147 > n + 47; key n + 15 must fit.
  const Case cases[] = {{101, true, true}, {100, false, true}, {133, true, true}, {134, false, false}, {24, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_EQ(PoolInit(UserPool(), start_, length_), 1);
    void* q = FreeBlocksOf({148})[0];
    void* p = MallocHigh(c.request);
    ASSERT_NE(p, nullptr);
    bool inside = Addr(p) >= Addr(q) && Addr(p) < Addr(q) + 148;
    EXPECT_EQ(inside, c.from_it);
    if (c.whole) {
      EXPECT_EQ(p, q);
      EXPECT_EQ(_msize(p), 148u);
    } else {
      EXPECT_GE(_msize(p), c.request + 3);
      EXPECT_LE(_msize(p), c.request + 6);
    }
    ExpectSound();
  }
}

TEST_F(Heap, RequestsThatCannotFitGiveNull) {
  for (uint32_t r : {whole_ - 14, whole_, 0xFFFFFFD0u, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
    EXPECT_EQ(MallocHigh(r), nullptr) << r;
  }
  // Key r + 15 must fit: the single block serves exactly up to whole - 15.
  void* p = MallocHigh(whole_ - 15);
  EXPECT_EQ(Addr(p), first_);
  EXPECT_EQ(GetFreeMemoryHigh(), 0u);
  EXPECT_EQ(GetLargestFreeMemoryHigh(), 0u);
  EXPECT_EQ(MallocHigh(0), nullptr);
  ExpectSound();
}

TEST_F(Heap, ReallocRules) {
  uint8_t* p = static_cast<uint8_t*>(MallocHigh(40));
  for (int i = 0; i < 40; ++i) p[i] = static_cast<uint8_t>(i);
  uint32_t free_before = GetFreeMemoryHigh();

  EXPECT_EQ(ReallocHigh(p, 0), nullptr);
  EXPECT_EQ(GetFreeMemoryHigh(), free_before);
  EXPECT_EQ(_msize(p), 44u);
  EXPECT_EQ(p[39], 39);

  EXPECT_EQ(ReallocHigh(p, 0xFFFFFFF0u), nullptr);  // no room: the old block stays
  EXPECT_EQ(GetFreeMemoryHigh(), free_before);

  uint8_t* grown = static_cast<uint8_t*>(ReallocHigh(p, 400));
  ASSERT_NE(grown, nullptr);
  EXPECT_NE(grown, p);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(grown[i], i);
  uint8_t* shrunk = static_cast<uint8_t*>(ReallocHigh(grown, 10));
  ASSERT_NE(shrunk, nullptr);
  EXPECT_NE(shrunk, grown);  // even a smaller size moves
  for (int i = 0; i < 10; ++i) ASSERT_EQ(shrunk[i], i);
  ExpectSound();
  FreeHigh(shrunk);
  EXPECT_EQ(GetFreeMemoryHigh(), whole_);

  // From null it is MallocHigh: same block from the same state.
  void* r = ReallocHigh(nullptr, 50);
  ASSERT_NE(r, nullptr);
  FreeHigh(r);
  EXPECT_EQ(MallocHigh(50), r);
  ExpectSound();
}

// ReallocHigh must leave the region exactly as MallocHigh, a copy of the smaller size and FreeHigh
// of the old block would: whichever neighbours of the old block are free, growing or shrinking,
// with copy lengths that end inside a word.
TEST_F(Heap, ReallocIsMallocCopyAndFreeByteForByte) {
  struct Case { bool free_above, free_below; uint32_t old_size, new_size; };
  const Case cases[] = {{false, false, 40, 400}, {true, false, 41, 402}, {false, true, 403, 43},
                        {true, true, 1000, 1001}, {true, true, 999, 25},   {false, false, 26, 26},
                        {true, false, 7, 3},      {false, true, 3, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.free_above << c.free_below << " " << c.old_size << " -> " << c.new_size);
    std::vector<uint8_t> result[2];
    uint32_t addr[2];
    for (int manual = 0; manual < 2; ++manual) {
      memset(g_buf, 0xA5, length_);
      ASSERT_EQ(PoolInit(UserPool(), start_, length_), 1);
      void* above = MallocHigh(100);
      uint8_t* old = static_cast<uint8_t*>(MallocHigh(c.old_size));
      void* below = MallocHigh(200);
      ASSERT_NE(MallocHigh(0), nullptr);  // keeps the rest of the region away from below
      for (uint32_t i = 0; i < _msize(old); ++i) old[i] = static_cast<uint8_t>(i * 7 + 1);
      if (c.free_above) FreeHigh(above);
      if (c.free_below) FreeHigh(below);
      void* p;
      if (manual) {
        p = MallocHigh(c.new_size);
        ASSERT_NE(p, nullptr);
        memcpy(p, old, std::min(c.new_size, _msize(old)));
        FreeHigh(old);
      } else {
        p = ReallocHigh(old, c.new_size);
        ASSERT_NE(p, nullptr);
      }
      addr[manual] = Addr(p);
      ExpectSound();
      result[manual] = Snapshot();
    }
    EXPECT_EQ(addr[0], addr[1]);
    EXPECT_TRUE(result[0] == result[1]);
  }
}

TEST_F(Heap, CallocZeroesAndRefusesProductsBeyondThirtyTwoBits) {
  struct Case { uint32_t count, size; };
  const Case overflow[] = {{0x10000, 0x10000}, {0xFFFFFFFF, 2}, {3, 0x55555556}, {2, 0x80000000}};
  for (const Case& c : overflow) EXPECT_EQ(CallocHigh(c.count, c.size), nullptr) << c.count << " x " << c.size;
  EXPECT_EQ(GetFreeMemoryHigh(), whole_);

  void* dirty = MallocHigh(300);
  memset(dirty, 0xEE, 300);
  FreeHigh(dirty);
  uint8_t* z = static_cast<uint8_t*>(CallocHigh(75, 4));
  ASSERT_EQ(z, dirty);  // the same place, so the zeroing is what cleared it
  for (int i = 0; i < 300; ++i) ASSERT_EQ(z[i], 0) << i;
  EXPECT_NE(CallocHigh(0, 5), nullptr);
  EXPECT_NE(PoolCalloc(UserPool(), 0x10000, 0), nullptr);
  ExpectSound();
}

TEST_F(Heap, FreeTotalCountsEverySameSizeBlock) {
  FreeBlocksOf({96, 96, 96});
  uint32_t listed = 0;
  std::vector<WalkedBlock> blocks;
  ASSERT_EQ(CheckPool(*UserPool(), &blocks), "");
  for (const WalkedBlock& w : blocks) {
    if (w.status == 1) listed += w.size;
  }
  EXPECT_EQ(GetFreeMemoryHigh(), listed);
  EXPECT_EQ(GetLargestFreeMemoryHigh(), blocks.front().size);
}

class Reserve : public Heap {};

TEST_F(Reserve, TheRangeHoldsNoBookkeepingAndIsNeverHandedOut) {
  struct Case { uint32_t offset, length; };
  // Offsets from the region start: inside, unaligned, too close to the front for a free front part,
  // too close to the end for a free back part.
  const Case cases[] = {{1000, 100}, {1001, 3}, {4098, 4097}, {14, 50}, {0xFFC0, 8}, {0xFFD0, 8}, {0x8000, 0x7FE0}, {0xFFE0, 0x20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "offset " << c.offset << " length " << c.length);
    ASSERT_EQ(PoolInit(UserPool(), start_, length_), 1);
    uint32_t lo = start_ + c.offset, hi = lo + c.length;
    if (hi > first_ + whole_) {
      EXPECT_EQ(PoolReserve(UserPool(), lo, c.length), 0);
      continue;
    }
    ASSERT_EQ(PoolReserve(UserPool(), lo, c.length), 1);
    std::vector<WalkedBlock> blocks;
    ASSERT_EQ(CheckPool(*UserPool(), &blocks), "");
    int reserved = 0;
    for (const WalkedBlock& b : blocks) {
      for (uint32_t w : {b.addr - 4, b.addr + b.size, b.addr + b.size + 4}) {
        EXPECT_FALSE(w + 4 > lo && w < hi) << "bookkeeping word at " << w - start_;
      }
      if (b.status == 2) {
        ++reserved;
        EXPECT_LE(b.addr, lo);
        EXPECT_GE(b.addr + b.size, hi);
      }
    }
    EXPECT_EQ(reserved, 1);
    // Hand out everything that is left; nothing may touch the range; freeing it all merges up to it.
    std::vector<void*> got;
    for (void* p; (p = MallocHigh(24)) != nullptr;) got.push_back(p);
    for (void* p : got) {
      uint32_t a = Addr(p), e = a + _msize(p);
      ASSERT_FALSE(e > lo && a < hi) << "block at " << a - start_;
    }
    for (void* p : got) FreeHigh(p);
    blocks.clear();
    ASSERT_EQ(CheckPool(*UserPool(), &blocks), "");
    EXPECT_LE(blocks.size(), 3u);
  }
}

TEST_F(Reserve, RangesNoSingleFreeBlockHoldsAreRefused) {
  void* a = MallocHigh(1000);
  uint32_t a_addr = Addr(a);
  std::vector<uint8_t> before = Snapshot();
  EXPECT_EQ(PoolReserve(UserPool(), a_addr + 8, 16), 0);            // allocated
  EXPECT_EQ(PoolReserve(UserPool(), a_addr - 64, 128), 0);          // straddles a block boundary
  EXPECT_EQ(PoolReserve(UserPool(), start_ + length_ + 64, 16), 0);  // outside the region
  EXPECT_EQ(PoolReserve(UserPool(), start_ + 4000, 0), 0);
  EXPECT_EQ(PoolReserve(UserPool(), 0xFFFFFFF0u, 0x20), 0);
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(Reserve, AReservedBlockNeverMergesAndCannotBeFreed) {
  uint32_t lo = start_ + 0x4000;
  ASSERT_EQ(PoolReserve(UserPool(), lo, 256), 1);
  std::vector<WalkedBlock> blocks;
  ASSERT_EQ(CheckPool(*UserPool(), &blocks), "");
  ASSERT_EQ(blocks.size(), 3u);
  ASSERT_EQ(blocks[1].status, 2u);
  std::vector<uint8_t> before = Snapshot();
  FreeHigh(Ptr(blocks[1].addr));
  EXPECT_EQ(Snapshot(), before);
  // The blocks on both sides are taken and given back: they merge with their own side only.
  void* top = MallocHigh(blocks[2].size - 15);
  void* bottom = MallocHigh(blocks[0].size - 15);
  ASSERT_EQ(Addr(top), blocks[2].addr);
  ASSERT_EQ(Addr(bottom), blocks[0].addr);
  FreeHigh(top);
  FreeHigh(bottom);
  std::vector<WalkedBlock> after;
  ASSERT_EQ(CheckPool(*UserPool(), &after), "");
  EXPECT_EQ(after.size(), 3u);
  EXPECT_EQ(GetFreeMemoryHigh(), blocks[0].size + blocks[2].size);
}
}  // namespace
