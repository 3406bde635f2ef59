// Directory operations: searches, existence, rename, delete, copy and compare.
#include "loader/console/console.h"
#include "loader/base/lib.h"
#include "loader/storage/fat_internal.h"

SearchHandle g_searches[FAT_SEARCH_SLOTS];

namespace {

constexpr uint32_t kCopyPiece = 4096;
constexpr uint32_t kComparePiece = 1000;
uint8_t g_copy_buffer[kCopyPiece];
uint8_t g_compare_a[kComparePiece];
uint8_t g_compare_b[kComparePiece];

// The checks every name operation starts with: 44, 47, 54.
bool DriveAndNames(uint32_t drive_argument, uint8_t* drive, const char* a, const char* b) {
  if (!ResolveDrive(drive_argument, drive)) return false;
  if (!a || !b) {
    SetLastError(ERR_INVALID_PARAMS);
    return false;
  }
  if (!VolumeReady(*drive)) {
    SetLastError(ERR_DISK_NOT_READY);
    return false;
  }
  return true;
}

bool SearchNext(SearchHandle* s, FindData* data) {
  int32_t at = DirScan(s->entries, s->entry_count, s->index);
  if (at < 0) {
    s->index = static_cast<int32_t>(s->entry_count);  // stays at the end
    SetLastError(ERR_NO_MORE_FILES);
    return false;
  }
  s->index = at;
  memset(data, 0, sizeof(*data));
  Name83ToText(s->entries[at].name, data->name);
  data->entry = s->entries[at];
  return true;
}

struct RenameState {
  const char* old_name;
  const char* new_name;
  FatDirEntry entry;
  uint32_t index;
  bool found;
  bool conflict;
  bool foreign;
};

bool RenameVisit(const FatDirEntry& e, uint32_t index, void* context) {
  RenameState* r = static_cast<RenameState*>(context);
  if (DirEntryIsLongName(e)) return true;
  bool listed = (e.attributes & (FAT_ATTR_HIDDEN | FAT_ATTR_VOLUME_LABEL)) == 0;
  if (DirNameMatches(&e, r->old_name)) {
    if (!listed || DirEntryForeign(e) || r->found) r->foreign = true;
    if (listed && !r->found) {
      r->entry = e;
      r->index = index;
      r->found = true;
      return true;
    }
  }
  // Any other entry of the new name, hidden ones too, keeps it.
  if (DirNameMatches(&e, r->new_name) && !(r->found && r->index == index)) r->conflict = true;
  return true;
}

}  // namespace

SearchHandle* AsSearch(HandleHeader* handle) {
  for (SearchHandle& s : g_searches) {
    if (&s.header == handle) return s.in_use ? &s : nullptr;
  }
  return nullptr;
}

void SearchesClear() { memset(g_searches, 0, sizeof(g_searches)); }

HandleHeader* FAT_FindFirst(uint32_t drive_argument, FindData* data) {
  uint8_t drive;
  if (!ResolveDrive(drive_argument, &drive)) return nullptr;
  if (!data) {
    SetLastError(ERR_INVALID_PARAMS);
    return nullptr;
  }
  if (!VolumeReady(drive)) {
    SetLastError(ERR_DISK_NOT_READY);
    return nullptr;
  }
  if (!FatCacheLoad(drive, false)) return nullptr;
  SearchHandle* s = nullptr;
  for (SearchHandle& slot : g_searches) {
    if (!slot.in_use) {
      s = &slot;
      break;
    }
  }
  if (!s) {
    SysMsg("Out of FINDFILE handles");
    SetLastError(ERR_OUT_OF_RESOURCES);
    return nullptr;
  }
  Volume* v = VolumeOf(drive);
  uint32_t sectors = v->data_lba - v->root_lba;
  memset(s, 0, sizeof(*s));
  s->drive = drive;
  s->entries = static_cast<FatDirEntry*>(StorageAlloc(sectors * v->boot.bytes_per_sector));
  if (!s->entries) {
    SetLastError(ERR_OUT_OF_RESOURCES);
    return nullptr;
  }
  s->entry_count = sectors * v->boot.bytes_per_sector / 32;
  s->index = -1;
  if (!VolumeIO(v, false, v->root_lba, sectors, s->entries)) {
    StorageFree(s->entries);
    s->entries = nullptr;
    return nullptr;
  }
  RegisterHandle(&s->header, HANDLE_SEARCH, FAT_Close);
  if (!SearchNext(s, data)) {
    StorageFree(s->entries);
    s->entries = nullptr;
    UnlinkHandle(&s->header);
    return nullptr;
  }
  s->in_use = true;
  return &s->header;
}

