// The in-memory first FAT of a volume: entries, the dirty range, allocation and chain walks.
#include "loader/console/console.h"
#include "loader/base/lib.h"
#include "loader/platform/platform.h"
#include "loader/storage/fat_internal.h"

namespace {

constexpr uint32_t kFloppyIdleTicks = 1000;

// First byte of entry k and the byte after it.
uint32_t EntryByte(const Volume* v, uint32_t k) { return v->fat_type == FAT_TYPE_12 ? k + k / 2 : 2 * k; }

void DropCache(Volume* v) {
  StorageFree(v->fat_cache);
  v->fat_cache = nullptr;
  v->fat_cache_size = 0;
  v->fat_dirty = false;
  v->dirty_first = v->dirty_end = 0;
}

}  // namespace

uint16_t FatEndOfChain(const Volume* v) { return v->fat_type == FAT_TYPE_12 ? 0xFFF : 0xFFFF; }
uint16_t FatBadCluster(const Volume* v) { return v->fat_type == FAT_TYPE_12 ? 0xFF7 : 0xFFF7; }
bool FatIsEndOfChain(const Volume* v, uint32_t value) {
  return v->fat_type == FAT_TYPE_12 ? value >= 0xFF8 && value <= 0xFFF : value >= 0xFFF8 && value <= 0xFFFF;
}

uint16_t FatGet(const Volume* v, uint32_t k) {
  uint32_t at = EntryByte(v, k);
  // Outside the cache reads as a bad cluster, which ends every walk.
  if (!v->fat_cache || at + 1 >= v->fat_cache_size) return FatBadCluster(v);
  uint16_t word = static_cast<uint16_t>(v->fat_cache[at] | (v->fat_cache[at + 1] << 8));
  if (v->fat_type != FAT_TYPE_12) return word;
  return (k & 1) ? static_cast<uint16_t>(word >> 4) : static_cast<uint16_t>(word & 0x0FFF);
}

void FatSet(Volume* v, uint32_t k, uint16_t value) {
  uint32_t at = EntryByte(v, k);
  if (!v->fat_cache || at + 1 >= v->fat_cache_size) return;
  uint16_t word = static_cast<uint16_t>(v->fat_cache[at] | (v->fat_cache[at + 1] << 8));
  if (v->fat_type == FAT_TYPE_12) {
    value &= 0x0FFF;
    word = (k & 1) ? static_cast<uint16_t>((word & 0x000F) | (value << 4))
                   : static_cast<uint16_t>((word & 0xF000) | value);
  } else {
    word = value;
  }
  v->fat_cache[at] = static_cast<uint8_t>(word);
  v->fat_cache[at + 1] = static_cast<uint8_t>(word >> 8);
  v->fat_dirty = true;
  if (v->dirty_first == 0 || v->dirty_first > k) v->dirty_first = k;
  if (v->dirty_end == 0 || v->dirty_end < k + 1) v->dirty_end = k + 1;
}

bool FatCacheLoad(uint8_t drive, bool fresh) {
  Volume* v = VolumeOf(drive);
  if (!v) return false;
  bool idle_floppy = drive <= 0x01 && v->fat_cache && !v->fat_dirty &&
                     TickCount() - v->fat_access_tick > kFloppyIdleTicks;
  if (fresh || idle_floppy) {
    // Re-reading the boot sector and FAT notices a changed diskette.
    DropCache(v);
    v->mounted = false;
    if (!VolumeMount(drive)) return false;
  }
  if (!v->mounted) return false;
  if (v->fat_cache) {
    v->fat_access_tick = TickCount();
    return true;
  }
  uint32_t size = static_cast<uint32_t>(v->boot.fat_size) * v->boot.bytes_per_sector;
  v->fat_cache = static_cast<uint8_t*>(StorageAlloc(size));
  if (!v->fat_cache) {
    SetLastError(ERR_OUT_OF_MEMORY);
    return false;
  }
  v->fat_cache_size = size;
  if (fresh) {
    memset(v->fat_cache, 0, size);
  } else if (!VolumeIO(v, false, v->fat_lba, v->boot.fat_size, v->fat_cache)) {
    DropCache(v);
    return false;
  }
  v->fat_dirty = false;
  v->dirty_first = v->dirty_end = 0;
  v->fat_access_tick = TickCount();
  return true;
}

