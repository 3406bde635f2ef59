// Formatting and boot-sector installation: the layout written for a table of disks (byte by byte, then
// by fsck.fat and mtools), the boot code taken from the default drive, images installed over a boot
// sector, refusals, and power cuts during a format.
#include <string.h>

#include <algorithm>

#include "loader/platform/sim/sim_disk.h"
#include "loader/storage/fat_internal.h"
#include "loader/storage/format.h"
#include "tests/unit/storage/storage_fixture.h"

namespace storage_test {
namespace {

uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return Le16(b, at) | static_cast<uint32_t>(Le16(b, at + 2)) << 16;
}

// A bootable disk made by tools/mkimage (no loader): its boot sector is the default drive's.
std::string MkImage(const std::string& path, const std::string& options) {
  std::string out;
  int rc = Shell(Quote(SourceRoot() + "/tools/mkimage") + " --build " + Quote(BuildDir()) + " --no-loader " +
                     options + " " + Quote(path),
                 &out);
  EXPECT_EQ(rc, 0) << out;
  return path;
}

std::string BlankImage(const std::string& path, uint64_t sectors) {
  std::string out;
  EXPECT_EQ(Shell("rm -f " + Quote(path) + " && truncate -s " + std::to_string(sectors * 512) + " " + Quote(path), &out),
            0)
      << out;
  return path;
}

// fsck.fat -n over the volume of sectors sectors at lba. Only its head is copied out (everything these
// tests write lies there; the rest of a fresh disk is zeros): a hole makes up the remaining size, so
// that a 2 GiB volume costs no more than a small one.
int FsckPart(const std::string& image, uint32_t lba, uint32_t sectors, std::string* report) {
  constexpr uint32_t kHead = 20000;
  std::string part = image + ".part";
  std::string cmd = "rm -f " + Quote(part) + " && dd if=" + Quote(image) + " of=" + Quote(part) +
                    " bs=512 skip=" + std::to_string(lba) + " count=" + std::to_string(std::min(sectors, kHead)) +
                    " conv=sparse status=none && truncate -s " + std::to_string(uint64_t(sectors) * 512) + " " +
                    Quote(part);
  if (Shell(cmd, report) != 0) return -1;
  return Shell("fsck.fat -n " + Quote(part), report);
}

// What a disk of the table must look like after a format.
struct Expect {
  const char* label;
  uint8_t drive;
  uint64_t image_sectors;
  bool override_params;  // the BIOS answers with this geometry instead of the disk's own
  SimDiskParamsAnswer params;
  uint16_t sectors_per_track, heads;
  uint32_t hidden;
  uint8_t sectors_per_cluster;
  uint16_t root_entries;
  uint32_t total;  // volume sectors; 16-bit field below 65535
  uint8_t media;
  uint16_t fat_size;
  const char* type_text;
  uint8_t partition_type;
  uint16_t end_cylinder;
  uint32_t partition_sectors;
};

void PrintTo(const Expect& e, std::ostream* os) { *os << e.label; }

const Expect kDisks[] = {
    {"floppy_1440k", 0x00, 2880, false, {}, 18, 2, 0, 1, 224, 2880, 0xF0, 9, "FAT12   ", 0, 0, 0},
    // The BIOS keeps the last cylinder: 31/16/63, 129/16/63, 519/16/63, 1023/32/63 (LBA translation).
    {"disk_16mib", 0x81, 16u << 11, false, {}, 63, 16, 63, 2, 512, 31181, 0xF8, 61, "FAT16   ", 0x04, 30, 31185},
    {"disk_64mib", 0x81, 64u << 11, false, {}, 63, 16, 63, 4, 512, 129961, 0xF8, 127, "FAT16   ", 0x06, 128, 129969},
    {"disk_256mib", 0x81, 256u << 11, false, {}, 63, 16, 63, 8, 512, 523073, 0xF8, 256, "FAT16   ", 0x06, 518,
     523089},
    {"disk_1024mib", 0x81, 1024u << 11, false, {}, 63, 32, 63, 32, 512, 2062241, 0xF8, 252, "FAT16   ", 0x06, 1022,
     2062305},
    // Smallest the BIOS can describe with 63-sector tracks: one cylinder of two heads leaves one track
    // for a volume of 61 sectors (26 clusters). FormatPlanTest has the smallest of all.
    {"smallest_disk", 0x81, 126, true, {false, 0, 0x00, 63, 1}, 63, 2, 63, 1, 512, 61, 0xF8, 1, "FAT12   ", 0x04, 0,
     63},
    // Largest: 8 GiB reads as 1023/255/63; the volume stops at 4176837 sectors, the rest stays unused.
    {"disk_8gib", 0x81, 8ull << 21, false, {}, 63, 255, 63, 64, 512, 4176837, 0xF8, 255, "FAT16   ", 0x06, 259,
     4176837},
};

class FormatLayoutTest : public StorageTest, public ::testing::WithParamInterface<Expect> {
 protected:
  // A restart over the same disks, with the BIOS still answering the table's geometry.
  void Reboot() {
    StorageReset();
    HandleListInit();
    SimDiskResetDevices();
    if (GetParam().override_params) SimDiskOverrideParams(GetParam().drive, GetParam().params);
    DiskProbe();
    StorageInit(0x80);
  }
};

TEST_P(FormatLayoutTest, WritesThePrescribedLayoutThatOutsideToolsAccept) {
  const Expect& e = GetParam();
  std::string boot = MkImage(Dir() + "/boot.img", "--size 16");
  std::string target = BlankImage(Dir() + "/target.img", e.image_sectors);
  ASSERT_TRUE(SimDiskAttachFile(0x80, boot));
  ASSERT_TRUE(SimDiskAttachFile(e.drive, target));
  if (e.override_params) SimDiskOverrideParams(e.drive, e.params);
  DiskProbe();
  StorageInit(0x80);
  ASSERT_EQ(FAT_QuickFormat(e.drive), 1) << GetLastError();

  std::vector<uint8_t> source = SimDiskPeek(0x80, 2048, 1);
  std::vector<uint8_t> mbr = SimDiskPeek(e.drive, 0, 1);
  if (e.drive >= 0x80) {
    EXPECT_EQ(0, memcmp(mbr.data(), MasterBootProgram, FORMAT_MASTER_BOOT_SIZE));
    EXPECT_EQ(std::vector<uint8_t>(446 - FORMAT_MASTER_BOOT_SIZE, 0),
              std::vector<uint8_t>(mbr.begin() + FORMAT_MASTER_BOOT_SIZE, mbr.begin() + 446));
    const uint8_t* p = mbr.data() + 446;
    EXPECT_EQ(p[0], 0x80);
    EXPECT_EQ(p[1], 1);  // head 1
    EXPECT_EQ(p[2], 1);  // sector 1, cylinder 0
    EXPECT_EQ(p[3], 0);
    EXPECT_EQ(p[4], e.partition_type);
    EXPECT_EQ(p[5], e.heads - 1);
    EXPECT_EQ(p[6], (e.sectors_per_track & 0x3F) | ((e.end_cylinder >> 2) & 0xC0));
    EXPECT_EQ(p[7], e.end_cylinder & 0xFF);
    EXPECT_EQ(Le32(mbr, 446 + 8), e.hidden);
    EXPECT_EQ(Le32(mbr, 446 + 12), e.partition_sectors);
    EXPECT_EQ(std::vector<uint8_t>(48, 0), std::vector<uint8_t>(mbr.begin() + 462, mbr.begin() + 510));
    EXPECT_EQ(mbr[510], 0x55);
    EXPECT_EQ(mbr[511], 0xAA);
  }

  std::vector<uint8_t> bs = SimDiskPeek(e.drive, e.hidden, 1);
  ASSERT_EQ(bs.size(), 512u);
  EXPECT_EQ(std::string(bs.begin() + 3, bs.begin() + 11), "ZRN     ");
  EXPECT_EQ(Le16(bs, 11), 512);
  EXPECT_EQ(bs[13], e.sectors_per_cluster);
  EXPECT_EQ(Le16(bs, 14), 1);
  EXPECT_EQ(bs[16], 2);
  EXPECT_EQ(Le16(bs, 17), e.root_entries);
  EXPECT_EQ(Le16(bs, 19), e.total < 65535 ? e.total : 0u);
  EXPECT_EQ(Le32(bs, 32), e.total < 65535 ? 0u : e.total);
  EXPECT_EQ(bs[21], e.media);
  EXPECT_EQ(Le16(bs, 22), e.fat_size);
  EXPECT_EQ(Le16(bs, 24), e.sectors_per_track);
  EXPECT_EQ(Le16(bs, 26), e.heads);
  EXPECT_EQ(Le32(bs, 28), e.hidden);
  EXPECT_EQ(bs[36], e.drive);
  EXPECT_EQ(bs[37], 0);
  EXPECT_EQ(bs[38], 0x29);
  EXPECT_LE(Le32(bs, 39), 0x7FFFu);  // one draw of the generator
  EXPECT_EQ(std::string(bs.begin() + 43, bs.begin() + 54), "NO NAME    ");
  EXPECT_EQ(std::string(bs.begin() + 54, bs.begin() + 62), e.type_text);
  // The jump and the boot code are the default drive's (mkimage installed the FAT16 boot record).
  EXPECT_EQ(std::vector<uint8_t>(source.begin(), source.begin() + 3), std::vector<uint8_t>(bs.begin(), bs.begin() + 3));
  EXPECT_EQ(std::vector<uint8_t>(source.begin() + 62, source.end()), std::vector<uint8_t>(bs.begin() + 62, bs.end()));

  // Both FATs start with the media byte and end of chain and are empty after that; the root is empty.
  bool fat16 = std::string(e.type_text) == "FAT16   ";
  for (uint32_t copy = 0; copy < 2; ++copy) {
    std::vector<uint8_t> fat = SimDiskPeek(e.drive, e.hidden + 1 + copy * e.fat_size, e.fat_size);
    std::vector<uint8_t> want(fat.size(), 0);
    want[0] = e.media;
    want[1] = want[2] = 0xFF;
    if (fat16) want[3] = 0xFF;
    EXPECT_EQ(fat, want) << "FAT copy " << copy;
  }
  uint32_t root_lba = e.hidden + 1 + 2 * e.fat_size;
  EXPECT_EQ(SimDiskPeek(e.drive, root_lba, e.root_entries / 16), std::vector<uint8_t>(e.root_entries * 32, 0));

  // The volume is mounted and empty; every sector is free.
  FindData data;
  EXPECT_EQ(FAT_FindFirst(e.drive, &data), nullptr);
  EXPECT_EQ(GetLastError(), ERR_NO_MORE_FILES);
  EXPECT_EQ(FAT_GetFreeSectors(e.drive), FAT_GetTotalSectors(e.drive));
  EXPECT_GT(FAT_GetTotalSectors(e.drive), 0u);

  std::string report;
  EXPECT_EQ(FsckPart(target, e.hidden, e.total, &report), 0) << report;
  EXPECT_TRUE(FsckComplaints(report).empty()) << report;

  // Files written by the loader read back with mtools, also after a restart mounts the new volume.
  std::vector<uint8_t> small = Pattern(700, 1);
  std::vector<uint8_t> large = Pattern(e.total > 1000 ? 40000 : 1200, 2);
  ASSERT_TRUE(PutFile(e.drive, "SMALL.TXT", small));
  ASSERT_TRUE(PutFile(e.drive, "LARGE.BIN", large));
  Reboot();
  ASSERT_EQ(FAT_Copy(e.drive, "COPY.BIN", e.drive, "LARGE.BIN"), 1) << GetLastError();
  std::vector<std::string> names = Mdir(target, e.hidden);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"COPY.BIN", "LARGE.BIN", "SMALL.TXT"}));
  std::vector<uint8_t> out;
  ASSERT_TRUE(McopyOut(target, e.hidden, "SMALL.TXT", &out));
  EXPECT_EQ(out, small);
  ASSERT_TRUE(McopyOut(target, e.hidden, "COPY.BIN", &out));
  EXPECT_EQ(out, large);
  EXPECT_EQ(FsckPart(target, e.hidden, e.total, &report), 0) << report;
  EXPECT_TRUE(FsckComplaints(report).empty()) << report;
}

