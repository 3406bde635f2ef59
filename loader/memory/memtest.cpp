// TestHighMem: a non-destructive pattern test of the user and the kernel pool regions.
#include "loader/memory/memory.h"
#include "loader/memory/memory_internal.h"
#include "loader/platform/hw.h"

namespace {
// Below TestHighMem's frame lie the frames of the test itself, whose spilled variables must not be
// overwritten by a pattern while in use (a module's stack lies inside the user pool).
const uint32_t kOwnStack = 4096;
const uint32_t kMaxSkips = KERNEL_POOL_MAX_GAPS + 1;

// Interrupts stay off while a run of words holds test patterns, so no handler reads a pattern or
// has a write undone by the restore.
struct PhysBus {
  uint32_t saved_if;
  uint32_t Read(uint32_t a) { return *reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(a)); }
  void Write(uint32_t a, uint32_t v) { *reinterpret_cast<volatile uint32_t*>(static_cast<uintptr_t>(a)) = v; }
  void Begin() { saved_if = HwSaveDisableInterrupts(); }
  void End() { HwRestoreInterrupts(saved_if); }
};

// The ranges left alone, ascending and disjoint: the holes of the memory map (not RAM) and our stack.
uint32_t SkipList(MemoryRange own_stack, MemoryRange* out) {
  const KernelPoolLayout& plan = KernelPoolPlan();
  uint32_t n = 0;
  for (uint32_t i = 0; i < plan.gap_count; ++i) out[n++] = plan.gaps[i];
  uint32_t j = n++;
  for (; j > 0 && out[j - 1].base > own_stack.base; --j) out[j] = out[j - 1];
  out[j] = own_stack;
  uint32_t m = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (m > 0 && out[i].base <= out[m - 1].end) {
      if (out[i].end > out[m - 1].end) out[m - 1].end = out[i].end;
    } else {
      out[m++] = out[i];
    }
  }
  return m;
}

__attribute__((noinline)) uint32_t TestPools(MemoryRange own_stack) {
  MemoryRange skip[kMaxSkips];
  uint32_t skips = SkipList(own_stack, skip);
  PhysBus bus;
  const MemoryPool* pools[2] = {UserPool(), KernelPool()};
  for (const MemoryPool* p : pools) {
    uint32_t bad = MemTestWords(bus, p->start, p->length / 4, skip, skips);
    if (bad != 0) return bad;
  }
  return 0;
}
}  // namespace

int TestHighMem(uint32_t* failing_word) {
  uint32_t frame = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
  // From well below our callee frames up to our return address and argument.
  MemoryRange own_stack = {frame > kOwnStack ? frame - kOwnStack : 0, frame + 12};
  uint32_t bad = TestPools(own_stack);
  if (bad == 0) return 1;
  if (failing_word != nullptr) *failing_word = bad;
  return 0;
}
