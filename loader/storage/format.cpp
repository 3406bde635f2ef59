// Quick format: a fresh FAT12/16 volume on a floppy or on a hard disk behind a one-partition master
// boot record, with the boot code of the default drive's boot sector.
#include "loader/storage/format.h"
#include "loader/base/lib.h"
#include "loader/base/random.h"
#include "loader/platform/platform.h"
#include "loader/storage/fat_internal.h"

namespace {

constexpr uint32_t kFloppySectors = 2880;
constexpr uint32_t kLargestVolume = 4176837;
constexpr uint32_t kRootEntriesFloppy = 224;
constexpr uint32_t kRootEntriesDisk = 512;

struct SizeRow {
  uint32_t limit;
  uint8_t sectors_per_cluster;
  uint8_t fat_type;
};

constexpr SizeRow kSizeTable[] = {
    {4085, 1, FAT_TYPE_12},    {8170, 2, FAT_TYPE_12},    {8400, 4, FAT_TYPE_12},
    {32680, 2, FAT_TYPE_16},   {262144, 4, FAT_TYPE_16},  {524288, 8, FAT_TYPE_16},
    {1048576, 16, FAT_TYPE_16}, {2097152, 32, FAT_TYPE_16}, {kLargestVolume, 64, FAT_TYPE_16},
};

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v);
  Put16(p + 2, v >> 16);
}

// Whatever a failed format leaves, the old FAT cache and allocation hint describe another volume.
void ForgetVolume(Volume* v) {
  StorageFree(v->fat_cache);
  v->fat_cache = nullptr;
  v->fat_cache_size = 0;
  v->fat_dirty = false;
  v->dirty_first = v->dirty_end = 0;
  v->next_free_hint = 0;
  v->mounted = false;
}

}  // namespace

bool FormatPlan(uint8_t drive, const DiskGeometry& g, FatBootSector* out, uint8_t* fat_type) {
  FatBootSector b;
  memset(&b, 0, sizeof(b));
  b.jump[0] = 0xEB;
  b.jump[1] = 0x3C;
  b.jump[2] = 0x90;
  memcpy(b.oem_name, "ZRN     ", 8);
  b.bytes_per_sector = 512;
  b.reserved_sectors = 1;
  b.fat_count = 2;
  b.sectors_per_track = g.sectors_per_track;
  b.heads = g.heads;
  b.drive_number = drive;
  b.boot_signature = 0x29;
  memcpy(b.label, "NO NAME    ", 11);
  uint32_t count;
  uint8_t type;
  if (drive <= 0x01) {
    count = kFloppySectors;
    type = FAT_TYPE_12;
    b.sectors_per_cluster = 1;
    b.root_entries = kRootEntriesFloppy;
    b.media = 0xF0;
    b.fat_size = 9;
  } else {
    b.hidden_sectors = g.sectors_per_track;
    b.root_entries = kRootEntriesDisk;
    b.media = 0xF8;
    uint32_t last = g.last_sector;
    uint32_t sectors = last >= b.hidden_sectors ? last - b.hidden_sectors + 1 : 0;
    const SizeRow* row = nullptr;
    for (const SizeRow& r : kSizeTable) {
      if (r.limit >= sectors) {
        row = &r;
        break;
      }
    }
    const SizeRow& used = row ? *row : kSizeTable[sizeof(kSizeTable) / sizeof(kSizeTable[0]) - 1];
    b.sectors_per_cluster = used.sectors_per_cluster;
    type = used.fat_type;
    count = row ? sectors - 2u * used.sectors_per_cluster : kLargestVolume;
    uint32_t root_sectors = (b.root_entries * 32u + 511u) / 512u;
    uint32_t per_sector = (type == FAT_TYPE_12 ? 341u : 256u) * b.sectors_per_cluster + 2u;
    uint32_t overhead = b.reserved_sectors + root_sectors;
    if (sectors <= 2u * used.sectors_per_cluster || count <= overhead) {
      SetLastError(ERR_OUT_OF_DISKSPACE);
      return false;
    }
    uint32_t fat_size = (count - overhead + per_sector - 1) / per_sector;
    // That estimate leaves out FAT entries 0 and 1; where the FAT would then lack room for the last
    // clusters it gets one sector more.
    uint32_t clusters = (count - overhead - 2u * fat_size) / b.sectors_per_cluster;
    uint32_t entries = type == FAT_TYPE_12 ? fat_size * 1024u / 3u : fat_size * 256u;
    if (count > overhead + 2u * fat_size && clusters + 2u > entries) ++fat_size;
    b.fat_size = static_cast<uint16_t>(fat_size);
  }
  if (count < 65535) b.total_sectors16 = static_cast<uint16_t>(count);
  else b.total_sectors32 = count;
  memcpy(b.type_text, type == FAT_TYPE_12 ? "FAT12   " : "FAT16   ", 8);
  // The volume must be one the mount takes, of the planned type, with a cluster to give out.
  Volume probe;
  memset(&probe, 0, sizeof(probe));
  if (VolumeApplyBootSector(&probe, &b) != type || probe.cluster_limit <= 2) {
    SetLastError(ERR_OUT_OF_DISKSPACE);
    return false;
  }
  *out = b;
  *fat_type = type;
  return true;
}