INSTANTIATE_TEST_SUITE_P(Disks, FormatLayoutTest, ::testing::ValuesIn(kDisks),
                         [](const ::testing::TestParamInfo<Expect>& info) { return std::string(info.param.label); });

// The size table row by row, at both sides of every limit (sectors after the first track).
TEST(FormatPlanTest, SizeTableRowsAndTheirLimits) {
  struct Row {
    uint32_t sectors;
    uint8_t sectors_per_cluster;
    uint8_t fat_type;
    uint32_t total;
  };
  const Row rows[] = {
      {40, 1, FAT_TYPE_12, 38},              {4085, 1, FAT_TYPE_12, 4083},          {4086, 2, FAT_TYPE_12, 4082},
      {8170, 2, FAT_TYPE_12, 8166},          {8171, 4, FAT_TYPE_12, 8163},
      {8400, 4, FAT_TYPE_12, 8392},          {8401, 2, FAT_TYPE_16, 8397},
      {20000, 2, FAT_TYPE_16, 19996},        {32680, 2, FAT_TYPE_16, 32676},
      {32681, 4, FAT_TYPE_16, 32673},        {262144, 4, FAT_TYPE_16, 262136},
      {262145, 8, FAT_TYPE_16, 262129},      {524288, 8, FAT_TYPE_16, 524272},
      {524289, 16, FAT_TYPE_16, 524257},     {1048576, 16, FAT_TYPE_16, 1048544},
      {1048577, 32, FAT_TYPE_16, 1048513},   {2097152, 32, FAT_TYPE_16, 2097088},
      {2097153, 64, FAT_TYPE_16, 2097025},   {4176837, 64, FAT_TYPE_16, 4176709},
      {4176838, 64, FAT_TYPE_16, 4176837},   {16434432, 64, FAT_TYPE_16, 4176837},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sectors);
    DiskGeometry g = {};
    g.heads = 255;
    g.sectors_per_track = 63;
    g.sectors_per_cylinder = 255 * 63;
    g.last_sector = r.sectors + 62;
    FatBootSector b;
    uint8_t type = 0;
    ASSERT_TRUE(FormatPlan(0x80, g, &b, &type));
    EXPECT_EQ(b.sectors_per_cluster, r.sectors_per_cluster);
    EXPECT_EQ(type, r.fat_type);
    EXPECT_EQ(b.total_sectors16 ? b.total_sectors16 : b.total_sectors32, r.total);
    EXPECT_EQ(b.total_sectors16 != 0, r.total < 65535);
    EXPECT_EQ(b.hidden_sectors, 63u);
    // The FAT as computed from the count, with room for every cluster of the volume.
    uint32_t per_sector = (type == FAT_TYPE_12 ? 341u : 256u) * b.sectors_per_cluster + 2;
    uint32_t estimate = (r.total - 33 + per_sector - 1) / per_sector;
    EXPECT_TRUE(b.fat_size == estimate || b.fat_size == estimate + 1) << b.fat_size << " " << estimate;
    uint32_t clusters = (r.total - 33 - 2u * b.fat_size) / b.sectors_per_cluster;
    uint32_t entries = type == FAT_TYPE_12 ? b.fat_size * 1024u / 3 : b.fat_size * 256u;
    EXPECT_LE(clusters + 2, entries);
    uint8_t mbr[512];
    FormatMasterBootRecord(b, g, mbr);
    EXPECT_EQ(mbr[446 + 4], r.total < 65535 ? 0x04 : 0x06);
  }
  // Below 40 sectors no volume has a cluster to give out.
  for (uint32_t sectors : {39u, 34u, 2u, 1u, 0u}) {
    DiskGeometry g = {};
    g.heads = 2;
    g.sectors_per_track = 63;
    g.sectors_per_cylinder = 126;
    g.last_sector = sectors + 62;
    FatBootSector b;
    uint8_t type = 0;
    SetLastError(0);
    EXPECT_FALSE(FormatPlan(0x80, g, &b, &type)) << sectors;
    EXPECT_EQ(GetLastError(), ERR_OUT_OF_DISKSPACE);
  }
}

