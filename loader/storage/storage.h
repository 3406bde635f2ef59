// Storage above the block layer: FAT12/16 volumes with one root directory, file handles and I/O,
// directory operations, disk queries and file-change watches.
#pragma once
#include <stdint.h>
#include "loader/base/errors.h"
#include "loader/base/handles.h"
#include "loader/storage/disk.h"
#include "sdk/haldrune/storage.h"

#define FAT_DEFAULT_DRIVE HALDRUNE_DEFAULT_DRIVE

// File-change watch kinds.
#define FAT_EVENT_FILE_CHANGED 0x04u
#define FAT_EVENT_DISK_CHANGED 0x08u

#define FAT_FILE_SLOTS 16
#define FAT_SEARCH_SLOTS 16
#define FAT_DISKENUM_SLOTS 16
#define FAT_WATCH_SLOTS 16

// Directory entry attributes.
#define FAT_ATTR_HIDDEN 0x02u
#define FAT_ATTR_VOLUME_LABEL 0x08u
#define FAT_ATTR_DIRECTORY 0x10u
#define FAT_ATTR_LONG_NAME 0x0Fu

#define FAT_TYPE_12 1
#define FAT_TYPE_16 2
#define FAT_TYPE_32 3

// The parameter block of a FAT boot sector, bytes 0 to 61 exactly as on disk.
struct __attribute__((packed)) FatBootSector {
  uint8_t jump[3];
  char oem_name[8];
  uint16_t bytes_per_sector;
  uint8_t sectors_per_cluster;
  uint16_t reserved_sectors;
  uint8_t fat_count;
  uint16_t root_entries;
  uint16_t total_sectors16;
  uint8_t media;
  uint16_t fat_size;
  uint16_t sectors_per_track;
  uint16_t heads;
  uint32_t hidden_sectors;
  uint32_t total_sectors32;
  uint8_t drive_number;
  uint8_t reserved;
  uint8_t boot_signature;
  uint32_t serial_number;
  char label[11];
  char type_text[8];
};
static_assert(sizeof(FatBootSector) == 62, "boot sector parameter block is 62 bytes");

static_assert(sizeof(FatDirEntry) == 32, "directory entries are 32 bytes");

static_assert(sizeof(FindData) == 48, "FindData is 48 bytes");

// One volume per disk slot.
struct Volume {
  bool present;
  bool mounted;
  bool removable;
  uint8_t drive;
  uint8_t fat_type;
  FatBootSector boot;
  uint32_t partition_start;
  uint32_t fat_lba;
  uint32_t root_lba;
  uint32_t data_lba;
  uint32_t cluster_limit;  // N: clusters 2..N-1 are allocated, 2..N+1 may be read
  DiskGeometry geometry;
  uint8_t* fat_cache;  // fat_cache_size bytes, then as many holding the FAT as it is on disk
  uint32_t fat_cache_size;
  bool fat_disk_stale;  // a flush failed: the disk's FAT must be read again before the next one
  bool fat_dirty;
  uint32_t dirty_first;
  uint32_t dirty_end;
  uint32_t fat_access_tick;
  uint16_t next_free_hint;
  const char* write_refusal;  // why the volume is only read (its layout does not fit), or null
};

// Progress reporting of a file handle (FatProgressFn, ProgressSpec).
#define FAT_PROGRESS_READS 1u
#define FAT_PROGRESS_WRITES 2u

// Volumes.
void StorageInit(uint8_t boot_drive);
// Forgets every volume and handle slot so that StorageInit runs again (simulated restarts).
void StorageReset();
uint8_t StorageDefaultDrive();
// Replaces 0xFF by the default drive and checks the drive number; error 44 when it is invalid.
bool ResolveDrive(uint32_t drive_argument, uint8_t* drive);
Volume* VolumeOf(uint8_t drive);  // null for an invalid drive number
bool VolumeMount(uint8_t drive);
// False, with error 31, for a volume mounted for reading only.
bool VolumeWritable(const Volume* volume);
bool VolumeReady(uint8_t drive);
// Reads the boot sector (following an active FAT partition of the MBR) into sector (512 bytes) and
// checks it; error 31 when it is not a valid FAT boot sector.
bool ReadBootSector(uint8_t drive, uint8_t* sector);
// Takes the boot-sector values into the volume and computes its layout; returns the FAT type.
uint8_t VolumeApplyBootSector(Volume* volume, const FatBootSector* boot);
// Sector transfer in the volume's own sector size (direction 0 read, 1 write).
bool VolumeIO(const Volume* volume, bool write, uint32_t lba, uint32_t count, void* buffer);
// Changes with every write to any volume and every mount: what was read under one value is still
// what the disks hold.
uint32_t VolumeEpoch();

// The FAT.
bool FatCacheLoad(uint8_t drive, bool fresh);
bool FatCacheFlush(uint8_t drive, bool whole);
uint16_t FatGet(const Volume* volume, uint32_t k);
void FatSet(Volume* volume, uint32_t k, uint16_t value);
uint16_t FatEndOfChain(const Volume* volume);  // the value written
bool FatIsEndOfChain(const Volume* volume, uint32_t value);
uint16_t FatBadCluster(const Volume* volume);
#define FAT_NO_VALUE 0xFFFFFFFFu
// The next free cluster after the hint, with value (or FAT_NO_VALUE) stored in it; 0 when none is free.
// With linked_from, only a cluster that entry may be linked to (FatLinkSafe).
uint16_t AllocateCluster(uint8_t drive, uint32_t value, uint32_t linked_from = 0);
// n = 0: the last cluster of the chain from start; n >= 1: its n-th cluster. 0 on failure.
uint16_t FindNCluster(uint8_t drive, uint16_t start, uint32_t n);

// The root directory.
// Index of the next entry after `after` (-1 for the first) to deliver, or -1 at the end.
int32_t DirScan(const FatDirEntry* entries, uint32_t count, int32_t after);
bool FindDirEntry(uint8_t drive, const char* name, FatDirEntry* entry, uint32_t* index);
// *index < 0: a new entry (given a first cluster and size 0); else rewrites the entry at *index.
bool WriteDirEntry(uint8_t drive, FatDirEntry* entry, int32_t* index);
bool NameTo83(const char* text, uint8_t* name11);
void Name83ToText(const uint8_t* name11, char* text13);
void NotifyFileChanged(uint8_t drive, const uint8_t* name11);
bool MediaChanged(uint32_t drive);

// Files.
HandleHeader* FatOpenWithProgress(uint32_t drive, const char* name, uint32_t flags, FatProgressFn callback,
                                  uint32_t context, uint32_t mode, const ProgressSpec* request);
bool FatAbandon(HandleHeader* handle);
// Appends the open-files report at *position, never past end (which receives the terminator).
void DumpOpenFiles(char** position, char* end);
bool CopyFile(uint32_t target_drive, const char* target_name, uint32_t source_drive, const char* source_name,
              FatProgressFn callback, uint32_t context, uint32_t mode, const ProgressSpec* request);
// The watch of the user database: kind 6, but on no handle list.
HandleHeader* FatRegisterEventInternal(uint32_t drive, const char* name, uint32_t mask);

