// Images made by mkfs.fat, sfdisk and mtools, read and written through both back ends and checked
// afterwards with mtools and fsck.fat.
#include <algorithm>

#include "tests/unit/disk/disk_test_util.h"

using namespace disktest;

namespace {

class FatImages : public DiskTest {
 protected:
  // Offset of data inside image (it must start a sector), or -1.
  static long Find(const std::vector<uint8_t>& image, const std::vector<uint8_t>& data) {
    auto it = std::search(image.begin(), image.end(), data.begin(), data.end());
    return it == image.end() ? -1 : static_cast<long>(it - image.begin());
  }
  // Sectors covering data at offset, with data replaced by fresh and the slack kept.
  static std::vector<uint8_t> Sectors(const std::vector<uint8_t>& image, long offset,
                                      const std::vector<uint8_t>& fresh) {
    uint32_t count = static_cast<uint32_t>((fresh.size() + kSector - 1) / kSector);
    std::vector<uint8_t> out = Slice(image, static_cast<uint32_t>(offset / kSector), count);
    std::copy(fresh.begin(), fresh.end(), out.begin());
    return out;
  }
  static bool Tools() {
    return Shell("command -v mkfs.fat && command -v mcopy && command -v fsck.fat && command -v sfdisk") == 0;
  }
};

TEST_F(FatImages, FloppyFromMkfsThroughTheBios) {
  ASSERT_TRUE(Tools());
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string img = dir.File("fd.img"), src = dir.File("data.bin"), out = dir.File("out.bin");
  std::vector<uint8_t> content = Pattern(20000, 41);
  WriteFile(src, content);
  ASSERT_EQ(Shell("mkfs.fat -C '" + img + "' 1440 >/dev/null"), 0);
  ASSERT_EQ(Shell("mcopy -i '" + img + "' '" + src + "' ::DATA.BIN"), 0);
  std::vector<uint8_t> image = ReadFile(img);
  ASSERT_EQ(image.size(), kFloppy144);

  ASSERT_TRUE(SimDiskAttachFile(0x00, img));
  DiskProbe();
  ASSERT_TRUE(DiskPresent(0));
  SimDiskResetCounters();
  std::vector<uint8_t> all(kFloppy144);
  ASSERT_TRUE(DiskTransfer(0, false, 0, 2880, all.data()));
  EXPECT_EQ(all, image);
  EXPECT_EQ(SimDiskCalls(0x00, 0x02), 160u) << "one BIOS call per track";

  long at = Find(image, content);
  ASSERT_GE(at, 0);
  ASSERT_EQ(at % kSector, 0);
  std::vector<uint8_t> fresh = Pattern(20000, 42);
  std::vector<uint8_t> sectors = Sectors(image, at, fresh);
  ASSERT_TRUE(VolumeSectorIO(1, 0x00, static_cast<uint32_t>(at / kSector), static_cast<uint16_t>(sectors.size() / kSector),
                             sectors.data()));
  SimDiskDetach(0x00);

  ASSERT_EQ(Shell("mcopy -n -i '" + img + "' ::DATA.BIN '" + out + "'"), 0);
  EXPECT_EQ(ReadFile(out), fresh);
  std::string report;
  EXPECT_EQ(Shell("fsck.fat -n '" + img + "' 2>&1", &report), 0) << report;
}

TEST_F(FatImages, PartitionedHardDiskThroughAtaAndBios) {
  ASSERT_TRUE(Tools());
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string img = dir.File("hd.img"), src = dir.File("data.bin"), out = dir.File("out.bin"),
              part = dir.File("part.img");
  constexpr uint32_t kSectors = 65536, kStart = 2048;
  std::vector<uint8_t> content = Pattern(300 * kSector, 61);
  WriteFile(src, content);
  WriteFile(img, {});
  ASSERT_EQ(truncate(img.c_str(), kSectors * kSector), 0);
  ASSERT_EQ(Shell("echo 'start=2048, type=6' | sfdisk -q '" + img + "' >/dev/null"), 0);
  ASSERT_EQ(Shell("mkfs.fat -F 16 --offset 2048 '" + img + "' " + std::to_string((kSectors - kStart) / 2) +
                " >/dev/null"),
            0);
  ASSERT_EQ(Shell("mcopy -i '" + img + "@@1M' '" + src + "' ::DATA.BIN"), 0);
  std::vector<uint8_t> image = ReadFile(img);
  ASSERT_EQ(image.size(), kSectors * kSector);

  ASSERT_TRUE(SimDiskAttachFile(0x80, img));
  DiskProbe();
  DiskGeometry g = {};
  ASSERT_TRUE(DiskGetGeometry(2, &g));
  ASSERT_EQ(g.last_sector, 64 * 1008u - 1);  // SeaBIOS: 65 cylinders, the last one kept
  std::vector<uint8_t> bios(g.last_sector * kSector + kSector);
  SimDiskResetCounters();
  ASSERT_TRUE(DiskTransfer(2, false, 0, g.last_sector + 1, bios.data()));
  EXPECT_EQ(bios, Slice(image, 0, g.last_sector + 1));
  EXPECT_EQ(SimDiskCalls(0x80, 0x02), 64u * 16);

  AtaProbe();
  DiskUseAta();
  std::vector<uint8_t> ata(image.size());
  ASSERT_TRUE(DiskTransfer(2, false, 0, kSectors, ata.data()));
  EXPECT_EQ(ata, image) << "the driver reaches the whole disk, the kept cylinder too";
  std::vector<uint8_t> boot(kSector);
  ASSERT_TRUE(VolumeSectorIO(0, 0x80, kStart, 1, boot.data()));
  EXPECT_EQ(boot, Slice(image, kStart, 1));
  EXPECT_EQ(boot[510], 0x55);
  EXPECT_EQ(boot[511], 0xAA);

  long at = Find(image, content);
  ASSERT_GE(at, 0);
  ASSERT_EQ(at % kSector, 0);
  std::vector<uint8_t> fresh = Pattern(300 * kSector, 62);
  ASSERT_TRUE(VolumeSectorIO(1, 0x80, static_cast<uint32_t>(at / kSector), 300, fresh.data()));
  SimDiskDetach(0x80);

  ASSERT_EQ(Shell("mcopy -n -i '" + img + "@@1M' ::DATA.BIN '" + out + "'"), 0);
  EXPECT_EQ(ReadFile(out), fresh);
  ASSERT_EQ(Shell("dd if='" + img + "' of='" + part + "' bs=512 skip=2048 status=none"), 0);
  std::string report;
  EXPECT_EQ(Shell("fsck.fat -n '" + part + "' 2>&1", &report), 0) << report;
}

}  // namespace