// Where the count divided by the FAT's capacity leaves no room for entries 0 and 1, the FAT grows by a
// sector; fsck.fat accepts the result.
TEST_F(StorageTest, FormatGivesTheFatRoomForTheLastClusters) {
  // 378 sectors after the track: a volume of 376 with an estimated FAT of 1 sector (341 entries) for
  // 341 clusters.
  std::string boot = MkImage(Dir() + "/boot.img", "--size 16");
  std::string target = BlankImage(Dir() + "/target.img", 441);
  ASSERT_TRUE(SimDiskAttachFile(0x80, boot));
  ASSERT_TRUE(SimDiskAttachFile(0x81, target));
  SimDiskOverrideParams(0x81, {false, 0, 0x00, 63, 6});  // 1 cylinder, 7 heads, 63 sectors
  DiskProbe();
  StorageInit(0x80);
  ASSERT_EQ(FAT_QuickFormat(0x81), 1) << GetLastError();
  std::vector<uint8_t> bs = SimDiskPeek(0x81, 63, 1);
  EXPECT_EQ(Le16(bs, 19), 376);
  EXPECT_EQ(Le16(bs, 22), 2);
  std::string report;
  EXPECT_EQ(FsckPart(target, 63, 376, &report), 0) << report;
  EXPECT_TRUE(FsckComplaints(report).empty()) << report;
}

