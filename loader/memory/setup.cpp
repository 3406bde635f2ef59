// The three pools and their start-up: low pool under 1 MB, kernel pool above the loader image, the
// user pool as one big block of the kernel pool.
#include "loader/base/lib.h"
#include "loader/memory/memory.h"
#include "loader/memory/memory_internal.h"
#include "loader/platform/platform.h"

namespace {
const uint32_t kOneMb = 0x100000;
// Highest address a pool may reach; keeps every block computation inside 32 bits.
const uint64_t kTop = 0xFFFFF000u;
// Usable memory shorter than this between the pool's ends and a hole cannot carry a block.
const uint32_t kMinPiece = 64;

MemoryPool g_low;
MemoryPool g_kernel;
MemoryPool g_user;
KernelPoolLayout g_plan;
uint32_t g_physical_size = kOneMb;

uint64_t Clip(uint64_t a) { return a < kTop ? a : kTop; }

void DropGap(KernelPoolLayout* l, uint32_t i) {
  for (uint32_t j = i; j + 1 < l->gap_count; ++j) l->gaps[j] = l->gaps[j + 1];
  --l->gap_count;
}

void PlanE820(const MemoryMap& map, uint64_t image_end, KernelPoolLayout* l) {
  MemoryRange e[MEMORY_MAP_MAX_ENTRIES];
  uint32_t n = 0;
  for (uint32_t i = 0; i < map.count && i < MEMORY_MAP_MAX_ENTRIES; ++i) {
    const MemoryMapEntry& m = map.entries[i];
    uint64_t base = (static_cast<uint64_t>(m.base_high) << 32) | m.base_low;
    uint64_t end = Clip(base + ((static_cast<uint64_t>(m.length_high) << 32) | m.length_low));
    if (base >= end) continue;
    // Insertion sort by base.
    uint32_t j = n++;
    for (; j > 0 && e[j - 1].base > base; --j) e[j] = e[j - 1];
    e[j].base = static_cast<uint32_t>(base);
    e[j].end = static_cast<uint32_t>(end);
  }
  if (n == 0) return;
  uint64_t start = image_end > e[0].base ? image_end : e[0].base;
  if (start >= kTop) return;
  l->start = static_cast<uint32_t>(start);
  uint32_t cur = l->start;
  for (uint32_t i = 0; i < n; ++i) {
    if (e[i].end <= cur) continue;
    if (e[i].base > cur) l->gaps[l->gap_count++] = MemoryRange{cur, e[i].base};
    cur = e[i].end;
  }
  l->end = cur;
}
}  // namespace

bool PlanKernelPool(const MemoryMap& map, uint64_t image_end, KernelPoolLayout* l) {
  memset(l, 0, sizeof *l);
  if (map.kind == MEMORY_MAP_E820) {
    PlanE820(map, image_end, l);
  } else {
    uint64_t start = image_end > kOneMb ? image_end : kOneMb;
    uint64_t end = Clip(kOneMb + ((static_cast<uint64_t>(map.entries[0].length_high) << 32) |
                                  map.entries[0].length_low));
    if (start < end) {
      l->start = static_cast<uint32_t>(start);
      l->end = static_cast<uint32_t>(end);
    }
  }
  // Fold slivers: a hole at the very start moves the start, one at the very end moves the end, and
  // two holes with hardly anything between them become one.
  while (l->gap_count > 0 && l->gaps[0].base - l->start < kMinPiece) {
    l->start = l->gaps[0].end;
    DropGap(l, 0);
  }
  while (l->gap_count > 0 && l->end - l->gaps[l->gap_count - 1].end < kMinPiece) {
    l->end = l->gaps[l->gap_count - 1].base;
    --l->gap_count;
  }
  for (uint32_t i = 0; i + 1 < l->gap_count;) {
    if (l->gaps[i + 1].base - l->gaps[i].end < kMinPiece) {
      l->gaps[i].end = l->gaps[i + 1].end;
      DropGap(l, i + 1);
    } else {
      ++i;
    }
  }
  return l->end > l->start;
}

const KernelPoolLayout& KernelPoolPlan() { return g_plan; }

MemoryPool* LowPool() { return &g_low; }
MemoryPool* KernelPool() { return &g_kernel; }
MemoryPool* UserPool() { return &g_user; }

bool MemoryInit(const BootInfo& info) {
  bool ok = true;
  g_physical_size = kOneMb;

  RealModeRegs r;
  memset(&r, 0, sizeof r);
  RealModeInt(0x12, &r, &r);
  uint32_t kb = r.eax & 0xFFFF;
  // Conventional memory ending below the low pool's start leaves no low pool.
  if (!PoolInit(&g_low, LOW_POOL_START, kb > LOW_POOL_START / 1024 ? kb * 1024 - LOW_POOL_START : 0)) ok = false;

  MemoryMap map;
  MemoryProbe(&map);
  uint64_t image_end = static_cast<uint64_t>(info.load_address) + info.loaded_size;
  if (PlanKernelPool(map, image_end, &g_plan) && PoolInit(&g_kernel, g_plan.start, g_plan.end - g_plan.start)) {
    uint32_t usable = g_plan.end - g_plan.start;
    for (uint32_t i = 0; i < g_plan.gap_count; ++i) {
      const MemoryRange& g = g_plan.gaps[i];
      if (PoolReserve(&g_kernel, g.base, g.end - g.base)) {
        usable -= g.end - g.base;
      } else {
        ok = false;
      }
    }
    g_physical_size += usable;
  } else {
    memset(&g_plan, 0, sizeof g_plan);
    PoolInit(&g_kernel, 0, 0);
    ok = false;
  }

  uint32_t largest = PoolLargestFree(&g_kernel);
  void* block = largest > USER_POOL_KERNEL_RESERVE ? PoolAlloc(&g_kernel, largest - USER_POOL_KERNEL_RESERVE) : nullptr;
  uint32_t block_addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block));
  if (block == nullptr || !PoolInit(&g_user, block_addr, PoolBlockSize(&g_kernel, block))) {
    PoolFree(&g_kernel, block);
    PoolInit(&g_user, 0, 0);
    ok = false;
  }
  return ok;
}

MemoryFigures MemoryStartupFigures() {
  MemoryFigures f;
  f.low_free = PoolFreeTotal(&g_low);
  f.low_largest = PoolLargestFree(&g_low);
  f.kernel_free = PoolFreeTotal(&g_kernel);
  f.kernel_largest = PoolLargestFree(&g_kernel);
  f.user_free = PoolFreeTotal(&g_user);
  return f;
}

void UserPoolReset() { PoolInit(&g_user, g_user.start, g_user.length); }

uint32_t GetPhysicalMemorySize() { return g_physical_size; }
uint32_t MemoryEnd() { return g_plan.end; }
