// Volumes: one per disk slot, mounted from the boot sector of the disk or of its active FAT partition.
#include "loader/console/console.h"
#include "loader/base/lib.h"
#include "loader/memory/memory.h"
#include "loader/storage/fat_internal.h"

namespace {

// One entry per disk slot, kept for the life of the loader: StorageInit fills it, VolumeMount adds
// the file system layout, and StorageReset zeroes it. An entry can be present but not mounted, so
// holding a pointer from VolumeOf does not prove that its boot fields are usable.
Volume g_volumes[DISK_SLOTS];
uint8_t g_default_drive;
bool g_started;
uint8_t g_boot_sector[512];
uint32_t g_epoch;
// Where ReadBootSector found the boot sector, and the length the partition table gives (0: none).
uint32_t g_found_lba;
uint32_t g_found_length;

// With fewer clusters than the first limit the volume is FAT12, below the second FAT16. From the
// second limit up it counts as FAT32, which VolumeMount does not mount.
constexpr uint32_t kMinClustersFat16 = 4085;
constexpr uint32_t kMinClustersFat32 = 65525;

// Built byte by byte, so p needs no alignment: the bytes 34 12 give 0x1234.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) { return Le16(p) | (static_cast<uint32_t>(Le16(p + 2)) << 16); }

// Doubles from low, so low must itself be a power of two. For 512 to 4096 it accepts 512, 1024,
// 2048 and 4096; zero is refused, which protects the divisions by these fields later on.
bool IsPowerOfTwoIn(uint32_t value, uint32_t low, uint32_t high) {
  for (uint32_t v = low; v <= high; v <<= 1) {
    if (value == v) return true;
  }
  return false;
}

bool BootSectorValid(const FatBootSector& b) {
  if (!IsPowerOfTwoIn(b.bytes_per_sector, 512, 4096)) return false;
  if (!IsPowerOfTwoIn(b.sectors_per_cluster, 1, 128)) return false;
  if (b.reserved_sectors != 1 || b.fat_count == 0 || b.fat_size == 0) return false;
  if (b.root_entries == 0 || (b.root_entries * 32u) % b.bytes_per_sector != 0) return false;
  if (b.total_sectors16 == 0 && b.total_sectors32 == 0) return false;
  if (b.total_sectors16 != 0 && b.total_sectors32 != 0 && b.total_sectors32 != b.total_sectors16) return false;
  return b.media == 0xF0 || (b.media >= 0xF8 && b.media <= 0xFE);
}

bool SignatureOk(const uint8_t* sector) { return sector[510] == 0x55 && sector[511] == 0xAA; }

bool PartitionTypeIsFat(uint8_t type) {
  return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0E || type == 0x0F;
}

// Entries 0 to N + 1 must lie inside the FAT: a FAT too small for its cluster count is never indexed
// past its end.
uint32_t FatEntryCapacity(const Volume* v) {
  // For FAT12 an entry takes one and a half bytes: one 512-byte FAT sector holds 1024 / 3 = 341
  // whole entries, against 256 for FAT16.
  uint32_t bytes = static_cast<uint32_t>(v->boot.fat_size) * v->boot.bytes_per_sector;
  return v->fat_type == FAT_TYPE_12 ? (bytes * 2) / 3 : bytes / 2;
}

// Why a volume that another system made must not be written to: its boot sector places the file
// system somewhere other than where it was found, or describes areas that do not fit. Reading
// such a volume harms nothing; writing it could overwrite what lies outside it.
const char* LayoutMisfit(const Volume* v) {
  const FatBootSector& b = v->boot;
  uint32_t total = b.total_sectors16 ? b.total_sectors16 : b.total_sectors32;
  // Hidden sectors count the volume's own sectors, the partition table 512-byte ones.
  uint64_t scale = b.bytes_per_sector / 512u;
  if (static_cast<uint64_t>(b.hidden_sectors) * scale != g_found_lba) {
    return "hidden sectors differ from the partition start";
  }
  // This test must come before the next line, whose unsigned subtraction would otherwise wrap to a
  // huge cluster count.
  if (v->data_lba >= v->partition_start + total) return "FATs and root directory fill the volume";
  uint32_t clusters = (v->partition_start + total - v->data_lba) / b.sectors_per_cluster;
  // VolumeApplyBootSector has already cut cluster_limit down to what the FAT can index, so a
  // smaller value here shows that the cut took place.
  if (v->cluster_limit < clusters) return "FAT too small for the cluster count";
  if (g_found_length && static_cast<uint64_t>(total) * scale > g_found_length) return "volume larger than its partition";
  // last_sector is an index, hence the + 1: a last sector of 2879 allows a volume of 2880 sectors.
  if (v->drive < 0x80 && v->geometry.last_sector && static_cast<uint64_t>(total) * scale > v->geometry.last_sector + 1u) {
    return "volume larger than the diskette";
  }
  return nullptr;
}

}  // namespace

