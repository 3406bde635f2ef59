// Random operation sequences against a shadow model; the whole region is checked after every step.
// MEMORY_TEST_SEED=n runs just that seed.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <algorithm>
#include <map>
#include <random>
#include <vector>
#include "loader/memory/memory.h"
#include "pool_check.h"

namespace {
alignas(16) uint8_t g_region[1 << 18];

struct Live {
  uint32_t size;  // bytes asked for
  uint8_t fill;
};

class RandomHeap {
 public:
  explicit RandomHeap(uint32_t seed) : rng_(seed) {}

  void Run(int ops) {
    ASSERT_EQ(PoolInit(UserPool(), Addr(g_region), sizeof g_region), 1);
    ASSERT_EQ(CheckPool(*UserPool(), &blocks_), "");
    for (op_ = 0; op_ < ops; ++op_) {
      Step();
      if (::testing::Test::HasFatalFailure()) return;
      Verify(op_ % 64 == 0);
      if (::testing::Test::HasFatalFailure()) return;
    }
    for (auto& e : live_) ExpectContent(e.first, e.second, e.second.size);
  }

 private:
  std::mt19937 rng_;
  std::map<uint32_t, Live> live_;
  std::vector<WalkedBlock> blocks_;  // the region as the last check walked it
  int op_ = 0;

  uint32_t Size() {
    static const uint32_t common[] = {0, 1, 24, 40, 100, 1000};
    if (rng_() % 2) return common[rng_() % 6];
    return static_cast<uint32_t>(exp(std::uniform_real_distribution<double>(0, log(16384.0))(rng_)));
  }
  std::map<uint32_t, Live>::iterator Pick() { return std::next(live_.begin(), rng_() % live_.size()); }
  void Fill(uint32_t a, Live l) { memset(Ptr(a), l.fill, l.size); }
  void ExpectContent(uint32_t a, Live l, uint32_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(Ptr(a));
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(p[i], l.fill) << "block " << a << " byte " << i << " op " << op_;
  }
  // Best fit against the walk before the step: a new block comes out of a free block of the
  // smallest size of at least the key (request + 15, the request taken as 24 at least); null
  // means no free block is that large.
  void ExpectBestFit(void* p, uint32_t request) {
    uint32_t key = std::max(request, 24u) + 15, best = 0, from = 0;
    for (const WalkedBlock& b : blocks_) {
      if (b.status == 1 && b.size >= key && (best == 0 || b.size < best)) best = b.size;
      if (b.status == 1 && b.addr <= Addr(p) && Addr(p) <= b.addr + b.size) from = b.size;
    }
    if (p == nullptr) {
      ASSERT_EQ(best, 0u) << "null although a block of " << best << " fits " << request;
    } else {
      ASSERT_EQ(from, best) << "block " << Addr(p) << " for " << request << " op " << op_;
    }
  }
  void Added(void* p, uint32_t size) {
    uint32_t a = Addr(p);
    ASSERT_EQ(live_.count(a), 0u) << "handed out twice: " << a;
    ASSERT_GE(_msize(p), size);
    Live l = {size, static_cast<uint8_t>(rng_() | 1)};
    Fill(a, l);
    live_[a] = l;
  }

  void Step() {
    uint32_t r = rng_() % 100;
    if (live_.empty() || r < 40) {
      uint32_t size = Size();
      bool zeroed = r % 5 == 0;
      uint32_t count = 1 + rng_() % 4;
      if (zeroed) size = count * (size / 4 + 1);
      void* p = zeroed ? CallocHigh(count, size / count) : MallocHigh(size);
      ExpectBestFit(p, size);
      if (p == nullptr) return;
      if (zeroed) ExpectContent(Addr(p), Live{size, 0}, size);
      Added(p, size);
    } else if (r < 65) {
      auto it = Pick();
      ExpectContent(it->first, it->second, it->second.size);
      FreeHigh(Ptr(it->first));
      if (r < 50) {
        std::vector<uint8_t> before(g_region, g_region + sizeof g_region);
        FreeHigh(Ptr(it->first));  // a second free of the same block
        ASSERT_TRUE(std::equal(before.begin(), before.end(), g_region)) << "double free changed the region";
      }
      live_.erase(it);
    } else if (r < 90) {
      uint32_t size = Size();
      auto it = Pick();
      uint32_t old = it->first;
      Live l = it->second;
      void* p = ReallocHigh(Ptr(old), size);
      if (size != 0) ExpectBestFit(p, size);
      if (p == nullptr) {
        ExpectContent(old, l, l.size);  // untouched
        return;
      }
      ASSERT_NE(Addr(p), old);
      ExpectContent(Addr(p), l, std::min(size, l.size));
      live_.erase(it);
      Added(p, size);
    } else {
      // Addresses that are no block: inside a live block (the word below holds its fill, which no
      // header can equal), misaligned, outside the region.
      auto it = Pick();
      std::vector<uint8_t> before(g_region, g_region + sizeof g_region);
      if (it->second.size >= 16) FreeHigh(Ptr(it->first + 4 * (1 + rng_() % 4)));
      FreeHigh(Ptr(it->first + 2));
      FreeHigh(Ptr(Addr(g_region) + sizeof g_region + 64));
      ASSERT_TRUE(std::equal(before.begin(), before.end(), g_region)) << "a stray free changed the region";
    }
  }

  void Verify(bool contents) {
    blocks_.clear();
    std::string e = CheckPool(*UserPool(), &blocks_);
    ASSERT_EQ(e, "") << "op " << op_;
    uint32_t free_total = 0, largest = 0;
    std::vector<uint32_t> allocated;
    for (const WalkedBlock& b : blocks_) {
      if (b.status == 1) {
        free_total += b.size;
        largest = std::max(largest, b.size);
      } else {
        ASSERT_EQ(b.status, 0u);
        allocated.push_back(b.addr);
        auto it = live_.find(b.addr);
        ASSERT_NE(it, live_.end()) << "allocated block " << b.addr << " the model does not know";
        ASSERT_GE(b.size, it->second.size);
      }
    }
    ASSERT_EQ(allocated.size(), live_.size()) << "op " << op_;  // with the walk's partition: no overlap
    ASSERT_EQ(GetFreeMemoryHigh(), free_total);
    ASSERT_EQ(GetLargestFreeMemoryHigh(), largest);
    if (contents) {
      for (auto& l : live_) ExpectContent(l.first, l.second, l.second.size);
    }
  }
};

TEST(RandomHeapTest, EveryStepLeavesASoundPool) {
  std::vector<uint32_t> seeds = {1, 2, 3, 20240607, 0xC0FFEE};
  if (const char* s = getenv("MEMORY_TEST_SEED")) seeds = {static_cast<uint32_t>(strtoul(s, nullptr, 0))};
  for (uint32_t seed : seeds) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed << " (rerun with MEMORY_TEST_SEED=" << seed << ")");
    RandomHeap(seed).Run(4000);
    if (HasFatalFailure()) return;
  }
}
}  // namespace