int FAT_FindNext(HandleHeader* handle, FindData* data) {
  SearchHandle* s = AsSearch(handle);
  if (!s || !data) {
    SetLastError(ERR_INVALID_PARAMS);
    return 0;
  }
  if (!VolumeReady(s->drive)) {
    SetLastError(ERR_DISK_NOT_READY);
    return 0;
  }
  return SearchNext(s, data);
}

int FAT_FileExists(uint32_t drive, const char* name, FatDirEntry* entry) {
  FatDirEntry found;
  uint32_t index;
  if (!FindDirEntry(static_cast<uint8_t>(drive), name, &found, &index)) return 0;
  if (entry) *entry = found;
  return 1;
}

int FAT_Rename(uint32_t drive_argument, const char* old_name, const char* new_name) {
  uint8_t drive;
  if (!DriveAndNames(drive_argument, &drive, old_name, new_name)) return 0;
  RenameState r = {old_name, new_name, {}, 0, false, false, false};
  if (!DirVisit(drive, RenameVisit, &r, true)) return 0;
  if (r.conflict || PendingCreate(drive, new_name) || (r.found && (r.foreign || PendingCreate(drive, old_name)))) {
    SetLastError(ERR_FILE_EXISTS);
    return 0;
  }
  if (!r.found) {
    SetLastError(ERR_FILE_NOT_FOUND);
    return 0;
  }
  uint8_t previous[11];
  memcpy(previous, r.entry.name, sizeof(previous));
  if (!NameTo83(new_name, r.entry.name)) {
    SetLastError(ERR_INVALID_FILENAME);
    return 0;
  }
  // A long name would no longer match the entry: it goes first, leaving a file of short name only.
  if (!DirDropLongName(drive, r.index, previous)) return 0;
  int32_t index = static_cast<int32_t>(r.index);
  if (!WriteDirEntry(drive, &r.entry, &index)) return 0;
  RenameHandles(drive, r.index, r.entry.name);
  NotifyFileChanged(drive, previous);
  return 1;
}

namespace {
struct OwnerState {
  Volume* volume;
  uint8_t* bits;
  uint32_t except;
};

bool MarkOwned(const FatDirEntry& e, uint32_t index, void* context) {
  OwnerState* o = static_cast<OwnerState*>(context);
  if (index == o->except || DirEntryIsLongName(e)) return true;
  Volume* v = o->volume;
  uint32_t c = e.first_cluster;
  for (uint32_t steps = 0; steps < v->cluster_limit && c >= 2 && c < v->cluster_limit; ++steps) {
    if (o->bits[c / 8] & (1u << (c % 8))) break;  // met a chain seen before
    o->bits[c / 8] = static_cast<uint8_t>(o->bits[c / 8] | (1u << (c % 8)));
    c = FatGet(v, c);
  }
  return true;
}

uint8_t* OwnedClusters(uint8_t drive, uint32_t except) {
  Volume* v = VolumeOf(drive);
  uint32_t bytes = v->cluster_limit / 8 + 1;
  uint8_t* bits = static_cast<uint8_t*>(StorageAlloc(bytes));
  if (!bits) return nullptr;
  memset(bits, 0, bytes);
  OwnerState o = {v, bits, except};
  for (const FileHandle& f : g_files) {
    // Chains of files being created or replaced are someone's too.
    if (f.in_use && !f.detached && f.drive == drive && f.entry.first_cluster != f.disk_first_cluster) {
      FatDirEntry e = f.entry;
      MarkOwned(e, 0xFFFFFFFFu, &o);
    }
  }
  if (!DirVisit(drive, MarkOwned, &o, true)) {
    StorageFree(bits);
    return nullptr;
  }
  return bits;
}
}  // namespace