bool StorageStarted() { return g_started; }
uint8_t StorageDefaultDrive() { return g_default_drive; }

void* StorageAlloc(uint32_t size) { return PoolAlloc(KernelPool(), size); }
// Null is accepted, so StorageReset can pass buffers that were never allocated.
void StorageFree(void* block) {
  if (block) PoolFree(KernelPool(), block);
}

Volume* VolumeOf(uint8_t drive) {
  int slot = DiskSlot(drive);
  return slot < 0 ? nullptr : &g_volumes[slot];
}

// The default drive is replaced first and then needs a valid slot like any other. On failure
// *drive is left untouched.
bool ResolveDrive(uint32_t drive_argument, uint8_t* drive) {
  uint8_t d = static_cast<uint8_t>(drive_argument);
  if (d == FAT_DEFAULT_DRIVE) d = g_default_drive;
  if (DiskSlot(d) < 0) {
    SetLastError(ERR_INVALID_PHYSDRIVE);
    return false;
  }
  *drive = d;
  return true;
}

// Moves on with each mount attempt that gets as far as the disk and each write that VolumeIO lets
// through, but not with reads. A changed value therefore means that data taken from the disk
// earlier may be stale.
uint32_t VolumeEpoch() { return g_epoch; }

// lba and count are in the volume's logical sectors once it is mounted, in 512-byte sectors
// before. With 1024-byte sectors, lba 10 and count 3 become physical sector 20 and 6 sectors.
bool VolumeIO(const Volume* v, bool write, uint32_t lba, uint32_t count, void* buffer) {
  if (write && v->mounted && !VolumeWritable(v)) return false;
  if (write) ++g_epoch;  // before: a write that fails half-way has changed the disk as well
  // The block layer counts 512-byte sectors; larger logical sectors are whole multiples of them.
  uint32_t scale = v->mounted && v->boot.bytes_per_sector > 512 ? v->boot.bytes_per_sector / 512u : 1;
  uint32_t physical = lba * scale;
  uint32_t remaining = count * scale;
  uint8_t* p = static_cast<uint8_t*>(buffer);
  while (remaining) {
    // The block layer takes a 16-bit count, so longer transfers go in pieces of at most 0x8000
    // sectors.
    uint32_t n = remaining > 0x8000u ? 0x8000u : remaining;
    if (!VolumeSectorIO(write ? 1 : 0, v->drive, physical, static_cast<uint16_t>(n), p)) return false;
    physical += n;
    remaining -= n;
    p += n * 512u;
  }
  return true;
}

