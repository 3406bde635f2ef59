// Pieces of the memory subsystem shared between its files (and its tests).
#pragma once
#include <stdint.h>
#include "loader/memory/memory.h"

struct MemoryRange {
  uint32_t base, end;  // [base, end)
};

// Where the kernel pool goes and which holes of the memory map inside it are reserved.
#define KERNEL_POOL_MAX_GAPS MEMORY_MAP_MAX_ENTRIES
struct KernelPoolLayout {
  uint32_t start, end;
  uint32_t gap_count;
  MemoryRange gaps[KERNEL_POOL_MAX_GAPS];  // ascending, inside (start, end)
};
// Plans the kernel pool above image_end. Usable pieces too small to carry a block's bookkeeping
// (between the pool's ends and the holes) are folded into the neighbouring hole. False when no
// usable memory lies above the image.
bool PlanKernelPool(const MemoryMap& map, uint64_t image_end, KernelPoolLayout* layout);
// The holes reserved by the last MemoryInit (the memory test leaves them alone).
const KernelPoolLayout& KernelPoolPlan();

// The word test behind TestHighMem over [base, base + 4 * words): pass 1 writes i + 1 to word i,
// pass 2 its complement; each word is saved, written, read back and restored. Words in the skip
// ranges (ascending, disjoint) are left alone. Returns the address of the first word that did not
// read back what was written (restored), or 0. Bus supplies Read, Write and Begin/End around each
// run of words (the loader keeps interrupts off there, so no handler sees a pattern).
template <class Bus>
uint32_t MemTestWords(Bus& bus, uint32_t base, uint32_t words, const MemoryRange* skip, uint32_t skip_count) {
  const uint32_t kRun = 4096;
  for (int pass = 0; pass < 2; ++pass) {
    uint32_t i = 0;
    uint32_t s = 0;
    while (i < words) {
      uint32_t addr = base + 4 * i;
      while (s < skip_count && skip[s].end <= addr) ++s;
      if (s < skip_count && skip[s].base < addr + 4) {
        i = (skip[s].end - base + 3) / 4;
        continue;
      }
      uint32_t stop = words - i < kRun ? words : i + kRun;
      if (s < skip_count && skip[s].base < base + 4 * stop) stop = (skip[s].base - base) / 4;
      bus.Begin();
      for (; i < stop; ++i) {
        uint32_t a = base + 4 * i;
        uint32_t pattern = pass == 0 ? i + 1 : ~(i + 1);
        uint32_t saved = bus.Read(a);
        bus.Write(a, pattern);
        uint32_t got = bus.Read(a);
        bus.Write(a, saved);
        if (got != pattern) {
          bus.End();
          return a;
        }
      }
      bus.End();
    }
  }
  return 0;
}