ChainRelease ReleaseChain(uint8_t drive, uint16_t first, uint32_t index) {
  ChainRelease r = {true, 0, first};
  if (first == 0) return r;
  Volume* v = VolumeOf(drive);
  uint8_t* owned = OwnedClusters(drive, index);
  if (!owned) {
    r.whole = false;
    return r;
  }
  uint32_t current = first;
  for (uint32_t steps = 0;; ++steps) {
    // A chain that leaves the volume, loops, meets a free cluster or runs into another file's
    // chain is damaged: what follows is not this file's to free.
    if (FatIsEndOfChain(v, current) || current == FatBadCluster(v) || !ClusterInRange(v, current) ||
        current >= v->cluster_limit || steps > v->cluster_limit || (owned[current / 8] & (1u << (current % 8)))) {
      r.whole = false;
      break;
    }
    uint32_t next = FatGet(v, current);
    FatSet(v, current, 0);
    owned[current / 8] = static_cast<uint8_t>(owned[current / 8] | (1u << (current % 8)));
    r.last_freed = current;
    if (FatIsEndOfChain(v, next)) break;
    current = next;
  }
  r.found = current;
  StorageFree(owned);
  return r;
}

int FAT_Delete(uint32_t drive_argument, const char* name) {
  uint8_t drive;
  if (!DriveAndNames(drive_argument, &drive, name, name)) return 0;
  FatDirEntry entry;
  uint32_t at;
  bool foreign = false;
  Lookup found = DirLookup(drive, name, &entry, &at, &foreign);
  if (found == Lookup::kFailed) return 0;
  if (found == Lookup::kMissing) {
    SetLastError(ERR_FILE_NOT_FOUND);
    return 0;
  }
  if (foreign) {
    // A directory, a name held twice or a file being replaced: left as it is.
    SetLastError(ERR_FILE_EXISTS);
    return 0;
  }
  if (!FatCacheLoad(drive, false)) return 0;
  uint8_t stored[11];
  memcpy(stored, entry.name, sizeof(stored));
  // The long name first, then the entry: a power cut then leaves a short-named file or lost
  // clusters, never a file with freed clusters.
  if (!DirDropLongName(drive, at, stored)) return 0;
  entry.name[0] = 0xE5;
  int32_t index = static_cast<int32_t>(at);
  if (!WriteDirEntry(drive, &entry, &index)) return 0;
  DetachHandles(drive, at);
  ChainRelease r = ReleaseChain(drive, entry.first_cluster, at);
  if (!r.whole) {
    NotifyFileChanged(drive, stored);
    SysMsg("Filesystem on 0x%x damaged, FAT chain inconsistence (%s,del clst:%u->%u)", drive, name,
           static_cast<unsigned>(r.last_freed), static_cast<unsigned>(r.found));
    FatCacheFlush(drive, false);
    SetLastError(ERR_FAT_DAMAGED);
    return 0;
  }
  bool flushed = FatCacheFlush(drive, false);
  NotifyFileChanged(drive, stored);
  return flushed;
}

