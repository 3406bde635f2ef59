// Formatting: the parameter block a new volume gets on a disk of a given geometry, and the master
// boot record of a formatted hard disk.
#pragma once
#include <stdint.h>
#include "loader/storage/storage.h"

#define FORMAT_MASTER_BOOT_SIZE 218

extern "C" const uint8_t MasterBootProgram[FORMAT_MASTER_BOOT_SIZE];

// The new boot sector's values (bytes 0 to 61; serial number 0) for the drive and its geometry, and
// the FAT type they give. False, with error 50, when the disk holds no volume with room for a file.
bool FormatPlan(uint8_t drive, const DiskGeometry& geometry, FatBootSector* boot, uint8_t* fat_type);
// Sector 0 of a formatted hard disk: the master boot program and one active partition for boot.
void FormatMasterBootRecord(const FatBootSector& boot, const DiskGeometry& geometry, uint8_t* sector);
// The boot sector of the new volume: boot's values, the jump and boot code of source (a boot sector
// that passed ReadBootSector), the signature.
void FormatBootSector(const FatBootSector& boot, const uint8_t* source, uint8_t* sector);
