// MallocHigh/FreeHigh/ReallocHigh against glibc malloc/free/realloc on the same random operation
// sequence, and the free-block tree's cost as the number of distinct free sizes grows.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <malloc.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>
#include <random>
#include <vector>
#include "bench/host.h"
#include "loader/memory/free_tree.h"
#include "loader/memory/memory.h"

namespace {
const uint32_t kOps = 1000000;
const uint32_t kMaxLive = 10000;
const uint32_t kPoolBytes = 256u << 20;  // ample, so no request fails and both runs do the same work

enum Kind : uint8_t { kMalloc, kFree, kRealloc };
struct Op {
  Kind kind;
  uint32_t slot;
  uint32_t size;
};

std::vector<Op> MakeOps(uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> log_size(0, log(65536.0));
  std::vector<Op> ops;
  ops.reserve(kOps);
  uint32_t live = 0;
  for (uint32_t i = 0; i < kOps; ++i) {
    uint32_t r = rng() % 100;
    uint32_t size = static_cast<uint32_t>(exp(log_size(rng)));
    if (live == 0 || (r < 45 && live < kMaxLive)) {
      ops.push_back({kMalloc, live++, size});
    } else if (r < 80 || live == kMaxLive) {
      ops.push_back({r < 80 ? kFree : kRealloc, static_cast<uint32_t>(rng() % live), size});
      if (r < 80) --live;
    } else {
      ops.push_back({kRealloc, static_cast<uint32_t>(rng() % live), size});
    }
  }
  return ops;
}

struct Glibc {
  static void* Malloc(uint32_t n) { return malloc(n); }
  static void Free(void* p) { free(p); }
  static void* Realloc(void* p, uint32_t n) { return realloc(p, n); }
};
struct High {
  static void* Malloc(uint32_t n) { return MallocHigh(n); }
  static void Free(void* p) { FreeHigh(p); }
  static void* Realloc(void* p, uint32_t n) { return ReallocHigh(p, n); }
};

// Operations per second over ops[timed_from..]; the ones before build the live set untimed.
template <class A>
double Replay(const std::vector<Op>& ops, size_t timed_from = 0) {
  std::vector<void*> slots(kMaxLive);
  uint32_t live = 0;
  double t0 = Now();
  for (size_t i = 0; i < ops.size(); ++i) {
    if (i == timed_from) t0 = Now();
    const Op& op = ops[i];
    switch (op.kind) {
      case kMalloc: {
        void* p = A::Malloc(op.size);
        if (p == nullptr) abort();
        *static_cast<volatile char*>(p) = 1;
        slots[live++] = p;
        break;
      }
      case kFree:
        A::Free(slots[op.slot]);
        slots[op.slot] = slots[--live];
        break;
      case kRealloc: {
        void* p = A::Realloc(slots[op.slot], op.size);
        if (p == nullptr) abort();
        slots[op.slot] = p;
        break;
      }
    }
  }
  double t = Now() - t0;
  for (uint32_t i = 0; i < live; ++i) A::Free(slots[i]);
  return (ops.size() - timed_from) / t;
}

// The same sequence without its reallocs (they never change the live count).
std::vector<Op> WithoutReallocs(const std::vector<Op>& ops) {
  std::vector<Op> out;
  for (const Op& op : ops) {
    if (op.kind != kRealloc) out.push_back(op);
  }
  return out;
}

// kMaxLive / 2 mallocs, then only reallocs of random live blocks to random sizes.
std::vector<Op> ReallocsOnly(uint32_t seed, uint32_t reallocs) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> log_size(0, log(65536.0));
  std::vector<Op> ops;
  const uint32_t live = kMaxLive / 2;
  for (uint32_t i = 0; i < live; ++i) ops.push_back({kMalloc, i, static_cast<uint32_t>(exp(log_size(rng)))});
  for (uint32_t i = 0; i < reallocs; ++i) {
    uint32_t size = static_cast<uint32_t>(exp(log_size(rng)));
    ops.push_back({kRealloc, static_cast<uint32_t>(rng() % live), size});
  }
  return ops;
}

// Best of three rounds each, alternating, on a fresh user pool.
void Compare(const char* name, const std::vector<Op>& ops, size_t timed_from) {
  double best_glibc = 0, best_high = 0;
  for (int round = 0; round < 3; ++round) {
    UserPoolReset();
    best_high = std::max(best_high, Replay<High>(ops, timed_from));
    best_glibc = std::max(best_glibc, Replay<Glibc>(ops, timed_from));
  }
  printf("  %-22s glibc %6.2f Mops/s  high heap %6.2f Mops/s  ratio %5.2fx\n", name, best_glibc / 1e6,
         best_high / 1e6, best_high / best_glibc);
}

