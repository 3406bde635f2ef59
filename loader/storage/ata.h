// Built-in ATA driver: polled PIO on the primary IDE channel, used for the hard disks on hardware
// type 21 instead of the BIOS. Entry k of the device table serves hard disk 0x80 + k.
#pragma once
#include <stdint.h>

#define ATA_DEVICES 4
#define ATA_MAX_SECTORS 256

struct AtaDevice {
  bool present;
  uint16_t base;     // command block, 0x1F0
  uint16_t control;  // device control / alternate status, 0x3F6
  bool is_master;
  // From IDENTIFY, for information only: the driver addresses sectors by LBA.
  uint16_t heads;
  uint16_t cylinders;
  uint16_t sectors_per_track;
  uint32_t capacity;
};

// Fills the table from the two positions of the primary channel; found devices are packed from entry 0.
void AtaProbe();
bool AtaSoftReset(AtaDevice* device);
// A command without data phase.
bool AtaCommand(AtaDevice* device, uint8_t features, uint8_t sector_count, uint8_t sector_number,
                uint8_t cylinder_low, uint8_t cylinder_high, uint8_t command);
// A PIO command with data phase: direction 0 reads, 1 writes; count 1 to 256 sectors of 512 bytes.
bool AtaTransfer(AtaDevice* device, uint32_t direction, uint32_t lba, uint32_t count, uint8_t features,
                 uint8_t command, void* buffer);
bool AtaReadSectors(uint32_t index, uint32_t lba, uint32_t count, void* buffer);
bool AtaWriteSectors(uint32_t index, uint32_t lba, uint32_t count, const void* buffer);
// Entry index of the table (null for index 4 and above).
const AtaDevice* AtaDeviceEntry(uint32_t index);
