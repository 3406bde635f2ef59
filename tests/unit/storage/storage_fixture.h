// Shared set-up of the storage tests: FAT images made by mkfs.fat, sfdisk and mtools, attached to the
// simulated BIOS disks, and the outside checks (fsck.fat -n, mcopy) on what the loader wrote.
#pragma once
#include "tests/unit/host_shell.h"
#include <gtest/gtest.h>
#include <stdint.h>
#include <string>
#include <vector>
#include "loader/storage/storage.h"
#include "tests/unit/pattern.h"

namespace storage_test {

// How a test image is laid out.
struct DiskShape {
  uint32_t sectors = 2880;      // whole disk, in 512-byte sectors
  uint32_t partition_lba = 0;   // 0: no MBR (floppy or superfloppy)
  uint8_t partition_type = 0x06;
  int fat_bits = 12;            // 12 or 16
  uint32_t sectors_per_cluster = 0;  // 0: mkfs.fat's choice
  uint32_t root_entries = 0;    // 0: mkfs.fat's choice
  uint32_t logical_sector = 512;
  bool floppy = false;          // a 1.44 MB diskette format (-f 2 -r 224 and floppy geometry)
};

// A fresh image file at path.
std::string MakeImage(const DiskShape& shape, const std::string& path);
// fsck.fat -n over the volume: the exit status, with the report in *output.
int Fsck(const std::string& image, uint32_t partition_lba, std::string* output = nullptr);
// The lines of an fsck report that are neither the banner nor the summary.
std::vector<std::string> FsckComplaints(const std::string& report);
// mtools access to the volume of an image.
std::string MtoolsTarget(const std::string& image, uint32_t partition_lba);
bool McopyOut(const std::string& image, uint32_t partition_lba, const std::string& name, std::vector<uint8_t>* data);
bool McopyIn(const std::string& image, uint32_t partition_lba, const std::string& name,
             const std::vector<uint8_t>& data);
std::vector<std::string> Mdir(const std::string& image, uint32_t partition_lba);
std::vector<uint8_t> Bytes(const std::string& text);
using ::Pattern;
std::vector<uint8_t> ReadHostFile(const std::string& path);
void WriteHostFile(const std::string& path, const std::vector<uint8_t>& data);

// A superfloppy volume built in memory: the parameter block b at LBA 0, the FATs started (entry 0
// the media byte, entry 1 end of chain), an empty root directory; image_sectors long (0: b's total).
FatBootSector ValidBpb(uint32_t total_sectors, uint16_t fat_size, uint8_t sectors_per_cluster = 1);
std::vector<uint8_t> RawVolume(const FatBootSector& b, uint32_t image_sectors = 0);

// Through the loader's file functions.
bool PutFile(uint8_t drive, const char* name, const std::vector<uint8_t>& data, uint32_t flags = 0x42);
bool GetFile(uint8_t drive, const char* name, std::vector<uint8_t>* data);

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Attaches the image to the drive, probes the disks and starts the FAT layer with boot_drive.
  void Boot(uint8_t drive, const std::string& image, uint8_t boot_drive = 0xFF);
  // Forgets every volume and handle and starts again over the attached disks (a restart).
  void Restart(uint8_t boot_drive);
  std::string Dir() const { return dir_; }
  std::string SysMsgText() const;

 private:
  std::string dir_;
};

}  // namespace storage_test
