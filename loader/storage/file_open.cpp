// File handles: opening with the flag rules, closing, giving up, and the open-files report.
#include "loader/console/console.h"
#include "loader/base/lib.h"
#include "loader/storage/fat_internal.h"

FileHandle g_files[FAT_FILE_SLOTS];

namespace {
// A handle given up through CloseHandle (or at a module's end) whose data cannot be written any
// more: the slot and its buffer are released all the same, or they would be lost for good.
int CloseOrAbandon(HandleHeader* handle) {
  if (FAT_Close(handle)) return 1;
  FatAbandon(handle);
  return 0;
}
}  // namespace

namespace {

bool FlagsValid(uint32_t flags) {
  uint32_t access = flags & (FAT_OPEN_READ | FAT_OPEN_WRITE | FAT_OPEN_READWRITE);
  if (access != FAT_OPEN_READ && access != FAT_OPEN_WRITE && access != FAT_OPEN_READWRITE) return false;
  if ((flags & FAT_OPEN_READ) && (flags & (FAT_OPEN_CREATE_NEW | FAT_OPEN_APPEND))) return false;
  if ((flags & FAT_OPEN_CREATE_NEW) && (flags & (FAT_OPEN_ALWAYS | FAT_OPEN_APPEND))) return false;
  return true;
}

bool WantsWrite(uint32_t flags) {
  return flags & (FAT_OPEN_WRITE | FAT_OPEN_READWRITE | FAT_OPEN_CREATE_NEW | FAT_OPEN_REPLACE | FAT_OPEN_ALWAYS);
}

void Append(char** position, char* end, const char* text) {
  char* p = *position;
  while (*text && p < end) *p++ = *text++;
  *p = 0;
  *position = p;
}

bool SeekCursorAtEnd(FileHandle* f) {
  // The cursor at the end of the data, as a seek to the size leaves it.
  Volume* v = VolumeOf(f->drive);
  uint32_t cs = ClusterBytes(v);
  f->loaded = false;
  f->prev_last = 0;
  f->next_offset = 0;
  f->next_load = f->entry.first_cluster;
  if (f->size == 0 || f->entry.first_cluster == 0) return f->size == 0;
  uint32_t n = (f->size + cs - 1) / cs;
  uint16_t cluster = n == 1 ? f->entry.first_cluster : FindNCluster(f->drive, f->entry.first_cluster, n);
  if (!cluster) return false;
  f->next_load = cluster;
  f->next_offset = f->size - (n - 1) * cs;
  return true;
}

}  // namespace

bool SlotReserved(uint8_t drive, uint32_t index) {
  for (const FileHandle& f : g_files) {
    if (f.in_use && f.pending && f.drive == drive && f.index == index) return true;
  }
  return false;
}

bool PendingCreate(uint8_t drive, const char* name) {
  for (const FileHandle& f : g_files) {
    if (f.in_use && f.pending && f.drive == drive && DirNameMatches(&f.entry, name)) return true;
  }
  return false;
}

bool DriveHasOpenFiles(uint8_t drive) {
  for (const FileHandle& f : g_files) {
    if (f.in_use && f.drive == drive) return true;
  }
  return false;
}

void DetachHandles(uint8_t drive, uint32_t index) {
  for (FileHandle& f : g_files) {
    if (!f.in_use || f.pending || f.drive != drive || f.index != index) continue;
    // Clusters only this handle knew of go back; the rest went with the file.
    if (f.entry.first_cluster != f.disk_first_cluster) FreeChain(VolumeOf(drive), f.entry.first_cluster);
    f.entry.first_cluster = f.disk_first_cluster = 0;
    f.detached = true;
    f.loaded = f.changed = f.written_at_end = false;
  }
}

void RenameHandles(uint8_t drive, uint32_t index, const uint8_t* name11) {
  for (FileHandle& f : g_files) {
    if (f.in_use && !f.pending && f.drive == drive && f.index == index) memcpy(f.entry.name, name11, 11);
  }
}

FileHandle* AsFile(HandleHeader* handle) {
  for (FileHandle& f : g_files) {
    if (&f.header == handle) return f.in_use ? &f : nullptr;
  }
  return nullptr;
}

