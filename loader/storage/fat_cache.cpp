// The in-memory first FAT of a volume: entries, the dirty range, the ordered flush, allocation and
// chain walks.
#include "loader/console/console.h"
#include "loader/base/lib.h"
#include "loader/platform/platform.h"
#include "loader/storage/fat_internal.h"

namespace {

constexpr uint32_t kFloppyIdleTicks = 1000;

// First byte of entry k and the byte after it.
uint32_t EntryByte(const Volume* v, uint32_t k) { return v->fat_type == FAT_TYPE_12 ? k + k / 2 : 2 * k; }

uint16_t EntryIn(const Volume* v, const uint8_t* fat, uint32_t k) {
  uint32_t at = EntryByte(v, k);
  uint16_t word = static_cast<uint16_t>(fat[at] | (fat[at + 1] << 8));
  if (v->fat_type != FAT_TYPE_12) return word;
  return (k & 1) ? static_cast<uint16_t>(word >> 4) : static_cast<uint16_t>(word & 0x0FFF);
}

void PutEntry(const Volume* v, uint8_t* fat, uint32_t k, uint16_t value) {
  uint32_t at = EntryByte(v, k);
  uint16_t word = static_cast<uint16_t>(fat[at] | (fat[at + 1] << 8));
  if (v->fat_type == FAT_TYPE_12) {
    value &= 0x0FFF;
    word = (k & 1) ? static_cast<uint16_t>((word & 0x000F) | (value << 4))
                   : static_cast<uint16_t>((word & 0xF000) | value);
  } else {
    word = value;
  }
  fat[at] = static_cast<uint8_t>(word);
  fat[at + 1] = static_cast<uint8_t>(word >> 8);
}

void DropCache(Volume* v) {
  StorageFree(v->fat_cache);
  v->fat_cache = nullptr;
  v->fat_cache_size = 0;
  v->fat_dirty = false;
  v->fat_disk_stale = false;
  v->dirty_first = v->dirty_end = 0;
}

}  // namespace

uint16_t FatEndOfChain(const Volume* v) { return v->fat_type == FAT_TYPE_12 ? 0xFFF : 0xFFFF; }
uint16_t FatBadCluster(const Volume* v) { return v->fat_type == FAT_TYPE_12 ? 0xFF7 : 0xFFF7; }
bool FatIsEndOfChain(const Volume* v, uint32_t value) {
  return v->fat_type == FAT_TYPE_12 ? value >= 0xFF8 && value <= 0xFFF : value >= 0xFFF8 && value <= 0xFFFF;
}

uint16_t FatGet(const Volume* v, uint32_t k) {
  // Outside the cache reads as a bad cluster, which ends every walk.
  if (!v->fat_cache || EntryByte(v, k) + 1 >= v->fat_cache_size) return FatBadCluster(v);
  return EntryIn(v, v->fat_cache, k);
}

void FatSet(Volume* v, uint32_t k, uint16_t value) {
  if (!v->fat_cache || EntryByte(v, k) + 1 >= v->fat_cache_size) return;
  PutEntry(v, v->fat_cache, k, value);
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
  // The cache, and behind it the FAT as it is on disk, from which a flush plans its write order.
  v->fat_cache = static_cast<uint8_t*>(StorageAlloc(2 * size));
  if (!v->fat_cache) {
    SetLastError(ERR_OUT_OF_MEMORY);
    return false;
  }
  v->fat_cache_size = size;
  if (fresh) {
    memset(v->fat_cache, 0, 2 * size);
  } else if (!VolumeIO(v, false, v->fat_lba, v->boot.fat_size, v->fat_cache)) {
    DropCache(v);
    return false;
  } else {
    memcpy(v->fat_cache + size, v->fat_cache, size);
  }
  v->fat_dirty = false;
  v->dirty_first = v->dirty_end = 0;
  v->fat_access_tick = TickCount();
  return true;
}

