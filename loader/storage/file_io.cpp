// Reading, writing and seeking through a handle's buffer: a window of sectors of one run of clusters
// that ends at the end of a track, so that sequential access costs one disk call per track.
#include "loader/console/console.h"
#include "loader/base/lib.h"
#include "loader/platform/platform.h"
#include "loader/storage/fat_internal.h"

namespace {

enum class Load { kOk, kNoData, kFailed };

bool CanRead(const FileHandle* f) { return f->flags & (FAT_OPEN_READ | FAT_OPEN_READWRITE); }
bool CanWrite(const FileHandle* f) { return f->flags & (FAT_OPEN_WRITE | FAT_OPEN_READWRITE); }

uint32_t WindowBytes(const FileHandle* f, const Volume* v) {
  return static_cast<uint32_t>(f->run_sectors) * v->boot.bytes_per_sector;
}

// Sectors a window from lba may hold: the buffer's capacity and no more than the rest of the track,
// since the block layer splits every transfer at a track boundary.
uint32_t WindowLimit(const FileHandle* f, const Volume* v, uint32_t lba) {
  uint32_t limit = f->buffer_capacity;
  uint32_t track = v->geometry.sectors_per_track;
  if (track == 0) return limit;
  uint32_t scale = v->boot.bytes_per_sector / 512u;
  uint32_t rest = DiskTrackRemainder(v->drive, lba * scale);
  if (rest == 0) rest = track;
  // A logical sector across a track boundary cannot end there; the next track's end can.
  while (rest < scale) rest += track;
  if (rest / scale < limit) limit = rest / scale;
  return limit;
}

// The cursor `at` bytes after the start of the window's first cluster; the end of a cluster stays
// in that cluster (next_offset = cluster size), as a seek to the end of a whole cluster leaves it.
void CursorAt(FileHandle* f, const Volume* v, uint32_t at) {
  uint32_t cs = ClusterBytes(v);
  uint32_t k = at ? (at - 1) / cs : 0;
  f->loaded = false;
  f->prev_last = 0;
  f->next_load = static_cast<uint16_t>(f->run_first + k);
  f->next_offset = at - k * cs;
}

// Turns an exhausted buffer into the cursor behind its last sector.
void LeaveExhausted(FileHandle* f, const Volume* v) {
  if (f->loaded && !f->changed && f->offset >= WindowBytes(f, v)) {
    CursorAt(f, v, (static_cast<uint32_t>(f->run_lead) + f->run_sectors) * v->boot.bytes_per_sector);
  }
}

void TakeWindow(FileHandle* f, uint32_t first, uint32_t count, uint32_t lead, uint32_t sectors, uint32_t offset) {
  f->loaded = true;
  f->changed = false;
  f->run_first = static_cast<uint16_t>(first);
  f->run_count = static_cast<uint16_t>(count);
  f->run_lead = static_cast<uint16_t>(lead);
  f->run_sectors = static_cast<uint16_t>(sectors);
  f->offset = offset;
  f->next_load = 0;
  f->next_offset = 0;
}

Load LoadBuffer(FileHandle* f, Volume* v) {
  LeaveExhausted(f, v);
  uint32_t cs = ClusterBytes(v);
  if (f->next_load && f->next_offset >= cs) {
    f->prev_last = f->next_load;
    f->next_load = 0;
    f->next_offset = 0;
  }
  uint32_t start = f->next_load;
  if (!start) {
    if (!f->prev_last) return Load::kNoData;
    start = FatGet(v, f->prev_last);
    if (FatIsEndOfChain(v, start)) return Load::kNoData;
  }
  if (!ClusterInRange(v, start)) {
    SysMsg("Broken FAT chain on %#x (read)", v->drive);
    return Load::kFailed;
  }
  // From the sector that holds the position through the contiguous clusters of the chain.
  uint32_t bps = v->boot.bytes_per_sector, spc = v->boot.sectors_per_cluster;
  uint32_t lead = f->next_offset / bps;
  uint32_t limit = WindowLimit(f, v, ClusterLba(v, start) + lead);
  uint32_t sectors = spc - lead < limit ? spc - lead : limit;
  uint32_t count = 1;
  while (sectors < limit && FatGet(v, start + count - 1) == start + count && ClusterInRange(v, start + count)) {
    sectors += spc < limit - sectors ? spc : limit - sectors;
    ++count;
  }
  if (!VolumeIO(v, false, ClusterLba(v, start) + lead, sectors, f->buffer)) return Load::kFailed;
  TakeWindow(f, start, count, lead, sectors, f->next_offset % bps);
  return Load::kOk;
}

// A window for new data at the end of the file from sector lead of cluster first, which is already
// the file's, over the free clusters that follow it on disk: a window is contiguous.
void StartNewWindow(FileHandle* f, Volume* v, uint16_t first, uint32_t lead) {
  uint16_t eoc = FatEndOfChain(v);
  uint32_t spc = v->boot.sectors_per_cluster;
  uint32_t limit = WindowLimit(f, v, ClusterLba(v, first) + lead);
  uint32_t sectors = spc - lead < limit ? spc - lead : limit;
  uint32_t count = 1;
  while (sectors < limit) {
    uint32_t next = first + count;
    if (next >= v->cluster_limit || FatGet(v, next) != 0 || !FatLinkSafe(v, next - 1, next)) break;
    FatSet(v, next, eoc);
    FatSet(v, next - 1, static_cast<uint16_t>(next));
    v->next_free_hint = static_cast<uint16_t>(next);
    sectors += spc < limit - sectors ? spc : limit - sectors;
    ++count;
  }
  memset(f->buffer, 0, sectors * v->boot.bytes_per_sector);
  TakeWindow(f, first, count, lead, sectors, 0);
}

// Makes room for the next byte of a write: a loaded buffer with space at the offset.
bool PrepareWrite(FileHandle* f, Volume* v) {
  if (f->loaded && f->offset < WindowBytes(f, v)) return true;
  if (f->loaded && f->changed && !FileFlush(f, false)) return false;
  LeaveExhausted(f, v);
  uint32_t cs = ClusterBytes(v);
  if (f->position < f->size) {
    if (LoadBuffer(f, v) == Load::kOk) return true;
    SetLastError(ERR_FAT_DAMAGED);  // the chain ends before the size says
    return false;
  }
  if (f->next_load && f->next_offset < cs) {
    // The end lies inside the file's last cluster: only a sector it shares with earlier bytes is read.
    if (f->next_offset % v->boot.bytes_per_sector) return LoadBuffer(f, v) == Load::kOk;
    if (f->next_offset == 0) FatSet(v, f->next_load, FatEndOfChain(v));
    StartNewWindow(f, v, f->next_load, f->next_offset / v->boot.bytes_per_sector);
    return true;
  }
  uint16_t after = f->next_load ? f->next_load : f->prev_last;
  uint16_t first = AllocateCluster(f->drive, FatEndOfChain(v), after);
  // On a nearly full FAT12 volume a link that a cut could tear beats no room at all.
  if (!first && after) first = AllocateCluster(f->drive, FatEndOfChain(v));
  if (!first) {
    SetLastError(ERR_OUT_OF_DISKSPACE);
    return false;
  }
  if (after) FatSet(v, after, first);
  else f->entry.first_cluster = first;
  StartNewWindow(f, v, first, 0);
  return true;
}

void Progress(FileHandle* f, uint32_t bit, uint32_t bytes) {
  if (!(f->progress_mode & bit)) return;
  f->counter += bytes;
  while (f->counter >= f->step) {
    f->counter -= f->step;
    f->callback(f->context, bit == FAT_PROGRESS_READS ? 0 : 1);
  }
}

FileHandle* CheckedFile(HandleHeader* handle, const void* pointer) {
  FileHandle* f = AsFile(handle);
  if (!f || !pointer) {
    SetLastError(ERR_INVALID_PARAMS);
    return nullptr;
  }
  if (f->detached) {
    SetLastError(ERR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (!VolumeReady(f->drive)) {
    SetLastError(ERR_DISK_NOT_READY);
    return nullptr;
  }
  return f;
}

uint32_t ReadCommon(HandleHeader* handle, void* buffer, uint32_t length, bool line_mode) {
  FileHandle* f = CheckedFile(handle, buffer);
  if (!f || length == 0 || !CanRead(f) || f->position >= f->size) return 0;
  Volume* v = VolumeOf(f->drive);
  if (length > f->size - f->position) length = f->size - f->position;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < length) {
    if (!f->loaded || f->offset >= WindowBytes(f, v)) {
      if (f->loaded && f->changed && !FileFlush(f, false)) break;
      if (LoadBuffer(f, v) != Load::kOk) break;
    }
    uint32_t n = WindowBytes(f, v) - f->offset;
    if (n > length - done) n = length - done;
    bool line_end = false;
    if (line_mode) {
      const uint8_t* p = f->buffer + f->offset;
      for (uint32_t i = 0; i < n && p[i]; ++i) {
        if (p[i] == '\n') {
          n = i + 1;
          line_end = true;
          break;
        }
      }
    }
    memcpy(out + done, f->buffer + f->offset, n);
    done += n;
    f->offset += n;
    f->position += n;
    Progress(f, FAT_PROGRESS_READS, n);
    if (line_end) break;
  }
  v->fat_access_tick = TickCount();
  return done;
}

}  // namespace

bool FileFlush(FileHandle* f, bool at_close) {
  Volume* v = VolumeOf(f->drive);
  uint32_t cs = ClusterBytes(v);
  if (f->loaded && f->changed) {
    uint32_t bps = v->boot.bytes_per_sector;
    uint32_t sectors = (f->offset + bps - 1) / bps;
    if (!VolumeIO(v, true, ClusterLba(v, f->run_first) + f->run_lead, sectors, f->buffer)) return false;
    f->changed = false;
    uint32_t at = f->run_lead * bps + f->offset;  // from the start of the window's first cluster
    uint32_t used = (at + cs - 1) / cs;
    if (used == 0) used = 1;
    if (f->position == f->size) {
      for (uint32_t i = used; i < f->run_count; ++i) FatSet(v, f->run_first + i, 0);
      FatSet(v, f->run_first + used - 1, FatEndOfChain(v));
    }
    CursorAt(f, v, at);
  }
  if (!at_close) return true;
  if (f->size == 0 && f->entry.first_cluster != f->disk_first_cluster) {
    // An empty file names no cluster on disk (a chain for size 0 is what checkers truncate).
    FreeChain(v, f->entry.first_cluster);
    f->entry.first_cluster = f->disk_first_cluster;
  }
  // Data, then the FAT, then the entry: a power cut leaves at worst lost clusters, never an entry
  // that names clusters the FAT on disk has free.
  if (!FatCacheFlush(f->drive, false)) return false;
  if (f->written_at_end || f->pending) {
    f->entry.size = f->size;
    DateStamp now = ClockStamp();
    if (now.ok) {
      f->entry.write_date = f->entry.access_date = now.date;
      f->entry.write_time = now.time;
    }
    int32_t index = static_cast<int32_t>(f->index);
    if (!WriteDirEntry(f->drive, &f->entry, &index)) return false;
    f->written_at_end = f->pending = false;
    f->disk_first_cluster = f->entry.first_cluster;
    if (f->replacing) {
      // The new file is in place. The old chain is nobody's now: a cut before this flush, or its
      // failure (the cache stays dirty for the next one), leaves it as lost clusters.
      f->replacing = false;
      ReleaseChain(f->drive, f->replaced_first, 0xFFFFFFFFu);
      FatCacheFlush(f->drive, false);
    }
  }
  return true;
}

uint32_t FAT_Read(HandleHeader* handle, void* buffer, uint32_t length) {
  return ReadCommon(handle, buffer, length, false);
}

uint32_t FAT_ReadS(HandleHeader* handle, void* buffer, uint32_t length) {
  return ReadCommon(handle, buffer, length, true);
}

uint32_t FAT_Write(HandleHeader* handle, const void* buffer, uint32_t length) {
  FileHandle* f = CheckedFile(handle, buffer);
  if (!f || length == 0 || !CanWrite(f)) return 0;
  if (!FatCacheLoad(f->drive, false)) return 0;
  Volume* v = VolumeOf(f->drive);
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < length) {
    if (!PrepareWrite(f, v)) break;
    uint32_t n = WindowBytes(f, v) - f->offset;
    if (n > length - done) n = length - done;
    memcpy(f->buffer + f->offset, in + done, n);
    done += n;
    f->offset += n;
    f->position += n;
    if (f->position > f->size) f->size = f->position;
    f->changed = true;
    if (f->position == f->size) f->written_at_end = true;
    Progress(f, FAT_PROGRESS_WRITES, n);
    if (f->offset == WindowBytes(f, v) && !FileFlush(f, false)) break;
  }
  v->fat_access_tick = TickCount();
  return done;
}