HandleHeader* FAT_Open(uint32_t drive_argument, const char* name, uint32_t flags) {
  uint8_t drive;
  if (!ResolveDrive(drive_argument, &drive)) return nullptr;
  if (!VolumeReady(drive)) {
    SetLastError(ERR_DISK_NOT_READY);
    return nullptr;
  }
  if (!FlagsValid(flags)) {
    SetLastError(ERR_INVALID_FLAGS);
    return nullptr;
  }
  if (!name) {
    SetLastError(ERR_INVALID_PARAMS);
    return nullptr;
  }
  if (WantsWrite(flags) && !VolumeWritable(VolumeOf(drive))) return nullptr;
  FileHandle* f = nullptr;
  for (FileHandle& slot : g_files) {
    if (!slot.in_use) {
      f = &slot;
      break;
    }
  }
  if (!f) {
    SysMsg("Out of FILE handles");
    SetLastError(ERR_OUT_OF_RESOURCES);
    return nullptr;
  }
  memset(f, 0, sizeof(*f));
  f->drive = drive;
  f->flags = flags;

  bool foreign = false;
  Lookup found = DirLookup(drive, name, &f->entry, &f->index, &foreign);
  if (found == Lookup::kFailed) return nullptr;
  bool would_create = found == Lookup::kMissing && (flags & (FAT_OPEN_CREATE_NEW | FAT_OPEN_ALWAYS | FAT_OPEN_REPLACE));
  if (foreign && (would_create || (found == Lookup::kFound && WantsWrite(flags)))) {
    // Another entry holds the name (hidden, a directory, a twin, a file being created): the loader
    // leaves it as it is.
    SetLastError(ERR_FILE_EXISTS);
    return nullptr;
  }
  uint8_t name83[11];
  bool creatable = NameTo83(name, name83);
  bool replace = (flags & FAT_OPEN_REPLACE) && found == Lookup::kFound;
  if (replace) {
    // The new file must be possible before the old one goes.
    if (!creatable) {
      SetLastError(ERR_INVALID_FILENAME);
      return nullptr;
    }
    // The old file stays until the new one is closed, which puts its entry in the old one's
    // place in one sector write: a power cut leaves either of them, whole.
    f->replacing = true;
    f->replaced_first = f->entry.first_cluster;
    found = Lookup::kMissing;
    flags |= FAT_OPEN_CREATE_NEW;
  }
  bool create = false;
  if (flags & FAT_OPEN_CREATE_NEW) {
    if (found == Lookup::kFound) {
      SetLastError(ERR_FILE_EXISTS);
      return nullptr;
    }
    create = true;
  } else if (found == Lookup::kMissing) {
    if (!(flags & FAT_OPEN_ALWAYS)) {
      SetLastError(ERR_FILE_NOT_FOUND);
      return nullptr;
    }
    create = true;
  }
  if (create) {
    memset(&f->entry, 0, sizeof(f->entry));
    if (!creatable) {
      SetLastError(ERR_INVALID_FILENAME);
      return nullptr;
    }
    memcpy(f->entry.name, name83, sizeof(name83));
    DateStamp now = ClockStamp();
    if (now.ok) {
      f->entry.create_date = f->entry.access_date = f->entry.write_date = now.date;
      f->entry.create_time = f->entry.write_time = now.time;
    }
    if (replace) {
      if (!FatCacheLoad(drive, false)) return nullptr;
      f->entry.first_cluster = AllocateCluster(drive, FatEndOfChain(VolumeOf(drive)));
      if (!f->entry.first_cluster) {
        SetLastError(ERR_OUT_OF_DISKSPACE);
        return nullptr;
      }
    } else {
      int32_t index = -1;
      if (!WriteDirEntry(drive, &f->entry, &index)) return nullptr;
      f->index = static_cast<uint32_t>(index);
    }
    f->pending = true;
  } else {
    f->disk_first_cluster = f->entry.first_cluster;
  }
  f->size = f->entry.size;

  Volume* v = VolumeOf(drive);
  if (!create) {
    if (!FatCacheLoad(drive, false)) return nullptr;
    ChainFit fit = ChainFitsSize(v, f->entry.first_cluster, f->size);
    if (fit == ChainFit::kNoMemory) {
      SetLastError(ERR_OUT_OF_RESOURCES);
      return nullptr;
    }
    if (fit == ChainFit::kDamaged) {
      // Read whole, such a chain would give the same clusters again and again, or run for hours.
      SysMsg("FAT chain damaged on %#x (open)", drive);
      SetLastError(ERR_FAT_DAMAGED);
      return nullptr;
    }
  }
  bool ok = true;
  if (flags & FAT_OPEN_APPEND) {
    ok = SeekCursorAtEnd(f);
    if (ok) {
      f->position = f->size;
    } else {
      SetLastError(ERR_INTERNAL);
    }
  } else {
    f->next_load = f->entry.first_cluster;
  }
  if (ok) {
    // A track of sectors: loads end at track boundaries, so a bigger buffer would never fill.
    uint32_t scale = v->boot.bytes_per_sector / 512u;
    uint32_t track = (v->geometry.sectors_per_track + scale - 1) / scale;
    uint32_t sectors = v->boot.sectors_per_cluster;
    if (track && (!(flags & FAT_OPEN_ONE_CLUSTER) || track < sectors)) sectors = track;
    f->buffer_capacity = static_cast<uint16_t>(sectors);
    uint32_t bytes = sectors * v->boot.bytes_per_sector;
    f->buffer = static_cast<uint8_t*>(StorageAlloc(bytes + 1));
    if (!f->buffer) {
      SysMsg("Out of FAT-memory (0x%x)", drive);
      SetLastError(ERR_OUT_OF_RESOURCES);
      ok = false;
    } else {
      memset(f->buffer, 0, bytes + 1);
    }
  }
  if (ok) ok = FatCacheLoad(drive, false);
  if (!ok) {
    StorageFree(f->buffer);
    f->buffer = nullptr;
    // A file created here never reached the directory; its cluster goes back.
    if (create) FreeChain(v, f->entry.first_cluster);
    return nullptr;
  }
  f->in_use = true;
  RegisterHandle(&f->header, HANDLE_FILE, CloseOrAbandon);
  return &f->header;
}