void FormatMasterBootRecord(const FatBootSector& b, const DiskGeometry& g, uint8_t* sector) {
  memset(sector, 0, 512);
  memcpy(sector, MasterBootProgram, FORMAT_MASTER_BOOT_SIZE);
  uint8_t* e = sector + 446;
  uint32_t count = b.total_sectors16 ? b.total_sectors16 : b.total_sectors32;
  uint32_t per_cylinder = g.sectors_per_cylinder;
  uint32_t end_cylinder = count / per_cylinder;
  e[0] = 0x80;
  e[1] = 1;  // head 1, sector 1, cylinder 0: the track after the master boot record
  e[2] = 1;
  e[3] = 0;
  e[4] = b.total_sectors16 ? 0x04 : 0x06;
  e[5] = static_cast<uint8_t>(g.heads - 1);
  e[6] = static_cast<uint8_t>((g.sectors_per_track & 0x3F) | ((end_cylinder >> 2) & 0xC0));
  e[7] = static_cast<uint8_t>(end_cylinder);
  Put32(e + 8, g.sectors_per_track);
  Put32(e + 12, end_cylinder * per_cylinder + (g.heads - 1u) * g.sectors_per_track);
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

void FormatBootSector(const FatBootSector& b, const uint8_t* source, uint8_t* sector) {
  memset(sector, 0, 512);
  memcpy(sector, &b, sizeof(b));
  memcpy(sector, source, 3);
  // The code starts where the source's jump lands, but never inside the new parameter block.
  uint32_t code = 2u + source[1];
  if (code < sizeof(FatBootSector)) code = sizeof(FatBootSector);
  if (code < 510) memcpy(sector + code, source + code, 510 - code);
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

int FAT_QuickFormat(uint32_t drive_argument) {
  uint8_t drive;
  if (!ResolveDrive(drive_argument, &drive)) return 0;
  Volume* v = VolumeOf(drive);
  if (!v->present) {
    SetLastError(ERR_INVALID_PHYSDRIVE);
    return 0;
  }
  // An open file would write into the new volume when it is closed.
  if (DriveHasOpenFiles(drive)) {
    SetLastError(ERR_SHARING);
    return 0;
  }
  FatBootSector b;
  uint8_t type;
  if (!FormatPlan(drive, v->geometry, &b, &type)) return 0;
  uint32_t root_sectors = b.root_entries * 32u / 512u;
  uint32_t sectors = 1u + 2u * b.fat_size + root_sectors;  // boot sector, both FATs, root directory
  uint8_t* image = static_cast<uint8_t*>(StorageAlloc(sectors * 512u));
  if (!image) {
    SetLastError(ERR_OUT_OF_MEMORY);
    return 0;
  }
  // The boot code is read before anything is written: the default drive may be the one formatted.
  if (!ReadBootSector(StorageDefaultDrive(), image)) {
    StorageFree(image);
    SetLastError(ERR_DEFAULT_BOOT_SECTOR);
    return 0;
  }
  uint8_t source[512];
  memcpy(source, image, sizeof(source));
  ForgetVolume(v);
  bool ok = true;
  if (drive >= 0x80) {
    FormatMasterBootRecord(b, v->geometry, image);
    ok = VolumeIO(v, true, 0, 1, image);
  }
  if (ok) {
    RandomSeed(TickCount());
    b.serial_number = RandomNext();
    // Boot sector, FATs and root directory lie one after the other: one pass writes them in that
    // order, a track per call.
    memset(image, 0, sectors * 512u);
    FormatBootSector(b, source, image);
    for (uint32_t copy = 0; copy < 2; ++copy) {
      uint8_t* fat = image + (1u + copy * b.fat_size) * 512u;
      fat[0] = b.media;  // entry 0: the media byte with all higher bits set; entry 1: end of chain
      fat[1] = 0xFF;
      fat[2] = 0xFF;
      if (type == FAT_TYPE_16) fat[3] = 0xFF;
    }
    ok = VolumeIO(v, true, b.hidden_sectors, sectors, image);
  }
  // Mounting reads the written values back; the fresh cache, and its copy of the FAT as it is on
  // disk that flushes plan their order from, are then given the FAT just written.
  ok = ok && FatCacheLoad(drive, true) && v->fat_type == type;
  if (ok) {
    uint32_t n = v->fat_cache_size < 512 ? v->fat_cache_size : 512;
    memcpy(v->fat_cache, image + 512, n);
    memcpy(v->fat_cache + v->fat_cache_size, image + 512, n);
  } else {
    ForgetVolume(v);
  }
  StorageFree(image);
  return ok ? 1 : 0;
}
