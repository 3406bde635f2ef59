// Block layer: the disks of the machine by BIOS drive number, sectors by LBA, through INT 13h or the
// built-in ATA driver. Everything above it addresses a disk by drive number and LBA only.
#pragma once
#include <stdint.h>
#include "sdk/haldrune/storage.h"

#define DISK_SLOTS 6

static_assert(sizeof(DiskGeometry) == 12, "DiskGeometry is 12 bytes");

// Slot of a drive (0x00, 0x01 -> 0, 1; 0x80..0x83 -> 2..5), or -1 for any other drive number.
int DiskSlot(uint32_t drive);

// INT 13h primitives. Read and write make three attempts and leave the mapped BIOS status as the last
// error on failure; buffers at or above 1 MB go through the transfer buffer at 0x38000.
bool BiosDiskReset(uint8_t drive);
bool BiosDiskRead(uint8_t drive, uint8_t head, uint16_t cylinder, uint8_t sector, uint8_t count, void* buffer);
bool BiosDiskWrite(uint8_t drive, uint8_t head, uint16_t cylinder, uint8_t sector, uint8_t count,
                   const void* buffer);
// AH=08h. Fills heads, cylinders, sectors per track, sectors per cylinder and last sector of out and
// leaves its other fields (and all of them when the BIOS answers carry with AH 0) as they were.
bool BiosDiskGetParams(uint8_t drive, DiskGeometry* out);
bool BiosDiskGetType(uint8_t drive);
bool BiosDiskChanged(uint8_t drive);

void DiskProbe();
void DiskUseAta();
bool DiskPresent(int slot);
// True while transfers of the slot go through INT 13h (false for absent slots).
bool DiskUsesBios(int slot);
bool DiskGetGeometry(int slot, DiskGeometry* out);
bool DiskTransfer(int slot, bool write, uint32_t lba, uint32_t count, void* buffer);
bool VolumeSectorIO(uint32_t direction, uint32_t drive, uint32_t lba, uint16_t count, void* buffer);
uint16_t DiskTrackRemainder(uint32_t drive, uint32_t lba);
// Media-change flag of a slot, set when the BIOS answers status 6.
bool DiskMediaChanged(int slot);
void DiskClearMediaChanged(int slot);

// Floppies: whether multi-sector transfers work is found out once (FloppyProbeMultiSector); the motor
// is switched off 300 ticks after the last BIOS call on a floppy drive.
void FloppyProbeMultiSector(uint8_t floppy);
bool DiskSingleSectorMode();
void FloppyMotorTick();
uint32_t FloppyMotorCountdown();

// INT 13h read calls issued since start-up, retries included (read-call benchmark).
uint32_t DiskBiosReadCalls();