// Derives the layout in logical sectors. bytes_per_sector must not be zero, as it divides before
// any check. Example: 2880 sectors of 512 bytes, 1 reserved, 2 FATs of 9 and 224 root entries put
// the root at 19 and the data at 33 from the partition start; with one sector per cluster that
// leaves 2847 clusters, so FAT12.
uint8_t VolumeApplyBootSector(Volume* v, const FatBootSector* boot) {
  v->boot = *boot;
  const FatBootSector& b = v->boot;
  uint32_t total = b.total_sectors16 ? b.total_sectors16 : b.total_sectors32;
  uint32_t root_sectors = (b.root_entries * 32u + b.bytes_per_sector - 1) / b.bytes_per_sector;
  v->partition_start = b.hidden_sectors;
  v->fat_lba = v->partition_start + b.reserved_sectors;
  v->root_lba = v->fat_lba + static_cast<uint32_t>(b.fat_size) * b.fat_count;
  v->data_lba = v->root_lba + b.root_entries * 32u / b.bytes_per_sector;
  uint32_t overhead = b.reserved_sectors + static_cast<uint32_t>(b.fat_count) * b.fat_size + root_sectors;
  // FAT32 with no clusters is the answer for a layout that cannot be used; the early returns below
  // leave it standing.
  v->fat_type = FAT_TYPE_32;
  v->cluster_limit = 0;
  if (b.fat_size == 0 || b.sectors_per_cluster == 0 || total < overhead) return v->fat_type;
  uint32_t clusters = (total - overhead) / b.sectors_per_cluster;
  if (clusters < kMinClustersFat16) v->fat_type = FAT_TYPE_12;
  else if (clusters < kMinClustersFat32) v->fat_type = FAT_TYPE_16;
  else return v->fat_type;
  v->cluster_limit = (v->partition_start + total - v->data_lba) / b.sectors_per_cluster;
  uint32_t capacity = FatEntryCapacity(v);
  // Cluster numbers start at 2, so two entries of the FAT serve no cluster: a capacity of 341
  // allows 339.
  if (v->cluster_limit + 2 > capacity) v->cluster_limit = capacity >= 2 ? capacity - 2 : 0;
  return v->fat_type;
}

// On success sector holds the volume's boot sector, not the partition table, and g_found_lba and
// g_found_length describe that find until the next call.
bool ReadBootSector(uint8_t drive, uint8_t* sector) {
  g_found_lba = g_found_length = 0;
  if (!VolumeSectorIO(0, drive, 0, 1, sector)) return false;
  if (!SignatureOk(sector)) {
    SetLastError(ERR_INVALID_BOOT_SECTOR);
    return false;
  }
  for (int i = 0; i < 4; ++i) {
    const uint8_t* entry = sector + 446 + 16 * i;
    // The first entry with a nonzero status decides. If it is not an active FAT partition, sector
    // 0 itself is judged as a boot sector, which is how an unpartitioned diskette gets through.
    if (entry[0] == 0) continue;
    if (entry[0] == 0x80 && PartitionTypeIsFat(entry[4])) {
      uint32_t start = Le32(entry + 8);
      if (start == 0) return false;
      uint32_t length = Le32(entry + 12);  // before the sector is read over the table
      if (!VolumeSectorIO(0, drive, start, 1, sector)) return false;
      g_found_lba = start;
      g_found_length = length;
      if (!SignatureOk(sector)) {
        SetLastError(ERR_INVALID_BOOT_SECTOR);
        return false;
      }
    }
    // The loop must end here: after a partition's sector was read, entry points into that sector
    // and no longer into the table.
    break;
  }
  FatBootSector b;
  memcpy(&b, sector, sizeof(b));
  if (!BootSectorValid(b)) {
    SetLastError(ERR_INVALID_BOOT_SECTOR);
    return false;
  }
  return true;
}

bool VolumeMount(uint8_t drive) {
  Volume* v = VolumeOf(drive);
  if (!v || !v->present) return false;
  if (v->mounted) return true;
  ++g_epoch;
  BiosDiskReset(drive);
  if (!ReadBootSector(drive, g_boot_sector)) return false;
  FatBootSector b;
  memcpy(&b, g_boot_sector, sizeof(b));
  uint8_t type = VolumeApplyBootSector(v, &b);
  v->mounted = type == FAT_TYPE_12 || type == FAT_TYPE_16;
  // Must follow ReadBootSector and VolumeApplyBootSector directly, since LayoutMisfit compares the
  // results of both. A misfit still mounts, for reading only.
  v->write_refusal = v->mounted ? LayoutMisfit(v) : nullptr;
  if (v->write_refusal) SysMsg("Drive 0x%02x is read-only: %s", drive, v->write_refusal);
  return v->mounted;
}