TEST_F(StorageTest, FormatTakesTheBootCodeOfAFloppyDefaultDrive) {
  std::string boot = MkImage(Dir() + "/boot.img", "--floppy");
  std::string target = BlankImage(Dir() + "/target.img", 20000);
  ASSERT_TRUE(SimDiskAttachFile(0x00, boot));
  ASSERT_TRUE(SimDiskAttachFile(0x80, target));
  DiskProbe();
  StorageInit(0x00);
  ASSERT_EQ(FAT_QuickFormat(0x80), 1) << GetLastError();
  std::vector<uint8_t> source = SimDiskPeek(0x00, 0, 1);
  std::vector<uint8_t> bs = SimDiskPeek(0x80, 63, 1);
  EXPECT_EQ(std::vector<uint8_t>(source.begin() + 62, source.end()), std::vector<uint8_t>(bs.begin() + 62, bs.end()));
  // 20000 sectors: the BIOS reports 18 cylinders of 16 x 63, 18081 sectors after the first track.
  EXPECT_EQ(bs[13], 2);
  EXPECT_EQ(Le16(bs, 19), 18077);
  EXPECT_EQ(std::string(bs.begin() + 54, bs.begin() + 62), "FAT16   ");
}

// The boot drive itself: its boot code is read before its master boot record is replaced.
TEST_F(StorageTest, FormatOfTheDefaultDriveKeepsItsBootCode) {
  std::string boot = MkImage(Dir() + "/boot.img", "--size 16");
  ASSERT_TRUE(SimDiskAttachFile(0x80, boot));
  std::vector<uint8_t> source = SimDiskPeek(0x80, 2048, 1);
  DiskProbe();
  StorageInit(0x80);
  ASSERT_EQ(FAT_QuickFormat(0xFF), 1) << GetLastError();
  std::vector<uint8_t> bs = SimDiskPeek(0x80, 63, 1);
  EXPECT_EQ(std::vector<uint8_t>(source.begin() + 62, source.end()), std::vector<uint8_t>(bs.begin() + 62, bs.end()));
  EXPECT_EQ(Le32(SimDiskPeek(0x80, 0, 1), 446 + 8), 63u);
  Restart(0x80);
  ASSERT_TRUE(PutFile(0xFF, "AFTER.TXT", Pattern(2000, 3)));
  std::string report;
  EXPECT_EQ(FsckPart(boot, 63, 31181, &report), 0) << report;
}

