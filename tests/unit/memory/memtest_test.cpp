// The memory test: its word test over a fake bus with faulty bits, and TestHighMem on real memory.
#include <gtest/gtest.h>
#include <string.h>
#include <ucontext.h>
#include <map>
#include <random>
#include <vector>
#include "loader/memory/memory.h"
#include "loader/memory/memory_internal.h"
#include "pool_check.h"

namespace {
// Memory of `words` words at `base` whose bits may be stuck; records every access.
struct FakeBus {
  uint32_t base;
  std::vector<uint32_t> mem;
  std::map<uint32_t, std::pair<uint32_t, uint32_t>> stuck;  // address -> (mask, value)
  std::vector<std::pair<uint32_t, uint32_t>> writes;        // address, value
  std::vector<uint32_t> touched;
  int depth = 0;
  bool outside_run = false;

  FakeBus(uint32_t b, uint32_t words) : base(b), mem(words) {
    std::mt19937 rng(5);
    for (uint32_t& w : mem) w = rng();
  }
  uint32_t& At(uint32_t a) { return mem.at((a - base) / 4); }
  uint32_t Read(uint32_t a) {
    Note(a);
    auto s = stuck.find(a);
    uint32_t v = At(a);
    return s == stuck.end() ? v : (v & ~s->second.first) | s->second.second;
  }
  void Write(uint32_t a, uint32_t v) {
    Note(a);
    writes.emplace_back(a, v);
    At(a) = v;
  }
  void Note(uint32_t a) {
    touched.push_back(a);
    if (depth != 1) outside_run = true;
  }
  void Begin() { ++depth; }
  void End() { --depth; }
};

const uint32_t kBase = 0x200000;

TEST(MemTestWords, WritesEachPatternThenRestoresEveryWord) {
  FakeBus bus(kBase, 10000);
  std::vector<uint32_t> before = bus.mem;
  EXPECT_EQ(MemTestWords(bus, kBase, 10000, nullptr, 0), 0u);
  EXPECT_EQ(bus.mem, before);
  EXPECT_FALSE(bus.outside_run);
  EXPECT_EQ(bus.depth, 0);
  // Per word: pattern, then the saved value; all of pass 1 before pass 2.
  ASSERT_EQ(bus.writes.size(), 4u * 10000);
  for (uint32_t i = 0; i < 10000; ++i) {
    uint32_t a = kBase + 4 * i;
    EXPECT_EQ(bus.writes[2 * i], std::make_pair(a, i + 1));
    EXPECT_EQ(bus.writes[2 * i + 1], std::make_pair(a, before[i]));
    EXPECT_EQ(bus.writes[20000 + 2 * i], std::make_pair(a, ~(i + 1)));
    EXPECT_EQ(bus.writes[20000 + 2 * i + 1], std::make_pair(a, before[i]));
  }
}

TEST(MemTestWords, StopsAtTheFirstFaultyWordAndRestoresIt) {
  struct Case {
    const char* what;
    uint32_t word, mask, value;
    size_t writes;  // writes done when it stops
  };
  // Word 100 gets 101 (0x65) in pass 1 and ~101 in pass 2.
  const Case cases[] = {
      {"bit 0 stuck at 0", 100, 1, 0, 2 * 101},
      {"bit 1 stuck at 1", 100, 2, 2, 2 * 101},
      {"bit 31 stuck at 0: only the complement finds it", 100, 0x80000000u, 0, 4 * 1000 / 2 + 2 * 101},
      {"bit 2 stuck at 1: only the complement finds it", 100, 4, 4, 2000 + 2 * 101},
      {"last word", 999, 0xFFFFFFFFu, 0, 2 * 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeBus bus(kBase, 1000);
    uint32_t a = kBase + 4 * c.word;
    bus.stuck[a] = {c.mask, c.value};
    std::vector<uint32_t> before = bus.mem;
    EXPECT_EQ(MemTestWords(bus, kBase, 1000, nullptr, 0), a);
    // The faulty word gets back what it read as at the start; every other word is untouched.
    ASSERT_EQ(bus.writes.size(), c.writes);
    EXPECT_EQ(bus.writes.back(), std::make_pair(a, (before[c.word] & ~c.mask) | c.value));
    bus.mem[c.word] = before[c.word];
    EXPECT_EQ(bus.mem, before);
    EXPECT_EQ(bus.depth, 0);
  }
}

TEST(MemTestWords, SkippedRangesAreNeverTouched) {
  FakeBus bus(kBase, 3000);
  // The second range starts and ends inside words: those words are skipped as a whole.
  const MemoryRange skip[] = {{kBase - 64, kBase + 40}, {kBase + 1002, kBase + 2001}, {kBase + 11000, kBase + 20000}};
  bus.stuck[kBase + 1000] = {0xFFFFFFFFu, 0};  // in the word holding the range's first byte
  bus.stuck[kBase + 2000] = {0xFFFFFFFFu, 0};
  std::vector<uint32_t> before = bus.mem;
  EXPECT_EQ(MemTestWords(bus, kBase, 3000, skip, 3), 0u);
  EXPECT_EQ(bus.mem, before);
  size_t tested = 0;
  std::map<uint32_t, int> seen;
  for (uint32_t a : bus.touched) ++seen[a];
  for (uint32_t i = 0; i < 3000; ++i) {
    uint32_t a = kBase + 4 * i;
    bool skipped = false;
    for (const MemoryRange& r : skip) skipped |= a + 4 > r.base && a < r.end;
    EXPECT_EQ(seen.count(a), skipped ? 0u : 1u) << i;
    tested += !skipped;
  }
  EXPECT_EQ(seen.size(), tested);
  EXPECT_FALSE(bus.outside_run);
}

// TestHighMem itself on two small pools in ordinary memory, one of them holding its stack.
alignas(16) uint8_t g_user[1 << 18];
alignas(16) uint8_t g_kernel[1 << 16];
const uint32_t kStackAt = 1 << 17, kStackSize = 1 << 16;  // inside g_user's free block
ucontext_t g_main, g_on_pool;
int g_result;
uint32_t g_bad;

void RunOnPoolStack() { g_result = TestHighMem(&g_bad); }

TEST(TestHighMemTest, PassesOnWorkingMemoryAndChangesNothing) {
  std::mt19937 rng(3);
  for (uint8_t& b : g_user) b = static_cast<uint8_t>(rng());
  for (uint8_t& b : g_kernel) b = static_cast<uint8_t>(rng());
  ASSERT_EQ(PoolInit(UserPool(), Addr(g_user), sizeof g_user), 1);
  ASSERT_EQ(PoolInit(KernelPool(), Addr(g_kernel), sizeof g_kernel), 1);
  ASSERT_NE(PoolAlloc(KernelPool(), 1000), nullptr);
  ASSERT_NE(MallocHigh(5000), nullptr);
  std::vector<uint8_t> user(g_user, g_user + sizeof g_user), kernel(g_kernel, g_kernel + sizeof g_kernel);

  g_bad = 0x1234;
  g_result = -1;
  ASSERT_EQ(getcontext(&g_on_pool), 0);
  g_on_pool.uc_stack.ss_sp = g_user + kStackAt;
  g_on_pool.uc_stack.ss_size = kStackSize;
  g_on_pool.uc_link = &g_main;
  makecontext(&g_on_pool, RunOnPoolStack, 0);
  ASSERT_EQ(swapcontext(&g_main, &g_on_pool), 0);

  EXPECT_EQ(g_result, 1);
  EXPECT_EQ(g_bad, 0x1234u);
  // The stack area was used by the test itself; everything else is as it was.
  EXPECT_TRUE(std::equal(user.begin(), user.begin() + kStackAt, g_user));
  EXPECT_TRUE(std::equal(user.begin() + kStackAt + kStackSize, user.end(), g_user + kStackAt + kStackSize));
  EXPECT_EQ(kernel, std::vector<uint8_t>(g_kernel, g_kernel + sizeof g_kernel));
  EXPECT_EQ(CheckPool(*UserPool()), "");
  EXPECT_EQ(CheckPool(*KernelPool()), "");

  // And from an ordinary stack.
  EXPECT_EQ(TestHighMem(&g_bad), 1);
  EXPECT_TRUE(std::equal(user.begin(), user.begin() + kStackAt, g_user));
  EXPECT_EQ(kernel, std::vector<uint8_t>(g_kernel, g_kernel + sizeof g_kernel));
}

TEST(HighMemStubs, DoNothingAndAnswerZero) {
  EXPECT_EQ(ProtectHigh(), 0u);
  EXPECT_EQ(UnProtectHigh(), 0u);
  EXPECT_EQ(HWM_GetApi(), nullptr);
}
}  // namespace