namespace {

// The order in which a flush brings the disk from its old FAT to the new one. Every sector write
// leaves a FAT that names no free cluster from a live chain: first the entries of clusters that
// were free (nothing names them yet), then the links between used clusters, last the clusters that
// become free (nothing names them any more).
enum Phase { kNone, kTaken, kRelinked, kFreed };

Phase PhaseOf(uint16_t before, uint16_t after) {
  if (before == after) return kNone;
  if (before == 0) return kTaken;
  return after == 0 ? kFreed : kRelinked;
}

uint8_t* DiskCopy(Volume* v) { return v->fat_cache + v->fat_cache_size; }

// A FAT12 entry whose two bytes lie in two sectors.
bool Straddles(const Volume* v, uint32_t k) {
  uint32_t at = EntryByte(v, k);
  return v->fat_type == FAT_TYPE_12 && (at + 1) % v->boot.bytes_per_sector == 0;
}

// The value seen when only the first (or only the second) of its two sectors has been written.
// Even entries keep their low 8 bits in the first byte, odd ones their low 4 bits.
uint16_t HalfWritten(uint32_t k, uint16_t before, uint16_t after, bool first_sector) {
  uint16_t low = (k & 1) ? 0x00F : 0x0FF;
  if (!first_sector) low = static_cast<uint16_t>(~low & 0xFFF);
  return static_cast<uint16_t>((after & low) | (before & ~low & 0xFFF));
}

// Whether a half-written entry may be seen: an end of chain (the chain ends there, as before an
// append), free, or for clusters no chain names a cluster number at all.
bool TornValueHarmless(const Volume* v, Phase phase, uint16_t torn, uint16_t before, uint16_t after) {
  if (torn == before || torn == after || FatIsEndOfChain(v, torn)) return true;
  return phase != kRelinked && (torn == 0 || (torn >= 2 && torn <= v->cluster_limit + 1));
}

}  // namespace

bool FatLinkSafe(Volume* v, uint32_t from, uint32_t to) {
  if (!Straddles(v, from) || !v->fat_cache) return true;
  uint16_t before = EntryIn(v, DiskCopy(v), from);
  if (before == 0) return true;  // not part of a chain on disk yet
  uint16_t after = static_cast<uint16_t>(to);
  return TornValueHarmless(v, kRelinked, HalfWritten(from, before, after, true), before, after) ||
         TornValueHarmless(v, kRelinked, HalfWritten(from, before, after, false), before, after);
}

namespace {

// Writes sectors [first, first + count) of the on-disk copy to every FAT copy.
bool WriteSectors(Volume* v, uint32_t first, uint32_t count) {
  uint32_t bps = v->boot.bytes_per_sector;
  for (uint32_t i = 0; i < v->boot.fat_count; ++i) {
    uint32_t lba = v->fat_lba + i * v->boot.fat_size + first;
    if (!VolumeIO(v, true, lba, count, DiskCopy(v) + first * bps)) return false;
  }
  return true;
}

// One phase: applies its changes to the on-disk copy and writes the sectors they touch (marks: 1
// touched, 2 touched and written only after the sector behind it). Sectors go in ascending runs,
// except where a straddling entry is harmless half-written only when its second sector goes first.
bool FlushPhase(Volume* v, Phase phase, uint8_t* marks) {
  uint32_t bps = v->boot.bytes_per_sector;
  uint32_t sectors = v->boot.fat_size;
  memset(marks, 0, sectors);
  bool any = false;
  for (uint32_t k = v->dirty_first; k < v->dirty_end; ++k) {
    uint16_t before = EntryIn(v, DiskCopy(v), k), after = EntryIn(v, v->fat_cache, k);
    if (PhaseOf(before, after) != phase) continue;
    uint32_t s = EntryByte(v, k) / bps, t = (EntryByte(v, k) + 1) / bps;
    if (t >= sectors) continue;
    if (!marks[s]) marks[s] = 1;
    if (!marks[t]) marks[t] = 1;
    if (Straddles(v, k) && !TornValueHarmless(v, phase, HalfWritten(k, before, after, true), before, after) &&
        TornValueHarmless(v, phase, HalfWritten(k, before, after, false), before, after)) {
      marks[s] = 2;
    }
    PutEntry(v, DiskCopy(v), k, after);
    any = true;
  }
  for (uint32_t s = 0; any && s < sectors;) {
    if (!marks[s]) {
      ++s;
      continue;
    }
    uint32_t e = s;
    if (marks[s] == 2) {
      // s .. e-1 each wait for the sector behind them: e first, then back down to s.
      while (e < sectors && marks[e] == 2) ++e;
      for (uint32_t i = e + 1; i-- > s;) {
        if (i < sectors && marks[i] && !WriteSectors(v, i, 1)) return false;
      }
      s = e + 1;
      continue;
    }
    while (e + 1 < sectors && marks[e + 1] == 1) ++e;
    if (!WriteSectors(v, s, e - s + 1)) return false;
    s = e + 1;
  }
  return true;
}

bool FlushOrdered(Volume* v) {
  if (v->fat_disk_stale) {
    // An earlier flush failed half-way: what the disk holds is read again.
    if (!VolumeIO(v, false, v->fat_lba, v->boot.fat_size, DiskCopy(v))) return false;
    v->fat_disk_stale = false;
  }
  uint8_t* marks = static_cast<uint8_t*>(StorageAlloc(v->boot.fat_size));
  if (!marks) {
    SetLastError(ERR_OUT_OF_RESOURCES);
    return false;
  }
  bool ok = true;
  for (int phase = kTaken; phase <= kFreed; ++phase) ok = ok && FlushPhase(v, static_cast<Phase>(phase), marks);
  StorageFree(marks);
  return ok;
}

}  // namespace