// A boot sector whose jump lands inside the parameter block gives no bytes of it to the new volume.
TEST_F(StorageTest, FormatKeepsItsParameterBlockWhateverTheSourceJump) {
  FatBootSector src = ValidBpb(2880, 9);
  src.root_entries = 224;
  src.media = 0xF0;
  src.jump[1] = 0x10;
  std::vector<uint8_t> source = RawVolume(src);
  for (size_t i = 62; i < 510; ++i) source[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(SimDiskAttachImage(0x00, source));
  std::string target = BlankImage(Dir() + "/target.img", 2880);
  ASSERT_TRUE(SimDiskAttachFile(0x01, target));
  DiskProbe();
  StorageInit(0x00);
  ASSERT_EQ(FAT_QuickFormat(0x01), 1) << GetLastError();
  std::vector<uint8_t> bs = SimDiskPeek(0x01, 0, 1);
  EXPECT_EQ(bs[0], 0xEB);
  EXPECT_EQ(bs[1], 0x10);
  EXPECT_EQ(std::string(bs.begin() + 3, bs.begin() + 11), "ZRN     ");
  EXPECT_EQ(bs[36], 0x01);
  EXPECT_EQ(std::string(bs.begin() + 54, bs.begin() + 62), "FAT12   ");
  EXPECT_EQ(std::vector<uint8_t>(source.begin() + 62, source.begin() + 510),
            std::vector<uint8_t>(bs.begin() + 62, bs.begin() + 510));
  std::string report;
  EXPECT_EQ(Fsck(target, 0, &report), 0) << report;
}

TEST_F(StorageTest, FormatRefusals) {
  std::string boot = MkImage(Dir() + "/boot.img", "--size 16");
  std::string blank = BlankImage(Dir() + "/blank.img", 20000);
  std::string tiny = BlankImage(Dir() + "/tiny.img", 80);
  ASSERT_TRUE(SimDiskAttachFile(0x80, boot));
  ASSERT_TRUE(SimDiskAttachFile(0x81, blank));
  ASSERT_TRUE(SimDiskAttachFile(0x82, tiny));
  SimDiskOverrideParams(0x82, {false, 0, 0x00, 39, 1});  // 39 sectors after the first track
  DiskProbe();
  StorageInit(0x80);
  struct Case {
    uint32_t drive;
    uint32_t error;
  };
  for (Case c : {Case{0x05, ERR_INVALID_PHYSDRIVE}, Case{0x7F, ERR_INVALID_PHYSDRIVE},
                 Case{0x83, ERR_INVALID_PHYSDRIVE},   // no disk there
                 Case{0x01, ERR_INVALID_PHYSDRIVE},   // no diskette drive
                 Case{0x82, ERR_OUT_OF_DISKSPACE}}) {  // too small for a volume
    SetLastError(0);
    EXPECT_EQ(FAT_QuickFormat(c.drive), 0) << c.drive;
    EXPECT_EQ(GetLastError(), c.error) << c.drive;
  }

  // A write failure fails the format with the disk's code and leaves the volume unmounted.
  SimDiskFault fault;
  fault.service = 0x03;
  fault.nth = 2;
  fault.times = 0;
  fault.status = 0xCC;
  SimDiskSetFault(0x81, fault);
  EXPECT_EQ(FAT_QuickFormat(0x81), 0);
  EXPECT_EQ(GetLastError(), 23u);
  FindData data;
  EXPECT_EQ(FAT_FindFirst(0x81, &data), nullptr);
  EXPECT_EQ(GetLastError(), ERR_DISK_NOT_READY);
  SimDiskClearFaults(0x81);

  // Without a valid boot sector on the default drive (0x81 now has a partition table and no volume)
  // nothing at all is written.
  Restart(0x81);
  std::vector<uint8_t> before = SimDiskPeek(0x80, 0, 2100);
  SimDiskResetCounters();
  EXPECT_EQ(FAT_QuickFormat(0x80), 0);
  EXPECT_EQ(GetLastError(), ERR_DEFAULT_BOOT_SECTOR);
  EXPECT_EQ(SimDiskSectorsWritten(0x80), 0u);
  EXPECT_EQ(SimDiskSectorsWritten(0x81), 0u);
  EXPECT_EQ(SimDiskPeek(0x80, 0, 2100), before);
}

// A mounted volume that is formatted forgets its files and its old FAT.
TEST_F(StorageTest, FormatReplacesAMountedVolume) {
  std::string boot = MkImage(Dir() + "/boot.img", "--size 16");
  std::string other = MkImage(Dir() + "/other.img", "--size 16");
  ASSERT_TRUE(McopyIn(other, 2048, "OLD.TXT", Pattern(9000, 5)));
  ASSERT_TRUE(SimDiskAttachFile(0x80, boot));
  ASSERT_TRUE(SimDiskAttachFile(0x81, other));
  DiskProbe();
  StorageInit(0x80);
  std::vector<uint8_t> old;
  ASSERT_TRUE(GetFile(0x81, "OLD.TXT", &old));
  // Not while a file of it is open: its close would write into the new volume.
  HandleHeader* open = FAT_Open(0x81, "OLD.TXT", FAT_OPEN_READWRITE);
  ASSERT_NE(open, nullptr);
  SetLastError(0);
  EXPECT_EQ(FAT_QuickFormat(0x81), 0);
  EXPECT_EQ(GetLastError(), ERR_SHARING);
  ASSERT_TRUE(GetFile(0x81, "OLD.TXT", &old));
  EXPECT_EQ(old, Pattern(9000, 5));
  ASSERT_EQ(FAT_Close(open), 1);
  ASSERT_EQ(FAT_QuickFormat(0x81), 1) << GetLastError();
  EXPECT_FALSE(FAT_FileExists(0x81, "OLD.TXT", nullptr));
  ASSERT_TRUE(PutFile(0x81, "NEW.TXT", Pattern(3000, 6)));
  FatDirEntry e;
  ASSERT_TRUE(FAT_FileExists(0x81, "NEW.TXT", &e));
  EXPECT_EQ(e.first_cluster, 2);  // the allocator starts again at the front
  std::string report;
  EXPECT_EQ(FsckPart(other, 63, 31181, &report), 0) << report;
  EXPECT_EQ(Mdir(other, 63), std::vector<std::string>{"NEW.TXT"});
}

// Boot sector installation from an image file.
class InstallTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    std::string floppy = MkImage(Dir() + "/floppy.img", "--floppy");
    image_ = ReadHostFile(floppy);
    image_.resize(512);
    boot_ = MkImage(Dir() + "/boot.img", "--size 16");
    ASSERT_TRUE(McopyIn(boot_, 2048, "BOOT.BIN", image_));
    std::vector<uint8_t> short_image(image_.begin(), image_.begin() + 511);
    ASSERT_TRUE(McopyIn(boot_, 2048, "SHORT.BIN", short_image));
    std::vector<uint8_t> unsigned_image = image_;
    unsigned_image[511] = 0x55;
    ASSERT_TRUE(McopyIn(boot_, 2048, "NOSIG.BIN", unsigned_image));
    target_ = BlankImage(Dir() + "/target.img", 20000);
    ASSERT_TRUE(SimDiskAttachFile(0x80, boot_));
    ASSERT_TRUE(SimDiskAttachFile(0x81, target_));
    DiskProbe();
    StorageInit(0x80);
  }
  std::vector<uint8_t> image_;
  std::string boot_, target_;
};

