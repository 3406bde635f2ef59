// Disk queries: enumeration, drive letters, sizes, geometry, free and total sectors.
#include "loader/console/console.h"
#include "loader/base/lib.h"
#include "loader/storage/fat_internal.h"

// Answers questions about drives: which are present, their letters, geometry, size and sector
// counts. FAT_GetFirstDisk claims a free slot here and returns its header as the handle;
// FAT_GetNextDisk then continues from the position kept in that slot, so several enumerations can
// run side by side. Geometry and size come straight from the volume record, while the free and
// total counts first need a ready drive and a loaded FAT.
DiskEnum g_disk_enums[FAT_DISKENUM_SLOTS];

namespace {

// Slots 0 and 1 are drives 0x00 and 0x01; hard disks follow, so slot 3 gives 0x81.
uint8_t SlotDrive(int slot) { return static_cast<uint8_t>(slot < 2 ? slot : 0x80 + (slot - 2)); }

bool NextPresent(DiskEnum* e, uint8_t* drive) {
  while (e->next_slot < DISK_SLOTS) {
    // Advancing before the test makes the next call resume behind the drive delivered here; at the
    // end the position stays at DISK_SLOTS and later calls keep returning false.
    int slot = e->next_slot++;
    Volume* v = VolumeOf(SlotDrive(slot));
    if (v->present) {
      *drive = v->drive;
      return true;
    }
  }
  return false;
}

// The checks of the sector counts: 44, 54, and a loadable FAT.
Volume* CountableVolume(uint32_t drive_argument) {
  uint8_t drive;
  if (!ResolveDrive(drive_argument, &drive)) return nullptr;
  if (!VolumeReady(drive)) {
    SetLastError(ERR_DISK_NOT_READY);
    return nullptr;
  }
  if (!FatCacheLoad(drive, false)) return nullptr;
  return VolumeOf(drive);
}

}  // namespace

DiskEnum* AsDiskEnum(HandleHeader* handle) {
  for (DiskEnum& e : g_disk_enums) {
    // The handle is only compared by address, never read, so a foreign or null pointer just yields
    // null.
    if (&e.header == handle) return e.in_use ? &e : nullptr;
  }
  return nullptr;
}

HandleHeader* FAT_GetFirstDisk(uint8_t* drive) {
  DiskEnum* e = nullptr;
  for (DiskEnum& slot : g_disk_enums) {
    if (!slot.in_use) {
      e = &slot;
      break;
    }
  }
  if (!e) {
    SysMsg("Out of GETDISK handles");
    SetLastError(ERR_OUT_OF_RESOURCES);
    return nullptr;
  }
  if (!drive) {
    SetLastError(ERR_INVALID_PARAMS);
    return nullptr;
  }
  memset(e, 0, sizeof(*e));
  RegisterHandle(&e->header, HANDLE_DISK_ENUM, FAT_Close);
  if (!NextPresent(e, drive)) {
    UnlinkHandle(&e->header);
    return nullptr;
  }
  // Claimed only once a drive was found, so the failing paths above leave the slot free.
  e->in_use = true;
  return &e->header;
}

int FAT_GetNextDisk(HandleHeader* handle, uint8_t* drive) {
  DiskEnum* e = AsDiskEnum(handle);
  if (!e || !drive) {
    SetLastError(ERR_INVALID_PARAMS);
    return 0;
  }
  return NextPresent(e, drive);
}

int FAT_PhysDriveToDriveLetter(uint32_t drive_argument, char* letter) {
  uint8_t drive;
  if (!ResolveDrive(drive_argument, &drive)) return 0;
  if (!letter) {
    SetLastError(ERR_INVALID_PARAMS);
    return 0;
  }
  *letter = static_cast<char>(drive < 0x80 ? 'A' + drive : 'C' + (drive - 0x80));
  return 1;
}

int FAT_DriveLetterToPhysDrive(uint32_t letter_argument, uint8_t* drive) {
  if (!drive) {
    SetLastError(ERR_INVALID_PARAMS);
    return 0;
  }
  uint8_t letter = static_cast<uint8_t>(letter_argument);
  // Folds lower case: 'c' (0x63) becomes 'C' (0x43).
  if (letter > 'Z') letter = static_cast<uint8_t>(letter - 0x20);
  if (letter == 'A' || letter == 'B') {
    *drive = static_cast<uint8_t>(letter - 'A');
    return 1;
  }
  if (letter >= 'C' && letter <= 'F') {
    *drive = static_cast<uint8_t>(0x80 + (letter - 'C'));
    return 1;
  }
  return 0;
}

uint32_t FAT_DiskSize(uint32_t drive_argument) {
  uint8_t drive;
  if (!ResolveDrive(drive_argument, &drive)) return 0;
  const DiskGeometry& g = VolumeOf(drive)->geometry;
  // The geometry's cylinder value is already a count: no extra cylinder.
  return static_cast<uint32_t>(g.cylinders) * g.heads * g.sectors_per_track / 2;
}

int FAT_GetDiskGeometry(uint32_t drive_argument, DiskGeometry* geometry) {
  uint8_t drive;
  if (!ResolveDrive(drive_argument, &drive)) return 0;
  if (!geometry) {
    SetLastError(ERR_INVALID_PARAMS);
    return 0;
  }
  *geometry = VolumeOf(drive)->geometry;
  return 1;
}

uint32_t FAT_GetDefaultPhysDrive() { return StorageDefaultDrive(); }

uint32_t FAT_GetFreeSectors(uint32_t drive) {
  Volume* v = CountableVolume(drive);
  if (!v) return 0;
  uint32_t free = 0;
  // Clusters are numbered from 2 and cluster_limit is exclusive; a zero entry is free. The result
  // is 0 for a full volume as well as on failure.
  for (uint32_t k = 2; k < v->cluster_limit; ++k) {
    if (FatGet(v, k) == 0) ++free;
  }
  return free * v->boot.sectors_per_cluster;
}

uint32_t FAT_GetTotalSectors(uint32_t drive) {
  Volume* v = CountableVolume(drive);
  // A limit below 2 would wrap the unsigned subtraction into a huge count.
  if (!v || v->cluster_limit < 2) return 0;
  return (v->cluster_limit - 2) * v->boot.sectors_per_cluster;
}
