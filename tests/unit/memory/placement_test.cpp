// Which block every allocation gets, against a plain model of the placement rules: best fit by
// payload size; among blocks of one size the oldest tree entry first, then the most recently added;
// a split hands out the top end; a free merges with free neighbours. Any change to the tree or the
// pool that moves a single returned address fails here.
#include <gtest/gtest.h>
#include <math.h>
#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <vector>
#include "loader/memory/memory.h"
#include "pool_check.h"

namespace {
alignas(16) uint8_t g_region[1 << 20];

class PlacementModel {
 public:
  // Starts from the walk of a freshly initialised pool.
  explicit PlacementModel(const std::vector<WalkedBlock>& walk) {
    for (const WalkedBlock& b : walk) {
      blocks_[b.addr] = {b.size, b.status == 1};
      if (b.status == 1) AddFree(b.addr, b.size);
    }
  }

  uint32_t Alloc(uint32_t request) {
    uint32_t n = std::max(request, 24u);
    auto it = by_size_.lower_bound(n + 15);
    if (it == by_size_.end()) return 0;
    uint32_t u = it->second.front(), s = it->first;
    RemoveFree(u, s);
    if (s <= n + 47) {
      blocks_[u].free = false;
      return u;
    }
    uint32_t h2 = (u + s - n - 7) & ~3u;
    uint32_t a = u + s - 4 - h2;
    uint32_t rest = s - a - 12;
    blocks_[u] = {rest, true};
    AddFree(u, rest);
    blocks_[h2 + 4] = {a, false};
    return h2 + 4;
  }

  void Free(uint32_t u) {
    auto it = blocks_.find(u);
    uint32_t s = it->second.size;
    if (it != blocks_.begin() && std::prev(it)->second.free) {
      auto p = std::prev(it);
      RemoveFree(p->first, p->second.size);
      s += p->second.size + 12;
      blocks_.erase(it);
      it = p;
    }
    auto next = std::next(it);
    if (next != blocks_.end() && next->second.free) {
      RemoveFree(next->first, next->second.size);
      s += next->second.size + 12;
      blocks_.erase(next);
    }
    it->second = {s, true};
    AddFree(it->first, s);
  }

  // Realloc always moves: a new block, then the old one freed.
  uint32_t Realloc(uint32_t old, uint32_t request) {
    uint32_t u = Alloc(request);
    if (u != 0) Free(old);
    return u;
  }

 private:
  struct Block {
    uint32_t size;
    bool free;
  };
  std::map<uint32_t, Block> blocks_;                     // by payload address
  std::map<uint32_t, std::vector<uint32_t>> by_size_;  // front: the tree entry

  void AddFree(uint32_t u, uint32_t size) {
    std::vector<uint32_t>& list = by_size_[size];
    list.insert(list.empty() ? list.end() : list.begin() + 1, u);  // right behind the tree entry
  }
  void RemoveFree(uint32_t u, uint32_t size) {
    auto it = by_size_.find(size);
    it->second.erase(std::find(it->second.begin(), it->second.end(), u));
    if (it->second.empty()) by_size_.erase(it);
  }
};

TEST(PlacementTest, EveryAddressMatchesTheModel) {
  for (uint32_t seed : {7u, 1234u, 0xBEEFu}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    ASSERT_EQ(PoolInit(UserPool(), Addr(g_region), sizeof g_region), 1);
    std::vector<WalkedBlock> walk;
    ASSERT_EQ(CheckPool(*UserPool(), &walk), "");
    PlacementModel model(walk);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> log_size(0, log(8192.0));
    std::vector<uint32_t> live;
    int full = 0;  // allocations that found no block: the pool must run full now and then
    for (int op = 0; op < 30000; ++op) {
      uint32_t r = rng() % 100;
      // A few common sizes make long same-size lists, whose order decides which block is taken.
      static const uint32_t common[] = {1, 24, 40, 64, 100, 1000};
      uint32_t size = rng() % 3 == 0 ? common[rng() % 6] : static_cast<uint32_t>(exp(log_size(rng)));
      if (live.empty() || r < 45) {
        uint32_t want = model.Alloc(size);
        uint32_t got = Addr(MallocHigh(size));
        ASSERT_EQ(got, want) << "malloc " << size << " op " << op;
        if (got != 0) live.push_back(got);
        full += got == 0;
        continue;
      }
      uint32_t i = rng() % live.size();
      if (r < 80) {
        model.Free(live[i]);
        FreeHigh(Ptr(live[i]));
        live[i] = live.back();
        live.pop_back();
      } else {
        uint32_t want = model.Realloc(live[i], size);
        uint32_t got = Addr(ReallocHigh(Ptr(live[i]), size));
        ASSERT_EQ(got, want) << "realloc " << size << " op " << op;
        if (got != 0) live[i] = got;
        full += got == 0;
      }
    }
    ASSERT_EQ(CheckPool(*UserPool()), "");
    EXPECT_GT(full, 0);
  }
}
}  // namespace