TEST_F(InstallTest, ReplacesTheCodeAndKeepsTheParameters) {
  ASSERT_EQ(FAT_QuickFormat(0x81), 1) << GetLastError();
  std::vector<uint8_t> mbr = SimDiskPeek(0x81, 0, 1);
  std::vector<uint8_t> before = SimDiskPeek(0x81, 63, 1);
  ASSERT_EQ(FAT_InstallBootSector(0x81, 0xFF, "boot.bin"), 1) << GetLastError();
  std::vector<uint8_t> after = SimDiskPeek(0x81, 63, 1);
  EXPECT_EQ(std::vector<uint8_t>(before.begin() + 3, before.begin() + 62),
            std::vector<uint8_t>(after.begin() + 3, after.begin() + 62));
  EXPECT_EQ(std::vector<uint8_t>(image_.begin(), image_.begin() + 3), std::vector<uint8_t>(after.begin(), after.begin() + 3));
  EXPECT_EQ(std::vector<uint8_t>(image_.begin() + 62, image_.end()), std::vector<uint8_t>(after.begin() + 62, after.end()));
  EXPECT_NE(before, after);  // the FAT12 boot record is not the FAT16 one the format copied
  EXPECT_EQ(SimDiskPeek(0x81, 0, 1), mbr);
  std::string report;
  EXPECT_EQ(FsckPart(target_, 63, 18077, &report), 0) << report;

  // A superfloppy: the boot sector is sector 0.
  std::string floppy = BlankImage(Dir() + "/b.img", 2880);
  ASSERT_TRUE(SimDiskAttachFile(0x01, floppy));
  Restart(0x80);
  ASSERT_EQ(FAT_QuickFormat(0x01), 1) << GetLastError();
  before = SimDiskPeek(0x01, 0, 1);
  ASSERT_EQ(FAT_InstallBootSector(0x01, 0x80, "BOOT.BIN"), 1) << GetLastError();
  after = SimDiskPeek(0x01, 0, 1);
  EXPECT_EQ(std::vector<uint8_t>(before.begin() + 3, before.begin() + 62),
            std::vector<uint8_t>(after.begin() + 3, after.begin() + 62));
  EXPECT_EQ(std::vector<uint8_t>(image_.begin() + 62, image_.end()), std::vector<uint8_t>(after.begin() + 62, after.end()));
}

