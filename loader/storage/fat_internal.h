// Records and helpers shared by the files of the FAT layer only.
#pragma once
#include <stdint.h>
#include "loader/storage/storage.h"

struct FileHandle {
  HandleHeader header;
  bool in_use;
  uint8_t drive;
  uint32_t flags;
  FatDirEntry entry;
  uint32_t index;
  uint16_t disk_first_cluster;  // the first cluster the entry on disk names
  uint32_t position;
  uint32_t size;
  // Buffer: a window of whole sectors of one run of clusters that follow each other on disk and in
  // the chain. It starts run_lead sectors into cluster run_first and may end inside its last cluster,
  // so that a load or write-back can stop at the end of a track (one BIOS call per track).
  uint8_t* buffer;
  uint16_t buffer_capacity;  // in sectors: a track, or a cluster when that is smaller and asked for
  uint16_t run_first;
  uint16_t run_count;    // clusters the window touches
  uint16_t run_lead;     // sectors of run_first before the window
  uint16_t run_sectors;  // sectors the window holds
  uint32_t offset;  // of the position inside the buffer
  // Without a loaded buffer the position is next_offset bytes into cluster next_load, or, with
  // next_load 0, at the start of the successor of prev_last (no cluster at all when that is 0 too).
  uint16_t next_load;
  uint32_t next_offset;
  uint16_t prev_last;
  bool loaded;
  bool changed;
  bool written_at_end;
  bool pending;   // created: the entry reaches the disk at close
  bool replacing;  // pending over an existing entry at index, whose chain goes at close
  uint16_t replaced_first;
  bool detached;  // the file was deleted while open: nothing more is read or written
  uint32_t progress_mode;
  FatProgressFn callback;
  uint32_t context;
  uint32_t step;
  uint32_t counter;
};

struct SearchHandle {
  HandleHeader header;
  bool in_use;
  uint8_t drive;
  int32_t index;
  FatDirEntry* entries;
  uint32_t entry_count;
};

struct DiskEnum {
  HandleHeader header;
  bool in_use;
  uint16_t next_slot;
};

struct FileWatch {
  HandleHeader header;
  bool in_use;
  uint8_t drive;
  uint8_t name[11];
  uint16_t mask;
  uint16_t fired;
};

extern FileHandle g_files[FAT_FILE_SLOTS];
extern SearchHandle g_searches[FAT_SEARCH_SLOTS];
extern DiskEnum g_disk_enums[FAT_DISKENUM_SLOTS];
extern FileWatch g_watches[FAT_WATCH_SLOTS];
extern uint16_t g_watch_count;

// Slot of a handle pointer, or null when it is not one of the table's slots.
FileHandle* AsFile(HandleHeader* handle);
SearchHandle* AsSearch(HandleHeader* handle);
DiskEnum* AsDiskEnum(HandleHeader* handle);
FileWatch* AsWatch(HandleHeader* handle);

void* StorageAlloc(uint32_t size);
void StorageFree(void* block);
bool StorageStarted();

inline uint32_t ClusterBytes(const Volume* v) {
  return static_cast<uint32_t>(v->boot.sectors_per_cluster) * v->boot.bytes_per_sector;
}
inline uint32_t ClusterLba(const Volume* v, uint32_t cluster) {
  return v->data_lba + (cluster - 2) * v->boot.sectors_per_cluster;
}
// A cluster number a chain may hold: 2 to N + 1.
inline bool ClusterInRange(const Volume* v, uint32_t cluster) {
  return cluster >= 2 && cluster <= v->cluster_limit + 1;
}

// Root directory lookup: found, not there, or the directory could not be read.
enum class Lookup { kFound, kMissing, kFailed };
// Visits the listed entries in order while visit returns true; false when a sector cannot be read.
typedef bool (*DirVisitor)(const FatDirEntry& entry, uint32_t index, void* context);
// With all, every entry that is not deleted: hidden ones, labels and long-name parts too.
bool DirVisit(uint8_t drive, DirVisitor visit, void* context, bool all = false);
// The first listed entry of the name. *foreign is set when the name is also held by an entry the
// loader does not own (hidden, a label, a directory), by a second entry, or by a file being created:
// such a name is never written through.
Lookup DirLookup(uint8_t drive, const char* name, FatDirEntry* entry, uint32_t* index, bool* foreign = nullptr);
bool DirEntryIsLongName(const FatDirEntry& entry);
bool DirEntryForeign(const FatDirEntry& entry);
// Marks the long-name parts that belong to the entry at index deleted.
bool DirDropLongName(uint8_t drive, uint32_t index, const uint8_t* name11);
// Root directory slots taken by files being created, and their names.
bool SlotReserved(uint8_t drive, uint32_t index);
bool PendingCreate(uint8_t drive, const char* name);
// True while a file of the drive is open (a format must wait for it).
bool DriveHasOpenFiles(uint8_t drive);
// Handles on the entry at index give it up: it was deleted under them.
void DetachHandles(uint8_t drive, uint32_t index);
// Open handles on the entry at index take its new name.
void RenameHandles(uint8_t drive, uint32_t index, const uint8_t* name11);
// Frees the chain from first in the FAT cache, up to damage: a link out of the volume, to a free
// cluster or into a chain that another entry (all but the one at index) or open file names.
struct ChainRelease {
  bool whole;           // the chain ended properly
  uint32_t last_freed;  // 0 if none
  uint32_t found;       // where it stopped
};
ChainRelease ReleaseChain(uint8_t drive, uint16_t first, uint32_t index);
// Name of an entry equals name: as 8.3 names when name is one, else as text; ASCII case ignored.
bool DirNameMatches(const FatDirEntry* entry, const char* name);
// Date and time fields from the real-time clock; ok is false when the clock cannot be read.
struct DateStamp {
  bool ok;
  uint16_t date;
  uint16_t time;
};
DateStamp ClockStamp();
// Whether entry `from`, in a chain on disk, may be changed to link to `to` so that a power cut
// between the writes of a FAT12 entry's two sectors leaves a usable value; false sends the
// allocator to another cluster.
bool FatLinkSafe(Volume* v, uint32_t from, uint32_t to);
// False when the chain cannot hold a file of this size: a loop within it, or more clusters than the
// volume has (a chain that merely ends early is left to the reads, which stop there).
enum class ChainFit { kFits, kDamaged, kNoMemory };
ChainFit ChainFitsSize(Volume* v, uint16_t first, uint32_t size);
// Frees a chain in the FAT cache, at most one pass over the FAT; used for clusters never on disk.
void FreeChain(Volume* volume, uint16_t first);
bool FileFlush(FileHandle* file, bool at_close);
void WatchesClear();
void SearchesClear();