HandleHeader* FatOpenWithProgress(uint32_t drive, const char* name, uint32_t flags, FatProgressFn callback,
                                  uint32_t context, uint32_t mode, const ProgressSpec* request) {
  if (!callback || !request || !(mode & (FAT_PROGRESS_READS | FAT_PROGRESS_WRITES))) return nullptr;
  if ((request->step != 0) == (request->count != 0)) return nullptr;
  HandleHeader* handle = FAT_Open(drive, name, flags);
  FileHandle* f = AsFile(handle);
  if (!f) return nullptr;
  uint32_t step = request->step;
  if (request->count) {
    uint32_t total = request->total ? request->total : f->size;
    step = total / request->count + (total % request->count ? 1 : 0);
  }
  f->progress_mode = mode & (FAT_PROGRESS_READS | FAT_PROGRESS_WRITES);
  f->callback = callback;
  f->context = context;
  f->step = step ? step : 1;  // a zero step would call back for ever
  return handle;
}

int FAT_Close(HandleHeader* handle) {
  if (!handle) {
    SetLastError(ERR_INVALID_PARAMS);
    return 0;
  }
  if (FileHandle* f = AsFile(handle)) {
    // A file created by a read-only open still has to reach the directory.
    bool pending = f->pending || f->entry.first_cluster != f->disk_first_cluster;
    if (!f->detached && ((f->flags & (FAT_OPEN_WRITE | FAT_OPEN_READWRITE)) || pending) && !FileFlush(f, true)) {
      return 0;
    }
    StorageFree(f->buffer);
    f->buffer = nullptr;
    if (f->progress_mode) f->callback(f->context, 2);
    f->in_use = false;
    UnlinkHandle(&f->header);
    return 1;
  }
  if (SearchHandle* s = AsSearch(handle)) {
    StorageFree(s->entries);
    s->entries = nullptr;
    s->in_use = false;
    UnlinkHandle(&s->header);
    return 1;
  }
  if (DiskEnum* e = AsDiskEnum(handle)) {
    e->in_use = false;
    UnlinkHandle(&e->header);
    return 1;
  }
  SetLastError(ERR_INVALID_PARAMS);
  return 0;
}

bool FatAbandon(HandleHeader* handle) {
  if (FileHandle* f = AsFile(handle)) {
    // Clusters that no entry on disk names yet go back to the FAT instead of being lost.
    if (!f->detached && f->entry.first_cluster != f->disk_first_cluster) {
      FreeChain(VolumeOf(f->drive), f->entry.first_cluster);
    }
    StorageFree(f->buffer);
    f->buffer = nullptr;
    f->in_use = false;
    UnlinkHandle(&f->header);
    return true;
  }
  if (SearchHandle* s = AsSearch(handle)) {
    StorageFree(s->entries);
    s->entries = nullptr;
    s->in_use = false;
    UnlinkHandle(&s->header);
    return true;
  }
  if (DiskEnum* e = AsDiskEnum(handle)) {
    e->in_use = false;
    UnlinkHandle(&e->header);
    return true;
  }
  return false;
}

void DumpOpenFiles(char** position, char* end) {
  if (!StorageStarted()) return;
  bool first = true;
  for (FileHandle& f : g_files) {
    if (!f.in_use) continue;
    if (first) Append(position, end, "Dump of open files:\r\n");
    first = false;
    char name[13];
    char line[128];
    Name83ToText(f.entry.name, name);
    FormatBuffer(line, sizeof(line), "%s: Drive = 0x%02x, Unflushed data = %s\r\n", name, f.drive,
                 f.changed || f.written_at_end ? "True" : "False");
    Append(position, end, line);
  }
  Append(position, end, "\r\n");
}
