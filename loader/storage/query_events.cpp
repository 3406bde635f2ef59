// File-change watches: registered on a name (or a whole drive), fired by directory rewrites and by
// media changes, polled by their owners.
#include "loader/console/console.h"
#include "loader/base/lib.h"
#include "loader/storage/fat_internal.h"

// Keeps a table of watches whose events collect as bits in fired until the owner polls.
// NotifyFileChanged sets the file bit on matching watches, and FAT_CheckEvent looks for a media
// change itself before it hands over the bits and clears them. Events are not queued: several
// changes between two polls are reported as one.
FileWatch g_watches[FAT_WATCH_SLOTS];
// Equals the number of slots in use; NotifyFileChanged relies on it to stop its scan early.
uint16_t g_watch_count;

namespace {

HandleHeader* Register(uint32_t drive_argument, const char* name, uint32_t mask, bool on_handle_list) {
  uint8_t drive = static_cast<uint8_t>(drive_argument);
  if (drive == FAT_DEFAULT_DRIVE) drive = StorageDefaultDrive();
  FileWatch* w = nullptr;
  for (FileWatch& slot : g_watches) {
    if (!slot.in_use) {
      w = &slot;
      break;
    }
  }
  if (!w) {
    SysMsg("Out of EVENTFILE handles");
    return nullptr;
  }
  // Only the low 16 bits count, so a mask of 0x10000 is refused like 0.
  uint16_t kinds = static_cast<uint16_t>(mask);
  if (kinds == 0) return nullptr;
  uint8_t name11[11];
  // Without a name the eleven bytes stay zero, which NotifyFileChanged takes as a match for every
  // name on the drive.
  memset(name11, 0, sizeof(name11));
  if (name && !NameTo83(name, name11)) return nullptr;
  memset(w, 0, sizeof(*w));
  if (on_handle_list) RegisterHandle(&w->header, HANDLE_FILE_EVENT, FAT_UnRegisterEvent);
  else w->header.kind = HANDLE_FILE_EVENT;
  ++g_watch_count;
  memcpy(w->name, name11, sizeof(name11));
  w->mask = kinds;
  w->drive = drive;
  w->fired = 0;
  w->in_use = true;
  return &w->header;
}

}  // namespace

FileWatch* AsWatch(HandleHeader* handle) {
  for (FileWatch& w : g_watches) {
    if (&w.header == handle) return w.in_use && w.header.kind == HANDLE_FILE_EVENT ? &w : nullptr;
  }
  return nullptr;
}

void WatchesClear() {
  memset(g_watches, 0, sizeof(g_watches));
  g_watch_count = 0;
}

HandleHeader* FAT_RegisterEvent(uint32_t drive, const char* name, uint32_t mask) {
  return Register(drive, name, mask, true);
}

HandleHeader* FatRegisterEventInternal(uint32_t drive, const char* name, uint32_t mask) {
  return Register(drive, name, mask, false);
}

int FAT_UnRegisterEvent(HandleHeader* handle) {
  FileWatch* w = AsWatch(handle);
  // A handle already unregistered stops here, so the count drops once per watch.
  if (!w) return 0;
  w->in_use = false;
  --g_watch_count;
  UnlinkHandle(&w->header);
  return 1;
}

void NotifyFileChanged(uint8_t drive, const uint8_t* name11) {
  uint16_t seen = 0;
  for (FileWatch& w : g_watches) {
    if (seen == g_watch_count) break;
    if (!w.in_use) continue;
    ++seen;
    if (w.drive != drive || !(w.mask & FAT_EVENT_FILE_CHANGED) || (w.fired & FAT_EVENT_FILE_CHANGED)) continue;
    if (w.name[0] == 0 || memcmp(w.name, name11, sizeof(w.name)) == 0) w.fired |= FAT_EVENT_FILE_CHANGED;
  }
}

bool MediaChanged(uint32_t drive_argument) {
  uint8_t drive = static_cast<uint8_t>(drive_argument);
  if (drive == FAT_DEFAULT_DRIVE) drive = StorageDefaultDrive();
  Volume* v = VolumeOf(drive);
  if (!v || !v->removable) return false;
  int slot = DiskSlot(drive);
  if (!DiskMediaChanged(slot) && !BiosDiskChanged(drive)) return false;
  DiskClearMediaChanged(slot);
  // With unwritten FAT changes the cache and mount stay as they are, but the change is still
  // reported.
  if (!v->fat_dirty) {
    // Another diskette: forget the old one's FAT now. Reading the new boot sector also ends the
    // change line, so one change is reported once.
    StorageFree(v->fat_cache);
    v->fat_cache = nullptr;
    v->fat_cache_size = 0;
    v->mounted = false;
    VolumeMount(drive);
    DiskClearMediaChanged(slot);
  }
  return true;
}

int FAT_CheckEvent(HandleHeader* handle, uint16_t* fired) {
  FileWatch* w = AsWatch(handle);
  if (!w) return 0;
  if ((w->mask & FAT_EVENT_DISK_CHANGED) && MediaChanged(w->drive)) {
    // MediaChanged clears the change it reports, so the first watch to poll passes it to all disk
    // watches on the drive; otherwise the others would miss it.
    for (FileWatch& other : g_watches) {
      if (other.in_use && other.drive == w->drive && (other.mask & FAT_EVENT_DISK_CHANGED))
        other.fired |= FAT_EVENT_DISK_CHANGED;
    }
  }
  if (w->fired == 0) return 0;
  // The bits are cleared even when the caller passes null and learns only that something fired.
  if (fired) *fired = w->fired;
  w->fired = 0;
  return 1;
}
