// Mounting, boot-sector checks, FAT types, the FAT cache, allocation, chain walks and 8.3 names.
#include <string.h>

#include "loader/platform/sim/sim_disk.h"
#include "loader/storage/fat_internal.h"
#include "tests/unit/storage/storage_fixture.h"

namespace storage_test {
namespace {

// Drives the storage layer from mounting down to directory lookups, using simulated disks. Most
// tests build a volume image, attach it, probe the drives and start the layer, then compare the
// result with the volume state, the last error, the message log or the raw sectors. Mounted
// volumes, the FAT cache and the allocation hint are state shared by the calls within a test, so
// the order of steps matters. Table-driven tests reset the layer for each image, because a start
// after the first one has no effect. BootImage clears the last error just before the start, so an
// error seen afterwards comes from mounting.
class VolumeTest : public StorageTest {
 protected:
  // Attaches an in-memory image as hard disk 0x80 and starts the FAT layer on it.
  void BootImage(const std::vector<uint8_t>& image) {
    ASSERT_TRUE(SimDiskAttachImage(0x80, image));
    DiskProbe();
    SetLastError(0);
    StorageInit(0x80);
  }
};

// Attaches a diskette and a partitioned hard disk together, so one start has to report both drives
// and tell FAT-12 from FAT-16.
TEST_F(VolumeTest, StartUpMessagesNamePresentDrivesAndTheirFileSystems) {
  DiskShape floppy;
  floppy.floppy = true;
  DiskShape disk;
  disk.sectors = 1008 * 40;
  disk.partition_lba = 2048;
  disk.fat_bits = 16;
  ASSERT_TRUE(SimDiskAttachFile(0x00, MakeImage(floppy, Dir() + "/f.img")));
  ASSERT_TRUE(SimDiskAttachFile(0x80, MakeImage(disk, Dir() + "/h.img")));
  DiskProbe();
  StorageInit(0x80);
  std::string log = SysMsgText();
  DiskGeometry g;
  ASSERT_TRUE(FAT_GetDiskGeometry(0x80, &g));
  char line[128];
  // The expected line is built from the geometry the layer reports, so it holds whatever cylinder
  // and head split the simulator chooses for 40320 sectors.
  snprintf(line, sizeof(line), "Drive 0x80 present: (C/H/S/SC/M): (%u/%u/%u/%u/%u)\r\n", g.cylinders, g.heads,
           g.sectors_per_track, g.sectors_per_cylinder, g.last_sector);
  EXPECT_NE(log.find(line), std::string::npos) << log;
  EXPECT_NE(log.find("Drive 0x00 is using a FAT-12 filesystem\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Drive 0x80 is using a FAT-16 filesystem\r\n"), std::string::npos) << log;
  EXPECT_EQ(FAT_GetDefaultPhysDrive(), 0x80u);
  // A second start does nothing.
  size_t before = SysMsgText().size();
  // Passes the other drive on purpose: a second start that ran would move the default drive to
  // 0x00 or add messages.
  StorageInit(0x00);
  EXPECT_EQ(SysMsgText().size(), before);
  EXPECT_EQ(FAT_GetDefaultPhysDrive(), 0x80u);
}

TEST_F(VolumeTest, DiskWithoutGeometryIsLeftAbsent) {
  DiskShape disk;
  disk.sectors = 1008 * 12;
  disk.partition_lba = 63;
  ASSERT_TRUE(SimDiskAttachFile(0x80, MakeImage(disk, Dir() + "/h.img")));
  // The image itself has a partition and a file system. Only this parameter answer, with its four
  // numbers zero, makes the drive count as absent, and it must be in place before DiskProbe asks
  // for it.
  SimDiskOverrideParams(0x80, SimDiskParamsAnswer{true, 0, 0, 0, 0});
  DiskProbe();
  StorageInit(0x80);
  EXPECT_FALSE(VolumeOf(0x80)->present);
  EXPECT_EQ(SysMsgText().find("Drive 0x80 present"), std::string::npos) << SysMsgText();
  uint8_t drive = 0;
  // The disk is the sole drive attached, so the enumeration has nothing to return once it is
  // absent.
  EXPECT_EQ(FAT_GetFirstDisk(&drive), nullptr);
  SetLastError(0);
  EXPECT_EQ(FAT_Open(0x80, "X", 0x42), nullptr);
  EXPECT_EQ(GetLastError(), ERR_DISK_NOT_READY);
}

// Changes one property at a time in a boot sector that otherwise mounts. A failed check leaves the
// drive unmounted with error 31, while a wrong hidden-sector count still mounts but refuses to
// open for writing.
TEST_F(VolumeTest, BootSectorChecksEachFailWith31) {
  struct Case {
    const char* what;
    // Gets both the parsed boot sector and the raw image: most rows edit the structure, and the
    // signature row edits byte 511 of the image directly.
    void (*mutate)(FatBootSector&, std::vector<uint8_t>&);
    bool mounts;
    bool writable = true;
  } cases[] = {
      {"valid", [](FatBootSector&, std::vector<uint8_t>&) {}, true},
      {"bps 256", [](FatBootSector& b, std::vector<uint8_t>&) { b.bytes_per_sector = 256; }, false},
      {"bps 768", [](FatBootSector& b, std::vector<uint8_t>&) { b.bytes_per_sector = 768; }, false},
      {"bps 8192", [](FatBootSector& b, std::vector<uint8_t>&) { b.bytes_per_sector = 8192; }, false},
      {"spc 0", [](FatBootSector& b, std::vector<uint8_t>&) { b.sectors_per_cluster = 0; }, false},
      {"spc 3", [](FatBootSector& b, std::vector<uint8_t>&) { b.sectors_per_cluster = 3; }, false},
      {"spc 255", [](FatBootSector& b, std::vector<uint8_t>&) { b.sectors_per_cluster = 255; }, false},
      {"reserved 0", [](FatBootSector& b, std::vector<uint8_t>&) { b.reserved_sectors = 0; }, false},
      {"reserved 32", [](FatBootSector& b, std::vector<uint8_t>&) { b.reserved_sectors = 32; }, false},
      {"no FATs", [](FatBootSector& b, std::vector<uint8_t>&) { b.fat_count = 0; }, false},
      {"root 0", [](FatBootSector& b, std::vector<uint8_t>&) { b.root_entries = 0; }, false},
      {"root 17", [](FatBootSector& b, std::vector<uint8_t>&) { b.root_entries = 17; }, false},
      {"no total", [](FatBootSector& b, std::vector<uint8_t>&) { b.total_sectors16 = 0; }, false},
      {"totals differ",
       [](FatBootSector& b, std::vector<uint8_t>&) { b.total_sectors32 = b.total_sectors16 + 1u; }, false},
      {"totals agree", [](FatBootSector& b, std::vector<uint8_t>&) { b.total_sectors32 = b.total_sectors16; }, true},
      {"total in 32 bits",
       [](FatBootSector& b, std::vector<uint8_t>&) {
         // The 16-bit total has to be copied before it is cleared. The volume then keeps its 20000
         // sectors, stated in the 32-bit field alone.
         b.total_sectors32 = b.total_sectors16;
         b.total_sectors16 = 0;
       },
       true},
      {"media F0", [](FatBootSector& b, std::vector<uint8_t>&) { b.media = 0xF0; }, true},
      {"media F1", [](FatBootSector& b, std::vector<uint8_t>&) { b.media = 0xF1; }, false},
      {"media F7", [](FatBootSector& b, std::vector<uint8_t>&) { b.media = 0xF7; }, false},
      {"media FE", [](FatBootSector& b, std::vector<uint8_t>&) { b.media = 0xFE; }, true},
      {"media FF", [](FatBootSector& b, std::vector<uint8_t>&) { b.media = 0xFF; }, false},
      {"media 00", [](FatBootSector& b, std::vector<uint8_t>&) { b.media = 0x00; }, false},
      {"FAT size 0", [](FatBootSector& b, std::vector<uint8_t>&) { b.fat_size = 0; }, false},
      {"no signature", [](FatBootSector&, std::vector<uint8_t>& img) { img[511] = 0; }, false},
      // The volume starts at the boot sector read from LBA 0; anything else would wrap or shift the
      // layout, so such a volume is only read.
      {"hidden 1", [](FatBootSector& b, std::vector<uint8_t>&) { b.hidden_sectors = 1; }, true, false},
      {"hidden wraps", [](FatBootSector& b, std::vector<uint8_t>&) { b.hidden_sectors = 0xFFFFFFFFu; }, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the start inside BootImage would do nothing from the second row on, and each
    // row would see the first row's volume.
    StorageReset();
    // 20000 sectors less 1 reserved, 2 x 20 for the FATs and 32 for the root leave 19927, which
    // makes 4981 clusters of 4 sectors: a FAT16 volume.
    FatBootSector b = ValidBpb(20000, 20, 4);
    std::vector<uint8_t> img = RawVolume(b);
    c.mutate(b, img);
    // Runs after the mutation so that edits to the structure reach the image. The structure has to
    // end before byte 511, or this copy would undo the edit of the signature row.
    memcpy(img.data(), &b, sizeof(b));
    BootImage(img);
    EXPECT_EQ(VolumeOf(0x80)->mounted, c.mounts);
    if (!c.mounts) {
      EXPECT_EQ(GetLastError(), ERR_INVALID_BOOT_SECTOR);
    }
    // Clears the error left by mounting, so the check after the open sees what FAT_Open itself
    // reported.
    SetLastError(0);
    HandleHeader* h = FAT_Open(0x80, "A.TXT", 0x42);
    EXPECT_EQ(h != nullptr, c.mounts && c.writable);
    if (h) {
      EXPECT_TRUE(FAT_Close(h));
    } else {
      // The error tells the two refusals apart: a mounted but read-only volume gives the
      // boot-sector error, an unmounted one gives not ready.
      EXPECT_EQ(GetLastError(), c.mounts ? ERR_INVALID_BOOT_SECTOR : ERR_DISK_NOT_READY);
    }
  }
}

// Builds a disk whose first sector holds one partition entry and checks which flag, type and start
// lead to a mounted volume, and whether that volume can be written.
TEST_F(VolumeTest, PartitionTableRules) {
  struct Case {
    const char* what;
    uint8_t flag;
    uint8_t type;
    uint32_t start;
    bool volume_there;  // a valid boot sector at start
    bool mounts;
    uint32_t error;
    // Signed and wider than the on-disk field, so that -1 can mean "same as the start" while 0
    // remains a real value to test.
    int64_t hidden = -1;  // the boot sector's hidden sectors; -1: the start
    bool writable = true;
  } cases[] = {
      {"active FAT16", 0x80, 0x06, 63, true, true, 0},   {"active type 4", 0x80, 0x04, 63, true, true, 0},
      {"active type 1", 0x80, 0x01, 2048, true, true, 0}, {"active 0x0E", 0x80, 0x0E, 63, true, true, 0},
      {"active 0x0F", 0x80, 0x0F, 63, true, true, 0},    {"start 0", 0x80, 0x06, 0, true, false, 0},
      {"no boot sector there", 0x80, 0x06, 63, false, false, 31},
      {"linux type", 0x80, 0x83, 63, true, false, 31},   {"odd flag", 0x01, 0x06, 63, true, false, 31},
      // A boot sector whose hidden sectors are not where it lies is only read.
      {"hidden 0 at 63", 0x80, 0x06, 63, true, true, 0, 0, false},
      {"hidden 64 at 63", 0x80, 0x06, 63, true, true, 0, 64, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StorageReset();
    // The row with start 0 still needs a place for its volume, so the volume goes to sector 63
    // while the table entry keeps the 0.
    uint32_t start = c.start ? c.start : 63;
    FatBootSector b = ValidBpb(20000, 20, 4);
    b.hidden_sectors = c.hidden < 0 ? start : static_cast<uint32_t>(c.hidden);
    std::vector<uint8_t> vol = RawVolume(b);
    std::vector<uint8_t> img(static_cast<size_t>(start + 20000 + 2100) * 512);
    // When skipped, the sectors at the start stay zero and the partition entry points at something
    // that is no boot sector.
    if (c.volume_there) memcpy(img.data() + static_cast<size_t>(start) * 512, vol.data(), vol.size());
    // The partition table begins at byte 446. Within an entry the flag is at offset 0, the type at
    // 4 and the start sector at 8. The length at 12 stays zero here, which does not stop the
    // writable rows from being written.
    uint8_t* e = img.data() + 446;
    e[0] = c.flag;
    e[4] = c.type;
    memcpy(e + 8, &c.start, 4);
    img[510] = 0x55;
    img[511] = 0xAA;
    BootImage(img);
    EXPECT_EQ(VolumeOf(0x80)->mounted, c.mounts);
    // The row with start 0 expects no mount and no error either: such an entry is passed over
    // without setting one.
    EXPECT_EQ(GetLastError(), c.error);
    if (c.mounts && c.writable) {
      // One reserved sector precedes the first FAT, so a partition at 63 has its FAT at disk
      // sector 64. This shows that the partition start is added exactly once.
      EXPECT_EQ(VolumeOf(0x80)->fat_lba, start + 1);
      EXPECT_TRUE(PutFile(0x80, "P.TXT", Bytes("partition")));
    } else if (c.mounts) {
      EXPECT_FALSE(PutFile(0x80, "P.TXT", Bytes("partition")));
      EXPECT_EQ(GetLastError(), ERR_INVALID_BOOT_SECTOR);
    }
  }
}

// The cluster count alone decides the type: 4084 is the last FAT12 count, 4085 the first FAT16
// one, 65524 the last FAT16 one, and 65525 is not mounted.
TEST_F(VolumeTest, FatTypeThresholds) {
  struct Case {
    uint32_t clusters;
    // Just large enough for the clusters plus two reserved entries: 4086 entries of 12 bits take
    // 6129 bytes, or 12 sectors, and 4087 of 16 bits take 8174 bytes, or 16 sectors.
    uint16_t fat_size;
    uint8_t type;  // 0: not mounted
  } cases[] = {{4084, 12, FAT_TYPE_12}, {4085, 16, FAT_TYPE_16}, {65524, 256, FAT_TYPE_16}, {65525, 256, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clusters);
    StorageReset();
    // Adds the reserved sector, both FATs and the 32 root sectors, so that exactly the wanted
    // count is left at one sector per cluster: 1 + 24 + 32 + 4084 = 4141.
    uint32_t total = 1 + 2u * c.fat_size + 32 + c.clusters;
    BootImage(RawVolume(ValidBpb(total, c.fat_size, 1)));
    Volume* v = VolumeOf(0x80);
    EXPECT_EQ(v->mounted, c.type != 0);
    if (c.type) {
      EXPECT_EQ(v->fat_type, c.type);
      EXPECT_EQ(v->cluster_limit, c.clusters);
      // Cluster numbers run from 2 up to but not including cluster_limit, so a limit of 4084 gives
      // 4082 usable clusters, here one sector each.
      EXPECT_EQ(FAT_GetTotalSectors(0x80), c.clusters - 2);
      EXPECT_EQ(FAT_GetFreeSectors(0x80), c.clusters - 2);
    }
  }
}

TEST_F(VolumeTest, FatTooSmallForItsClustersIsNeverIndexedPastItsEnd) {
  // 3000 clusters claim a FAT of 2 sectors (room for 682 FAT12 entries): only those are used.
  BootImage(RawVolume(ValidBpb(1 + 4 + 32 + 3000, 2, 1)));
  Volume* v = VolumeOf(0x80);
  ASSERT_TRUE(v->mounted);
  // 1024 bytes hold 682 whole entries, numbered 0 to 681. Entry 682 would begin in byte 1023 and
  // need byte 1024, which lies outside the FAT.
  EXPECT_LE(v->cluster_limit + 2, 1024u * 2 / 3);
  // Such a volume is not the loader's to write: it is only read.
  SetLastError(0);
  EXPECT_EQ(FAT_Open(0x80, "BIG", 0x42), nullptr);
  EXPECT_EQ(GetLastError(), ERR_INVALID_BOOT_SECTOR);
}

// Checks that a layout in conflict with its partition, its FAT size or its own total still mounts
// and can be searched, but that the log gives the reason and no open for writing changes a sector.
TEST_F(VolumeTest, LayoutsThatDoNotFitTheDiskAreOnlyRead) {
  struct Case {
    const char* what;
    uint32_t start;   // of the partition; 0: a superfloppy
    uint32_t length;  // in the partition table
    uint32_t hidden;
    uint16_t fat_size;
    const char* reason;  // null: written to
    // 20000 sectors unless a row says otherwise. The last row has 1 + 40 + 32 = 73, which leaves
    // no sector for data.
    uint32_t total = 20000;
  } cases[] = {
      {"fits", 63, 20000, 63, 20, nullptr},
      {"superfloppy fits", 0, 0, 0, 20, nullptr},
      {"hidden sectors not the partition's start", 63, 20000, 0, 20, "hidden sectors differ from the partition start"},
      {"superfloppy with hidden sectors", 0, 0, 63, 20, "hidden sectors differ from the partition start"},
      {"larger than its partition", 63, 15000, 63, 20, "volume larger than its partition"},
      {"FAT too small", 63, 20000, 63, 10, "FAT too small for the cluster count"},
      {"root directory up to the end", 0, 0, 0, 20, "FATs and root directory fill the volume", 1 + 2 * 20 + 32},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StorageReset();
    FatBootSector b = ValidBpb(c.total, c.fat_size, 4);
    b.hidden_sectors = c.hidden;
    std::vector<uint8_t> vol = RawVolume(b);
    std::vector<uint8_t> img(static_cast<size_t>(c.start + 20000 + 2100) * 512);
    memcpy(img.data() + static_cast<size_t>(c.start) * 512, vol.data(), vol.size());
    // A superfloppy has its boot sector at sector 0, so the table is written only when the volume
    // starts further on.
    if (c.start) {
      uint8_t* e = img.data() + 446;
      e[0] = 0x80;
      e[4] = 0x06;
      memcpy(e + 8, &c.start, 4);
      memcpy(e + 12, &c.length, 4);
      img[510] = 0x55;
      img[511] = 0xAA;
    }
    // Remembers where the log ends, so that the search for "read-only" covers this row's start
    // alone.
    size_t log_start = SysMsgText().size();
    BootImage(img);
    ASSERT_TRUE(VolumeOf(0x80)->mounted);
    std::string log = SysMsgText().substr(log_start);
    SetLastError(0);
    EXPECT_FALSE(FAT_FileExists(0x80, "A.TXT", nullptr));
    // This error means the directory was read to its end without a match, so reading works on the
    // read-only rows too.
    EXPECT_EQ(GetLastError(), ERR_NO_MORE_FILES);  // read as usual
    if (!c.reason) {
      EXPECT_TRUE(PutFile(0x80, "A.TXT", Bytes("written")));
      EXPECT_EQ(log.find("read-only"), std::string::npos) << log;
      // Ends the writable rows here, since the checks below expect every open to be refused.
      continue;
    }
    EXPECT_NE(log.find(std::string("Drive 0x80 is read-only: ") + c.reason), std::string::npos) << log;
    // Taken after mounting and before the opens, so any difference found later was written by a
    // refused open.
    std::vector<uint8_t> before = SimDiskPeek(0x80, 0, static_cast<uint32_t>(img.size() / 512));
    for (uint32_t flags : {0x42u, 0x06u, 0x70u, 0x02u}) {
      SetLastError(0);
      EXPECT_EQ(FAT_Open(0x80, "A.TXT", flags), nullptr);
      // With flags 0x02 the missing file may be noticed before the write ban, so either error is
      // accepted for that value alone.
      EXPECT_TRUE(GetLastError() == ERR_INVALID_BOOT_SECTOR || (flags == 0x02u && GetLastError() == ERR_FILE_NOT_FOUND))
          << GetLastError();
    }
    EXPECT_TRUE(SimDiskPeek(0x80, 0, static_cast<uint32_t>(img.size() / 512)) == before) << "the disk changed";
  }
}

// One logical sector of 2048 bytes spans four disk sectors. The 50000-byte file needs 25 such
// clusters, the last holding 848 bytes, so a wrong scale would misplace data, FAT or directory.
TEST_F(VolumeTest, LargerLogicalSectorsMapOntoDiskSectors) {
  DiskShape shape;
  shape.sectors = 1008 * 40;
  shape.fat_bits = 16;
  shape.logical_sector = 2048;
  shape.sectors_per_cluster = 1;
  std::string img = MakeImage(shape, Dir() + "/s.img");
  Boot(0x80, img);
  ASSERT_TRUE(VolumeOf(0x80)->mounted);
  std::vector<uint8_t> data = Pattern(50000, 8);
  ASSERT_TRUE(PutFile(0x80, "WIDE.BIN", data));
  std::vector<uint8_t> back;
  // Reads the file from the image instead of through the loader, because a scaling mistake made
  // alike in reading and writing would cancel out.
  ASSERT_TRUE(McopyOut(img, 0, "WIDE.BIN", &back));
  EXPECT_EQ(back, data);
  std::string report;
  EXPECT_EQ(Fsck(img, 0, &report), 0) << report;
}

TEST_F(VolumeTest, FirstAllocationOnAnEmptyVolumeIsCluster2AndHintMovesOn) {
  BootImage(RawVolume(ValidBpb(20000, 20, 4)));
  EXPECT_EQ(AllocateCluster(0x80, 0xFFFF), 2);
  EXPECT_EQ(AllocateCluster(0x80, 0xFFFF), 3);
  Volume* v = VolumeOf(0x80);
  // Frees cluster 2 behind the hint, so it can be found again only by a search that wraps.
  FatSet(v, 2, 0);
  // Round past the end back to the freed cluster; cluster 1 is never handed out.
  v->next_free_hint = static_cast<uint16_t>(v->cluster_limit - 1);
  // Makes entry 1 look free, so a wrapped search that began below 2 would return 1.
  FatSet(v, 1, 0);
  EXPECT_EQ(AllocateCluster(0x80, FAT_NO_VALUE), 2);
  // FAT_NO_VALUE picks a cluster without storing anything in its entry. Other values, such as
  // 0xFFFF above, are written into the entry.
  EXPECT_EQ(FatGet(v, 2), 0);
}

// The search starts after the hint and comes to the hint itself last. If it stopped one short, a
// volume whose one free cluster is the hint would look full.
TEST_F(VolumeTest, AllocationTakesTheHintClusterLastWhenNothingElseIsFree) {
  BootImage(RawVolume(ValidBpb(1 + 2 * 12 + 32 + 100, 12, 1)));
  Volume* v = VolumeOf(0x80);
  // With 100 clusters the limit is 100, so numbers 2 to 99 are handed out: 98 allocations, after
  // which the next returns 0 for a full volume.
  for (uint32_t k = 2; k < v->cluster_limit; ++k) ASSERT_NE(AllocateCluster(0x80, 0xFFF), 0) << k;
  EXPECT_EQ(AllocateCluster(0x80, 0xFFF), 0);
  uint16_t hint = v->next_free_hint;
  FatSet(v, hint, 0);
  EXPECT_EQ(AllocateCluster(0x80, 0xFFF), hint);
}

TEST_F(VolumeTest, Fat12EntryAcrossASectorBoundaryFlushesBothSectors) {
  DiskShape shape;
  shape.floppy = true;
  std::string img = MakeImage(shape, Dir() + "/f.img");
  Boot(0x00, img);
  // FatSet and FatGet below work on the cached FAT, so it has to be loaded before the entry is
  // changed.
  ASSERT_TRUE(FatCacheLoad(0x00, false));
  Volume* v = VolumeOf(0x00);
  // Entry 682 occupies bytes 1023 and 1024 of the FAT.
  FatSet(v, 682, 0xABC);
  EXPECT_EQ(FatGet(v, 682), 0xABC);
  // Entry 683 shares byte 1024 with entry 682, so setting one must leave the other's four bits
  // alone.
  EXPECT_EQ(FatGet(v, 683), 0);
  // Reset right before the flush, so the count covers the flush only and shows that just the
  // changed sectors go out, not the whole FAT.
  SimDiskResetCounters();
  ASSERT_TRUE(FatCacheFlush(0x00, false));
  EXPECT_EQ(SimDiskSectorsWritten(0x00), 4u);  // two sectors in each of the two FATs
  for (uint32_t copy = 0; copy < 2; ++copy) {
    // Starts at the first sector of the copy, so indexes into the buffer equal byte offsets in the
    // FAT. An even entry keeps its low eight bits in the first byte, 0xBC, and its top four in the
    // low half of the next, 0xA.
    std::vector<uint8_t> fat = SimDiskPeek(0x00, v->fat_lba + copy * v->boot.fat_size, 3);
    EXPECT_EQ(fat[1023], 0xBC);
    EXPECT_EQ(fat[1024] & 0x0F, 0x0A);
  }
  FatSet(v, 683, 0x123);
  EXPECT_EQ(FatGet(v, 682), 0xABC);
  EXPECT_EQ(FatGet(v, 683), 0x123);
}

TEST_F(VolumeTest, FatCacheLoadKeepsUnflushedChanges) {
  BootImage(RawVolume(ValidBpb(20000, 20, 4)));
  uint16_t c = AllocateCluster(0x80, 0xFFFF);
  // A load without forcing must keep the dirty cache. Reading the FAT from disk again here would
  // lose the cluster just allocated.
  ASSERT_TRUE(FatCacheLoad(0x80, false));
  EXPECT_TRUE(VolumeOf(0x80)->fat_dirty);
  ASSERT_TRUE(FatCacheFlush(0x80, false));
  // Discards the state in memory while the disk stays attached, so the 0xFFFF found below can only
  // have come from the flushed sectors.
  StorageReset();
  DiskProbe();
  StorageInit(0x80);
  ASSERT_TRUE(FatCacheLoad(0x80, false));
  EXPECT_EQ(FatGet(VolumeOf(0x80), c), 0xFFFF);
}

TEST_F(VolumeTest, FlushFailureKeepsTheCacheDirtyAndSaysSo) {
  BootImage(RawVolume(ValidBpb(20000, 20, 4)));
  AllocateCluster(0x80, 0xFFFF);
  SimDiskFault fault;
  // With no count to run out, the fault lasts until SimDiskClearFaults removes it.
  fault.times = 0;
  fault.status = 0xCC;
  SimDiskSetFault(0x80, fault);
  EXPECT_FALSE(FatCacheFlush(0x80, false));
  // The dirty mark has to survive the failure, or the second flush would find nothing to write and
  // the allocation would be lost.
  EXPECT_TRUE(VolumeOf(0x80)->fat_dirty);
  EXPECT_NE(SysMsgText().find("Filesystem on 0x80 damaged, failed to flush FAT-cache"), std::string::npos);
  SimDiskClearFaults(0x80);
  EXPECT_TRUE(FatCacheFlush(0x80, false));
  EXPECT_FALSE(VolumeOf(0x80)->fat_dirty);
}

TEST_F(VolumeTest, FindNClusterWalksAndCatchesLoops) {
  BootImage(RawVolume(ValidBpb(20000, 20, 4)));
  ASSERT_TRUE(FatCacheLoad(0x80, false));
  Volume* v = VolumeOf(0x80);
  FatSet(v, 5, 6);
  FatSet(v, 6, 9);
  // Builds the chain 5, 6, 9. 0xFFF8 is the lowest FAT16 end mark, so this also tests the edge of
  // that range.
  FatSet(v, 9, 0xFFF8);
  struct Case {
    uint16_t start;
    // Counted from 1, so 1 gives the start itself and 3 gives cluster 9. 0 asks for the last
    // cluster of the chain, and 4 runs past the end and fails.
    uint32_t n;
    uint16_t result;
    uint32_t error;
  } cases[] = {{5, 0, 9, 0},  {5, 1, 5, 0},  {5, 2, 6, 0},          {5, 3, 9, 0},          {5, 4, 0, 47},
               {6, 0, 9, 0},  {0xFFF8, 0, 0, 47}, {0xFFF7, 1, 0, 47}, {0, 0, 0, 47},        {1, 0, 0, 47}};
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_EQ(FindNCluster(0x80, c.start, c.n), c.result) << c.start << " " << c.n;
    EXPECT_EQ(GetLastError(), c.error) << c.start << " " << c.n;
  }
  // The chain becomes 5, 6, 9, 5 and so on. Asking for the last cluster would never finish unless
  // the walk limits its steps.
  FatSet(v, 9, 5);  // a loop
  SetLastError(0);
  EXPECT_EQ(FindNCluster(0x80, 5, 0), 0);
  EXPECT_EQ(GetLastError(), ERR_FAT_DAMAGED);
  EXPECT_NE(SysMsgText().find("FAT chain damaged on 0x80 (FindNCluster)"), std::string::npos);
  FatSet(v, 9, 0);  // a chain running into a free cluster
  SetLastError(0);
  EXPECT_EQ(FindNCluster(0x80, 5, 0), 0);
  EXPECT_EQ(GetLastError(), ERR_FAT_DAMAGED);
  FatSet(v, 9, 0xFFF7);  // a bad cluster ends the walk
  // The same 0xFFF7 is refused as a start in the table above, but as a link it closes the chain
  // and cluster 9 is the answer.
  EXPECT_EQ(FindNCluster(0x80, 5, 0), 9);
}

// Accepted names are upper-cased and padded with blanks to 8 + 3 characters, then turned back.
// Empty, overlong, blank-containing and multi-dot names are refused, as are characters outside the
// accepted set.
TEST_F(VolumeTest, NameConversions) {
  struct Case {
    const char* text;
    const char* name11;  // null: rejected
    // Differs from the input where case or a trailing dot is lost: "ABC." returns as "ABC", since
    // a blank extension gets no dot.
    const char* back;
  } cases[] = {
      {"abc.txt", "ABC     TXT", "ABC.TXT"},  {"ABC.", "ABC        ", "ABC"},
      {"my-file.c", "MY-FILE C  ", "MY-FILE.C"}, {"FWLDR.CFG", "FWLDR   CFG", "FWLDR.CFG"},
      {"passwd", "PASSWD     ", "PASSWD"},   {"12345678.123", "12345678123", "12345678.123"},
      {"#$%&'()-.@_~", "#$%&'()-@_~", "#$%&'()-.@_~"}, {"a", "A          ", "A"},
      {"", nullptr, ""},                      {"123456789", nullptr, ""},
      {".txt", nullptr, ""},                  {"a.b.c", nullptr, ""},
      {"a b", nullptr, ""},                   {"abc.text", nullptr, ""},
      {"a*", nullptr, ""},                    {"a/b", nullptr, ""},
      {"a+b", nullptr, ""},                   {"\xe9t\xe9", nullptr, ""},
      {"a..b", nullptr, ""},                  {"a!", nullptr, ""},
  };
  for (const Case& c : cases) {
    uint8_t name[11];
    bool ok = NameTo83(c.text, name);
    EXPECT_EQ(ok, c.name11 != nullptr) << c.text;
    if (!ok || !c.name11) continue;
    // The 11 bytes carry no terminator, so the length is given explicitly.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name), 11), c.name11) << c.text;
    // Room for 8 characters, a dot, 3 more and the terminator.
    char text[13];
    Name83ToText(name, text);
    EXPECT_STREQ(text, c.back);
  }
  EXPECT_FALSE(NameTo83(nullptr, nullptr));
}

// Each call passes the index found before and gets the next visible entry, with -1 both for
// starting and for nothing left.
TEST_F(VolumeTest, DirScanSkipsDeletedHiddenAndLabelsAndStopsAtTheFreeEnd) {
  FatDirEntry e[8];
  // The zeros matter for entry 6: its empty name copies nothing, so its first byte stays 0 and
  // marks the end of the directory.
  memset(e, 0, sizeof(e));
  // The literal is split after \xe5 because the E that follows is a hex digit and would be taken
  // into the escape.
  const char* names[] = {"LABEL      ", "\xe5" "ELETED TXT", "HIDDEN  TXT", "SHOWN   TXT", "SUBDIR     ",
                         "LFN        ", "", "AFTER   TXT"};
  // 0x21 is read-only plus archive and must not hide an entry, and 0x10 marks a subdirectory,
  // which is returned as well. 0x0F is a long-name entry and is skipped.
  uint8_t attrs[] = {0x08, 0x00, 0x02, 0x21, 0x10, 0x0F, 0x00, 0x00};
  for (int i = 0; i < 8; ++i) {
    memcpy(e[i].name, names[i], strlen(names[i]));
    e[i].attributes = attrs[i];
  }
  EXPECT_EQ(DirScan(e, 8, -1), 3);
  EXPECT_EQ(DirScan(e, 8, 3), 4);
  // Entry 5 is skipped and entry 6 ends the scan, so entry 7 is not reached although its name is
  // filled in.
  EXPECT_EQ(DirScan(e, 8, 4), -1);
  // The count also bounds the scan: the first three entries are all skipped, and entry 3 lies
  // outside.
  EXPECT_EQ(DirScan(e, 3, -1), -1);
}

// Start-up and module starts look up several files in a row: on a hard disk the root chunk read
// for one lookup serves the next, until anything is written or mounted; a diskette is always read.
TEST_F(VolumeTest, RootLookupsReuseTheLastChunkUntilTheVolumeChanges) {
  DiskShape disk;
  disk.sectors = 1008 * 40;
  disk.partition_lba = 2048;
  disk.fat_bits = 16;
  std::string image = MakeImage(disk, Dir() + "/h.img");
  ASSERT_TRUE(McopyIn(image, 2048, "OLD.TXT", Bytes("old\r\n")));
  DiskShape floppy;
  floppy.floppy = true;
  ASSERT_TRUE(SimDiskAttachFile(0x00, MakeImage(floppy, Dir() + "/f.img")));
  ASSERT_TRUE(SimDiskAttachFile(0x80, image));
  DiskProbe();
  StorageInit(0x80);
  FatDirEntry e;
  // Returns how many BIOS reads one lookup caused: zero means it was answered from the chunk in
  // memory.
  auto reads = [&](uint8_t drive, const char* name, bool found) {
    uint32_t before = DiskBiosReadCalls();
    EXPECT_EQ(FAT_FileExists(drive, name, &e) != 0, found) << name;
    return DiskBiosReadCalls() - before;
  };
  EXPECT_GT(reads(0x80, "OLD.TXT", true), 0u);
  // A miss can be answered without reading because the kept chunk already includes the end of this
  // short directory.
  EXPECT_EQ(reads(0x80, "MISSING.TXT", false), 0u);
  EXPECT_EQ(reads(0x80, "OLD.TXT", true), 0u);
  EXPECT_GT(reads(0x00, "OLD.TXT", false), 0u);
  EXPECT_GT(reads(0x00, "OLD.TXT", false), 0u);

  // A file written through the loader is seen at once, from a fresh read.
  ASSERT_TRUE(PutFile(0x80, "NEW.TXT", Bytes("new\r\n")));
  EXPECT_GT(reads(0x80, "NEW.TXT", true), 0u);
  EXPECT_EQ(reads(0x80, "OLD.TXT", true), 0u);
  ASSERT_TRUE(FAT_Delete(0x80, "NEW.TXT"));
  EXPECT_GT(reads(0x80, "NEW.TXT", false), 0u);

  // A read that failed keeps nothing: the next lookup reads again.
  ASSERT_TRUE(PutFile(0x80, "NEW.TXT", Bytes("again\r\n")));
  SimDiskFault fault;
  fault.service = 0x02;
  // One lookup uses up all three failures, so the next one reads successfully without the fault
  // being cleared.
  fault.times = 3;
  SimDiskSetFault(0x80, fault);
  // The write of NEW.TXT dropped the kept chunk, so this lookup has to go to the disk and meets
  // the fault. It returns 0, just as for a missing file.
  EXPECT_EQ(FAT_FileExists(0x80, "NEW.TXT", &e), 0);
  EXPECT_GT(reads(0x80, "NEW.TXT", true), 0u);
  EXPECT_EQ(reads(0x80, "NEW.TXT", true), 0u);

  // So does any sector written past the directory code (a formatter, say).
  Volume* v = VolumeOf(0x80);
  uint8_t sector[512];
  ASSERT_TRUE(VolumeIO(v, false, v->root_lba, 1, sector));
  // Copies entry 0 into slot 2, at byte 64, as a complete template. Only the name is then
  // replaced.
  memcpy(sector + 2 * 32, sector, 32);
  memcpy(sector + 2 * 32, "RAW     TXT", 11);
  ASSERT_TRUE(VolumeIO(v, true, v->root_lba, 1, sector));
  EXPECT_GT(reads(0x80, "RAW.TXT", true), 0u);

  // A re-mount reads the directory again.
  ASSERT_TRUE(FatCacheLoad(0x80, true));
  EXPECT_GT(reads(0x80, "OLD.TXT", true), 0u);
}

}  // namespace
}  // namespace storage_test
