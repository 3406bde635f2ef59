// Boot code from an image file over a volume's boot sector; the volume's parameters stay.
#include "loader/base/lib.h"
#include "loader/storage/fat_internal.h"

namespace {

uint32_t Le32(const uint8_t* p) {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// LBA of the target's boot sector: the start of an active FAT partition, else sector 0.
bool BootSectorLba(uint8_t drive, uint8_t* sector, uint32_t* lba) {
  if (!VolumeSectorIO(0, drive, 0, 1, sector)) return false;
  *lba = 0;
  for (int i = 0; i < 4; ++i) {
    const uint8_t* entry = sector + 446 + 16 * i;
    if (entry[0] == 0) continue;
    uint8_t type = entry[4];
    if (entry[0] == 0x80 && (type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0E || type == 0x0F)) {
      *lba = Le32(entry + 8);
      if (*lba == 0) {
        SetLastError(ERR_UNSUPPORTED_PARTITION);
        return false;
      }
    }
    break;
  }
  return true;
}

bool Install(uint8_t target, HandleHeader* file) {
  uint8_t image[512];
  if (FAT_Read(file, image, sizeof(image)) != sizeof(image) || image[510] != 0x55 || image[511] != 0xAA) {
    SetLastError(ERR_INVALID_BOOT_SECTOR);
    return false;
  }
  uint8_t sector[512];
  uint32_t lba;
  if (!BootSectorLba(target, sector, &lba)) return false;
  if (!VolumeSectorIO(0, target, lba, 1, sector)) return false;
  memcpy(sector, image, 3);
  memcpy(sector + sizeof(FatBootSector), image + sizeof(FatBootSector), sizeof(image) - sizeof(FatBootSector));
  // Through the volume layer in 512-byte sectors, so that what was read from the disk before counts
  // as changed.
  Volume raw;
  memset(&raw, 0, sizeof(raw));
  raw.drive = target;
  return VolumeIO(&raw, true, lba, 1, sector);
}

}  // namespace

int FAT_InstallBootSector(uint32_t target_drive, uint32_t source_drive, const char* file_name) {
  uint8_t target;
  if (!ResolveDrive(target_drive, &target)) return 0;
  if (!VolumeOf(target)->present) {
    SetLastError(ERR_INVALID_PHYSDRIVE);
    return 0;
  }
  HandleHeader* file = FAT_Open(source_drive, file_name, FAT_OPEN_READ);
  if (!file) return 0;
  bool ok = Install(target, file);
  FAT_Close(file);
  return ok ? 1 : 0;
}