int FAT_Seek(HandleHeader* handle, uint32_t position) {
  FileHandle* f = CheckedFile(handle, handle);
  if (!f) return 0;
  if (position != 0xFFFFFFFFu && position > f->size) {
    SetLastError(ERR_INVALID_PARAMS);
    return 0;
  }
  if (!FatCacheLoad(f->drive, false)) return 0;
  if (CanWrite(f) && !FileFlush(f, false)) return 0;
  if (position == 0xFFFFFFFFu) position = f->size;
  Volume* v = VolumeOf(f->drive);
  uint32_t cs = ClusterBytes(v);
  uint16_t first = f->entry.first_cluster;
  uint32_t n = 1, inside = position;
  if (position > 0 && first) {
    // The end of a file of whole clusters is the end of its last cluster, not a cluster after it.
    n = (position % cs == 0 && position == f->size) ? position / cs : position / cs + 1;
    inside = position - (n - 1) * cs;
  } else if (position > 0) {
    SetLastError(ERR_FAT_DAMAGED);
    return 0;
  }
  uint16_t cluster = n == 1 ? first : FindNCluster(f->drive, first, n);
  if (n > 1 && !cluster) return 0;
  f->loaded = false;
  f->changed = false;
  f->prev_last = 0;
  f->next_load = cluster;
  f->next_offset = inside;
  f->position = position;
  v->fat_access_tick = TickCount();
  return 1;
}

int FAT_Tell(HandleHeader* handle, uint32_t* position) {
  FileHandle* f = CheckedFile(handle, position);
  if (!f) return 0;
  *position = f->position;
  return 1;
}

int FAT_AtEOF(HandleHeader* handle) {
  FileHandle* f = AsFile(handle);
  if (!f) {
    SetLastError(ERR_INVALID_PARAMS);
    return 0;
  }
  return f->position == f->size;
}

uint32_t FAT_FileSize(HandleHeader* handle) {
  FileHandle* f = AsFile(handle);
  if (!f) {
    SetLastError(ERR_INVALID_PARAMS);
    return 0;
  }
  return f->size;
}