// Take the block of a random existing size out of the tree and put it back: the tree work of one
// allocation and one free. Nodes packed (stride 24) show the algorithm; nodes on separate cache
// lines (stride 256), as in real free blocks, add the cost of a working set outgrowing the caches.
double TreeNsPerOp(uint32_t sizes, uint32_t stride) {
  std::vector<uint8_t> store(static_cast<size_t>(sizes) * stride + 64);
  uint8_t* base = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(store.data()) + 63) & ~uintptr_t(63));
  std::vector<uint32_t> order(sizes);
  for (uint32_t i = 0; i < sizes; ++i) order[i] = i;
  std::mt19937 rng(11);
  std::shuffle(order.begin(), order.end(), rng);
  FreeNode* root = nullptr;
  for (uint32_t i : order) {
    FreeNode* n = reinterpret_cast<FreeNode*>(base + static_cast<size_t>(i) * stride);
    n->size = 24 + 4 * i;
    if (!FreeTreeInsert(&root, n)) abort();
  }
  const uint32_t rounds = 2000000;
  std::vector<uint32_t> keys(rounds);
  for (uint32_t& k : keys) k = 24 + 4 * (rng() % sizes);
  double t0 = Now();
  for (uint32_t k : keys) {
    FreeNode* n = FreeTreeFit(root, k);
    FreeTreeRemove(&root, n);
    FreeTreeInsert(&root, n);
  }
  return (Now() - t0) * 1e9 / rounds;
}

// Kilobytes of transparent huge pages this process has mapped.
long HugePageKb() {
  FILE* f = fopen("/proc/self/smaps_rollup", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (fgets(line, sizeof(line), f)) {
    if (sscanf(line, "AnonHugePages: %ld kB", &kb) == 1) break;
  }
  fclose(f);
  return kb;
}

// The pool region, advised to huge pages when asked.
void* MapPool(bool huge) {
  const size_t kHuge = 2u << 20;
  size_t bytes = kPoolBytes + (huge ? kHuge : 0);
  void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  if (!huge) return m;
  void* region = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(m) + kHuge - 1) & ~(kHuge - 1));
  madvise(region, kPoolBytes, MADV_HUGEPAGE);
  return region;
}

// glibc's heap on huge pages too: one large first extension, never trimmed, advised like the pool.
bool HugeGlibcHeap() {
  const int kPad = 128 << 20;  // above the workload's peak; a 32-bit brk area may not hold the pool's size
  if (!mallopt(M_TOP_PAD, kPad) || !mallopt(M_TRIM_THRESHOLD, INT32_MAX) || !mallopt(M_MMAP_THRESHOLD, 512 * 1024))
    return false;
  uintptr_t start = reinterpret_cast<uintptr_t>(sbrk(0));
  void* volatile grow = malloc(256 * 1024);  // more than the top chunk holds: the heap grows by the pad
  free(grow);
  uintptr_t end = reinterpret_cast<uintptr_t>(sbrk(0));
  const uintptr_t kHuge = 2u << 20;
  uintptr_t from = (start + kHuge - 1) & ~(kHuge - 1);
  return end >= from + kPad / 2 && madvise(reinterpret_cast<void*>(from), end - from, MADV_HUGEPAGE) == 0;
}
}  // namespace

// The loader runs with paging off, so on a PC no heap walk misses the TLB; "--huge-pages" puts both
// heaps on transparent huge pages to come closer to that (both gain, the ratio hardly moves).
// "bench_heap [--huge-pages] high" or "... glibc" replays the main workload once on that heap alone
// and skips everything else, for profiling (valgrind --tool=callgrind).
int main(int argc, char** argv) {
  bool huge = argc > 1 && strcmp(argv[1], "--huge-pages") == 0;
  if (huge) {
    --argc;
    ++argv;
    if (!HugeGlibcHeap()) {
      fprintf(stderr, "glibc's heap cannot be put on huge pages\n");
      return 1;
    }
  }
  void* region = MapPool(huge);
  if (region == nullptr || !PoolInit(UserPool(), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(region)), kPoolBytes)) {
    fprintf(stderr, "no room for the pool\n");
    return 1;
  }
  std::vector<Op> ops = MakeOps(42);
  if (argc > 1) {
    bool high = strcmp(argv[1], "high") == 0;
    double rate = high ? Replay<High>(ops) : Replay<Glibc>(ops);
    printf("%s: %.2f Mops/s\n", high ? "high heap" : "glibc", rate / 1e6);
    return 0;
  }
  uint32_t counts[3] = {};
  for (const Op& op : ops) ++counts[op.kind];
  printf("workload: %u ops (%u malloc, %u free, %u realloc), sizes 1 B..64 KiB log-uniform, <= %u live\n",
         kOps, counts[kMalloc], counts[kFree], counts[kRealloc], kMaxLive);
  printf("pages: %s\n", huge ? "transparent huge pages for both heaps"
                              : "4 KiB for both heaps");
  Compare("malloc/free/realloc", ops, 0);
  Compare("malloc/free only", WithoutReallocs(ops), 0);
  // glibc may grow or shrink in place; the high heap always moves and copies.
  const uint32_t kReallocs = 300000;
  Compare("realloc only", ReallocsOnly(43, kReallocs), kMaxLive / 2);

  printf("free tree, take a size and put it back, by number of distinct free sizes (log2 n / log2 100):\n");
  const uint32_t sizes[] = {100, 10000, 60000};
  double packed0 = 0, spread0 = 0;
  for (uint32_t n : sizes) {
    double packed = TreeNsPerOp(n, sizeof(FreeNode)), spread = TreeNsPerOp(n, 256);
    if (packed0 == 0) {
      packed0 = packed;
      spread0 = spread;
    }
    printf("  %6u sizes (%.2f)  packed %6.1f ns/op %5.2fx   spread %6.1f ns/op %5.2fx\n", n,
           log2(static_cast<double>(n)) / log2(100.0), packed, packed / packed0, spread, spread / spread0);
  }
  if (huge) printf("huge pages mapped at the end: %ld KiB\n", HugePageKb());
  return 0;
}