TEST_F(InstallTest, RefusesBadImagesAndPartitionsAndLeavesTheTarget) {
  ASSERT_EQ(FAT_QuickFormat(0x81), 1) << GetLastError();
  std::vector<uint8_t> before = SimDiskPeek(0x81, 0, 64);
  struct Case {
    uint32_t target, source;
    const char* file;
    uint32_t error;
  };
  const Case cases[] = {
      {0x81, 0xFF, "SHORT.BIN", ERR_INVALID_BOOT_SECTOR},
      {0x81, 0xFF, "NOSIG.BIN", ERR_INVALID_BOOT_SECTOR},
      {0x81, 0xFF, "NONE.BIN", ERR_FILE_NOT_FOUND},
      {0x81, 0x81, "BOOT.BIN", ERR_FILE_NOT_FOUND},
      {0x09, 0xFF, "BOOT.BIN", ERR_INVALID_PHYSDRIVE},
      {0x83, 0xFF, "BOOT.BIN", ERR_INVALID_PHYSDRIVE},
  };
  // More rounds than there are file handles: a refusal closes the file it opened.
  for (int round = 0; round < FAT_FILE_SLOTS + 2; ++round) {
    for (const Case& c : cases) {
      SetLastError(0);
      EXPECT_EQ(FAT_InstallBootSector(c.target, c.source, c.file), 0) << c.file;
      EXPECT_EQ(GetLastError(), c.error) << c.file;
    }
  }
  EXPECT_EQ(SimDiskPeek(0x81, 0, 64), before);

  // An active FAT partition that starts at sector 0.
  std::vector<uint8_t> mbr = SimDiskPeek(0x81, 0, 1);
  memset(mbr.data() + 446 + 8, 0, 4);
  uint32_t stored;
  ASSERT_TRUE(SimDiskWriteBlock(0x81, 0, 1, mbr.data(), &stored));
  EXPECT_EQ(FAT_InstallBootSector(0x81, 0xFF, "BOOT.BIN"), 0);
  EXPECT_EQ(GetLastError(), ERR_UNSUPPORTED_PARTITION);
  EXPECT_EQ(SimDiskPeek(0x81, 1, 63), std::vector<uint8_t>(before.begin() + 512, before.end()));
  // Any other first entry leaves sector 0 itself as the boot sector.
  mbr[446 + 4] = 0x83;
  ASSERT_TRUE(SimDiskWriteBlock(0x81, 0, 1, mbr.data(), &stored));
  ASSERT_EQ(FAT_InstallBootSector(0x81, 0xFF, "BOOT.BIN"), 1);
  std::vector<uint8_t> sector0 = SimDiskPeek(0x81, 0, 1);
  EXPECT_EQ(std::vector<uint8_t>(image_.begin() + 62, image_.end()),
            std::vector<uint8_t>(sector0.begin() + 62, sector0.end()));
  EXPECT_EQ(SimDiskPeek(0x81, 63, 1), std::vector<uint8_t>(before.begin() + 63 * 512, before.begin() + 64 * 512));
}