bool CopyFile(uint32_t target_drive_argument, const char* target_name, uint32_t source_drive_argument,
              const char* source_name, FatProgressFn callback, uint32_t context, uint32_t mode,
              const ProgressSpec* request) {
  uint8_t target_drive, source_drive;
  if (!ResolveDrive(target_drive_argument, &target_drive) || !ResolveDrive(source_drive_argument, &source_drive))
    return false;
  if (!source_name) {
    SetLastError(ERR_INVALID_PARAMS);
    return false;
  }
  if (!target_name) target_name = target_drive == source_drive ? nullptr : source_name;
  if (!target_name || (target_drive == source_drive && StrCaseCompare(target_name, source_name) == 0)) {
    SetLastError(ERR_INVALID_PARAMS);
    return false;
  }
  if (callback) {
    uint32_t bits = mode & (FAT_PROGRESS_READS | FAT_PROGRESS_WRITES);
    if (!request || (bits != FAT_PROGRESS_READS && bits != FAT_PROGRESS_WRITES) ||
        (request->step != 0) == (request->count != 0)) {
      SetLastError(ERR_INVALID_PARAMS);
      return false;
    }
  }
  HandleHeader* source = FAT_Open(source_drive, source_name, FAT_OPEN_READ);
  if (!source) {
    SetLastError(ERR_FILE_NOT_FOUND);
    return false;
  }
  uint32_t size = FAT_FileSize(source);
  HandleHeader* target;
  if (callback) {
    ProgressSpec sized = *request;
    sized.total = size;
    target = FatOpenWithProgress(target_drive, target_name, FAT_OPEN_WRITE | FAT_OPEN_CREATE_NEW, callback, context,
                                 mode, &sized);
  } else {
    target = FAT_Open(target_drive, target_name, FAT_OPEN_WRITE | FAT_OPEN_CREATE_NEW);
  }
  if (!target) {
    FAT_Close(source);
    SetLastError(ERR_FILE_EXISTS);
    return false;
  }
  bool ok = true;
  uint32_t total = 0;
  for (;;) {
    uint32_t got = FAT_Read(source, g_copy_buffer, kCopyPiece);
    if (got == 0) break;
    total += got;
    if (FAT_Write(target, g_copy_buffer, got) != got) {
      ok = false;
      break;
    }
  }
  if (ok && total != size) {
    SetLastError(ERR_SECTOR_NOT_FOUND);
    ok = false;
  }
  FAT_Close(source);
  // The target's entry reaches the directory only with a successful close: a failed copy, or
  // one cut short, leaves no target at all.
  if (!ok || !FAT_Close(target)) {
    uint32_t reason = GetLastError();
    FatAbandon(target);
    SetLastError(reason);
    return false;
  }
  return true;
}

int FAT_Copy(uint32_t target_drive, const char* target_name, uint32_t source_drive, const char* source_name) {
  return CopyFile(target_drive, target_name, source_drive, source_name, nullptr, 0, 0, nullptr);
}

int FAT_FileCompare(uint32_t drive_a, const char* name_a, uint32_t drive_b, const char* name_b, uint32_t* offset) {
  if (!name_a || !name_b) {
    SetLastError(ERR_INVALID_PARAMS);
    return 0;
  }
  uint8_t a_drive, b_drive;
  if (!ResolveDrive(drive_a, &a_drive) || !ResolveDrive(drive_b, &b_drive)) return 0;
  HandleHeader* a = FAT_Open(a_drive, name_a, FAT_OPEN_READ);
  HandleHeader* b = a ? FAT_Open(b_drive, name_b, FAT_OPEN_READ) : nullptr;
  if (!a || !b) {
    if (a) FAT_Close(a);
    SetLastError(ERR_FILE_NOT_FOUND);
    return 0;
  }
  bool equal = true;
  uint32_t position = 0;
  for (;;) {
    uint32_t got_a = FAT_Read(a, g_compare_a, kComparePiece);
    uint32_t got_b = FAT_Read(b, g_compare_b, kComparePiece);
    if (got_a != got_b) {
      if (offset) *offset = 0xFFFFFFFFu;
      equal = false;
      break;
    }
    if (got_a == 0) break;
    uint32_t i = 0;
    while (i < got_a && g_compare_a[i] == g_compare_b[i]) ++i;
    if (i < got_a) {
      if (offset) *offset = position + i;
      equal = false;
      break;
    }
    position += got_a;
  }
  FAT_Close(a);
  FAT_Close(b);
  return equal;
}