bool FatCacheFlush(uint8_t drive, bool whole) {
  Volume* v = VolumeOf(drive);
  if (!v) return false;
  if (v->fat_cache && (v->fat_dirty || whole)) {
    bool ok;
    if (whole) {
      memcpy(DiskCopy(v), v->fat_cache, v->fat_cache_size);
      ok = WriteSectors(v, 0, v->boot.fat_size);
    } else {
      ok = v->dirty_end <= v->dirty_first || FlushOrdered(v);
    }
    if (!ok) {
      v->fat_disk_stale = true;
      SysMsg("Filesystem on %#x damaged, failed to flush FAT-cache", drive);
      return false;
    }
  }
  v->fat_dirty = false;
  v->dirty_first = v->dirty_end = 0;
  v->fat_access_tick = TickCount();
  return true;
}

uint16_t AllocateCluster(uint8_t drive, uint32_t value, uint32_t linked_from) {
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
    if (FatGet(v, k) != 0 || (linked_from && !FatLinkSafe(v, linked_from, k))) continue;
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

ChainFit ChainFitsSize(Volume* v, uint16_t first, uint32_t size) {
  uint32_t cs = ClusterBytes(v);
  uint32_t needed = size / cs + (size % cs ? 1 : 0);
  if (needed == 0 || !ClusterInRange(v, first)) return ChainFit::kFits;  // the reads find these ends
  if (needed > v->cluster_limit) return ChainFit::kDamaged;            // more clusters than the volume has
  uint32_t bits = v->cluster_limit + 2;
  uint8_t* seen = static_cast<uint8_t*>(StorageAlloc(bits / 8 + 1));
  if (!seen) return ChainFit::kNoMemory;
  memset(seen, 0, bits / 8 + 1);
  bool ok = true;
  uint32_t current = first;
  for (uint32_t i = 0; i < needed && ClusterInRange(v, current); ++i) {
    if (seen[current / 8] & (1u << (current % 8))) {
      ok = false;
      break;
    }
    seen[current / 8] = static_cast<uint8_t>(seen[current / 8] | (1u << (current % 8)));
    current = FatGet(v, current);
  }
  StorageFree(seen);
  return ok ? ChainFit::kFits : ChainFit::kDamaged;
}

void FreeChain(Volume* v, uint16_t first) {
  uint32_t current = first;
  for (uint32_t i = 0; i <= v->cluster_limit && ClusterInRange(v, current); ++i) {
    uint32_t next = FatGet(v, current);
    FatSet(v, current, 0);
    current = next;
  }
}