// Power cut after every sector a format writes: formatting again completes, the volume mounts, checks
// clean and takes files.
struct CutTarget {
  const char* label;
  uint8_t drive;
  uint64_t sectors;
  uint32_t hidden;
  uint32_t total;
};
void PrintTo(const CutTarget& t, std::ostream* os) { *os << t.label; }

class FormatPowerCutTest : public StorageTest, public ::testing::WithParamInterface<CutTarget> {};

TEST_P(FormatPowerCutTest, FormatAgainAfterACutAtEverySector) {
  const CutTarget& t = GetParam();
  std::string boot = MkImage(Dir() + "/boot.img", "--size 16");
  std::string target = Dir() + "/target.img";
  // The disk held an older volume with files: what the cut leaves is a mixture of both.
  std::string old = Dir() + "/old.img";
  if (t.drive < 0x80) {
    DiskShape shape;
    shape.floppy = true;
    MakeImage(shape, old);
    ASSERT_TRUE(McopyIn(old, 0, "OLD.TXT", Pattern(30000, 9)));
  } else {
    MkImage(old, "--size 16");
    ASSERT_TRUE(McopyIn(old, 2048, "OLD.TXT", Pattern(30000, 9)));
  }
  auto fresh = [&]() {
    ASSERT_EQ(Shell("cp --sparse=always " + Quote(old) + " " + Quote(target)), 0);
    StorageReset();
    HandleListInit();
    SimDiskDetachAll();
    ASSERT_TRUE(SimDiskAttachFile(0x80, boot));
    ASSERT_TRUE(SimDiskAttachFile(t.drive, target));
    DiskProbe();
    StorageInit(0x80);
  };
  fresh();
  std::vector<uint8_t> code = SimDiskPeek(0x80, 2048, 1);  // the boot code every format must install
  SimDiskResetCounters();
  ASSERT_EQ(FAT_QuickFormat(t.drive), 1);
  uint64_t total = SimDiskSectorsWritten(t.drive);
  ASSERT_GT(total, 0u);
  for (uint64_t cut = 0; cut < total; ++cut) {
    SCOPED_TRACE(testing::Message() << "cut after " << cut << " sectors");
    fresh();
    SimDiskPowerCut(t.drive, static_cast<uint32_t>(cut));
    FAT_QuickFormat(t.drive);
    SimDiskClearFaults(t.drive);
    Restart(0x80);
    ASSERT_EQ(FAT_QuickFormat(t.drive), 1) << GetLastError();
    std::vector<uint8_t> bs = SimDiskPeek(t.drive, t.hidden, 1);
    EXPECT_EQ(std::vector<uint8_t>(code.begin() + 62, code.end()), std::vector<uint8_t>(bs.begin() + 62, bs.end()));
    if (t.drive >= 0x80) {
      EXPECT_EQ(0, memcmp(SimDiskPeek(t.drive, 0, 1).data(), MasterBootProgram, FORMAT_MASTER_BOOT_SIZE));
    }
    Restart(0x80);
    FindData data;
    EXPECT_EQ(FAT_FindFirst(t.drive, &data), nullptr);
    EXPECT_EQ(GetLastError(), ERR_NO_MORE_FILES);
    ASSERT_TRUE(PutFile(t.drive, "AFTER.TXT", Pattern(5000, 10)));
    std::string report;
    EXPECT_EQ(FsckPart(target, t.hidden, t.total, &report), 0) << report;
    EXPECT_TRUE(FsckComplaints(report).empty()) << report;
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Disks, FormatPowerCutTest,
                         ::testing::Values(CutTarget{"floppy", 0x00, 2880, 0, 2880},
                                           CutTarget{"disk_16mib", 0x81, 16u << 11, 63, 31181}),
                         [](const ::testing::TestParamInfo<CutTarget>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace storage_test