bool VolumeWritable(const Volume* v) {
  if (!v->write_refusal) return true;
  SetLastError(ERR_INVALID_BOOT_SECTOR);
  return false;
}

// Only drives 0 and 1 are mounted on demand; a hard disk that did not mount in StorageInit stays
// not ready.
bool VolumeReady(uint8_t drive) {
  Volume* v = VolumeOf(drive);
  if (!v) return false;
  if (v->mounted) return true;
  return drive <= 0x01 && VolumeMount(drive);
}

void StorageInit(uint8_t boot_drive) {
  if (g_started) return;
  g_started = true;
  g_default_drive = boot_drive;
  SearchesClear();
  WatchesClear();
  memset(g_disk_enums, 0, sizeof(g_disk_enums));
  memset(g_files, 0, sizeof(g_files));
  for (int slot = 0; slot < DISK_SLOTS; ++slot) {
    Volume* v = &g_volumes[slot];
    memset(v, 0, sizeof(*v));
    // Slots 0 and 1 are drives 0x00 and 0x01; slot 2 is 0x80, slot 3 is 0x81.
    v->drive = static_cast<uint8_t>(slot < 2 ? slot : 0x80 + (slot - 2));
    DiskGeometry g;
    memset(&g, 0, sizeof(g));
    if (!DiskGetGeometry(slot, &g)) continue;
    unsigned c = g.cylinders, h = g.heads, s = g.sectors_per_track, sc = g.sectors_per_cylinder;
    unsigned m = g.last_sector;
    if (c && h && s && sc && m) {
      v->geometry = g;
      v->present = true;
      v->removable = BiosDiskGetType(v->drive);
      DiskClearMediaChanged(slot);
      // geometry and present must be set by now: VolumeMount refuses an absent drive, and the
      // diskette size check reads the geometry.
      bool mounted = VolumeMount(v->drive);
      SysMsg("Drive 0x%02x present: (C/H/S/SC/M): (%u/%u/%u/%u/%u)", v->drive, c, h, s, sc, m);
      if (mounted) {
        SysMsg("Drive 0x%02x is using a %s filesystem", v->drive, v->fat_type == FAT_TYPE_12 ? "FAT-12" : "FAT-16");
      }
    } else {
      SysMsg("Drive %#x broken, detected geomentry: C:%u H:%u S:%u SecPerCyl%u MaxSec:%u)", v->drive, c, h, s,
             sc, m);
    }
  }
}

// Writes nothing to disk: data still in file buffers or FAT caches is dropped. Handles are
// unlinked and memory freed before the tables are zeroed, because in_use and the pointers are lost
// with them. Afterwards StorageInit can run again.
void StorageReset() {
  for (FileHandle& f : g_files) {
    if (f.in_use) {
      UnlinkHandle(&f.header);
      StorageFree(f.buffer);
    }
  }
  for (SearchHandle& s : g_searches) {
    if (s.in_use) {
      UnlinkHandle(&s.header);
      StorageFree(s.entries);
    }
  }
  for (DiskEnum& e : g_disk_enums) {
    if (e.in_use) UnlinkHandle(&e.header);
  }
  for (FileWatch& w : g_watches) {
    if (w.in_use) UnlinkHandle(&w.header);
  }
  for (Volume& v : g_volumes) {
    StorageFree(v.fat_cache);
    memset(&v, 0, sizeof(v));
  }
  memset(g_files, 0, sizeof(g_files));
  memset(g_disk_enums, 0, sizeof(g_disk_enums));
  SearchesClear();
  WatchesClear();
  g_started = false;
}
