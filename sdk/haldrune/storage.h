/* Disks and files on FAT volumes (drive 0xFF: the boot drive). */
#ifndef HALDRUNE_SDK_STORAGE_H
#define HALDRUNE_SDK_STORAGE_H

#include "base.h"

HALDRUNE_BEGIN_DECLS

#define HALDRUNE_DEFAULT_DRIVE 0xFFu

/* FAT_Open flags. */
#define FAT_OPEN_READ 0x01u
#define FAT_OPEN_WRITE 0x02u
#define FAT_OPEN_CREATE_NEW 0x04u
#define FAT_OPEN_APPEND 0x08u
#define FAT_OPEN_READWRITE 0x10u
#define FAT_OPEN_REPLACE 0x20u
#define FAT_OPEN_ALWAYS 0x40u
#define FAT_OPEN_ONE_CLUSTER 0x80u

/* A root directory entry as stored on disk. */
typedef struct __attribute__((packed)) FatDirEntry {
  uint8_t name[11];
  uint8_t attributes;
  uint8_t reserved[2];
  uint16_t create_time;
  uint16_t create_date;
  uint16_t access_date;
  uint16_t high_cluster;
  uint16_t write_time;
  uint16_t write_date;
  uint16_t first_cluster;
  uint32_t size;
} FatDirEntry;

/* What FAT_FindFirst and FAT_FindNext fill in. */
typedef struct __attribute__((packed)) FindData {
  char name[16];
  FatDirEntry entry;
} FindData;

typedef struct __attribute__((packed)) DiskGeometry {
  uint8_t drive;
  uint8_t heads;
  uint16_t cylinders;
  uint8_t sectors_per_track;
  uint8_t zero;
  uint16_t sectors_per_cylinder;
  uint32_t last_sector;
} DiskGeometry;

/* File progress: event 0 a read step, 1 a write step, 2 the file was closed. */
typedef void (*FatProgressFn)(uint32_t context, uint32_t event);
typedef struct ProgressSpec {
  uint32_t total; /* 0: the file's size */
  uint32_t step;  /* exactly one of step and count is not 0 */
  uint32_t count;
} ProgressSpec;

HandleHeader* FAT_Open(uint32_t drive, const char* name, uint32_t flags);
uint32_t FAT_Read(HandleHeader* handle, void* buffer, uint32_t length);
uint32_t FAT_ReadS(HandleHeader* handle, void* buffer, uint32_t length);
uint32_t FAT_Write(HandleHeader* handle, const void* buffer, uint32_t length);
int FAT_Seek(HandleHeader* handle, uint32_t position);
int FAT_Tell(HandleHeader* handle, uint32_t* position);
int FAT_AtEOF(HandleHeader* handle);
uint32_t FAT_FileSize(HandleHeader* handle);
int FAT_Close(HandleHeader* handle);
HandleHeader* FAT_FindFirst(uint32_t drive, FindData* data);
int FAT_FindNext(HandleHeader* handle, FindData* data);
int FAT_FileExists(uint32_t drive, const char* name, FatDirEntry* entry);
int FAT_Rename(uint32_t drive, const char* old_name, const char* new_name);
int FAT_Delete(uint32_t drive, const char* name);
int FAT_Copy(uint32_t target_drive, const char* target_name, uint32_t source_drive, const char* source_name);
/* FAT_Copy with a 15-cell bar at the console cursor that fills as the destination is written. */
int CopyWithProgressBar(uint32_t target_drive, const char* target_name, uint32_t source_drive,
                        const char* source_name);
int FAT_FileCompare(uint32_t drive_a, const char* name_a, uint32_t drive_b, const char* name_b, uint32_t* offset);
HandleHeader* FAT_GetFirstDisk(uint8_t* drive);
int FAT_GetNextDisk(HandleHeader* handle, uint8_t* drive);
int FAT_PhysDriveToDriveLetter(uint32_t drive, char* letter);
int FAT_DriveLetterToPhysDrive(uint32_t letter, uint8_t* drive);
uint32_t FAT_DiskSize(uint32_t drive);
int FAT_GetDiskGeometry(uint32_t drive, DiskGeometry* geometry);
uint32_t FAT_GetDefaultPhysDrive(void);
uint32_t FAT_GetFreeSectors(uint32_t drive);
uint32_t FAT_GetTotalSectors(uint32_t drive);
HandleHeader* FAT_RegisterEvent(uint32_t drive, const char* name, uint32_t mask);
int FAT_UnRegisterEvent(HandleHeader* handle);
int FAT_CheckEvent(HandleHeader* handle, uint16_t* fired);
/* A fresh FAT volume on the drive (on a hard disk behind a new master boot record) with the boot code
 * of the boot drive's boot sector. */
int FAT_QuickFormat(uint32_t drive);
/* Boot code (bytes 0-2 and 62-511) of a 512-byte image file over the target's boot sector. */
int FAT_InstallBootSector(uint32_t target_drive, uint32_t source_drive, const char* file_name);

HALDRUNE_END_DECLS

#endif