bool FatCacheFlush(uint8_t drive, bool whole) {
  Volume* v = VolumeOf(drive);
  if (!v) return false;
  if (v->fat_cache && (v->fat_dirty || whole)) {
    uint32_t bps = v->boot.bytes_per_sector;
    uint32_t first = 0, last = v->boot.fat_size - 1u;
    if (!whole) {
      first = EntryByte(v, v->dirty_first) / bps;
      uint32_t last_byte = EntryByte(v, v->dirty_end - 1) + 1;
      last = last_byte / bps;
      if (last >= v->boot.fat_size) last = v->boot.fat_size - 1u;
    }
    for (uint32_t i = 0; i < v->boot.fat_count; ++i) {
      uint32_t lba = v->fat_lba + i * v->boot.fat_size + first;
      if (!VolumeIO(v, true, lba, last - first + 1, v->fat_cache + first * bps)) {
        SysMsg("Filesystem on %#x damaged, failed to flush FAT-cache", drive);
        return false;
      }
    }
  }
  v->fat_dirty = false;
  v->dirty_first = v->dirty_end = 0;
  v->fat_access_tick = TickCount();
  return true;
}

uint16_t AllocateCluster(uint8_t drive, uint32_t value) {
  if (!FatCacheLoad(drive, false)) return 0;
  Volume* v = VolumeOf(drive);
  uint32_t limit = v->cluster_limit;
  if (limit <= 2) return 0;
  uint32_t hint = v->next_free_hint ? v->next_free_hint : 1;
  if (hint >= limit) hint = 1;
  // After the hint up to N - 1, then from cluster 2 round to the hint itself: cluster 1 is reserved.
  for (uint32_t i = 0; i < limit - 2; ++i) {
    uint32_t k = hint + 1 + i;
    if (k >= limit) k -= limit - 2;
    if (FatGet(v, k) != 0) continue;
    if (value != FAT_NO_VALUE) FatSet(v, k, static_cast<uint16_t>(value));
    v->next_free_hint = static_cast<uint16_t>(k);
    return static_cast<uint16_t>(k);
  }
  return 0;
}

uint16_t FindNCluster(uint8_t drive, uint16_t start, uint32_t n) {
  if (!FatCacheLoad(drive, false)) return 0;
  Volume* v = VolumeOf(drive);
  if (FatIsEndOfChain(v, start) || start == FatBadCluster(v) || !ClusterInRange(v, start)) {
    SetLastError(ERR_INVALID_PARAMS);
    return 0;
  }
  uint32_t steps = v->fat_type == FAT_TYPE_12 ? 0xFFF : 0xFFFF;
  uint32_t current = start;
  for (uint32_t i = 1;; ++i) {
    if (n != 0 && i == n) return static_cast<uint16_t>(current);
    uint32_t next = FatGet(v, current);
    if (FatIsEndOfChain(v, next) || next == FatBadCluster(v)) {
      if (n == 0) return static_cast<uint16_t>(current);
      SetLastError(ERR_INVALID_PARAMS);
      return 0;
    }
    // A free or out-of-range link is damage as much as a loop is.
    if (i >= steps || !ClusterInRange(v, next)) break;
    current = next;
  }
  SysMsg("FAT chain damaged on %#x (FindNCluster)", drive);
  SetLastError(ERR_FAT_DAMAGED);
  return 0;
}

void FreeChain(Volume* v, uint16_t first) {
  uint32_t current = first;
  for (uint32_t i = 0; i <= v->cluster_limit && ClusterInRange(v, current); ++i) {
    uint32_t next = FatGet(v, current);
    FatSet(v, current, 0);
    current = next;
  }
}
