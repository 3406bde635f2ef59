#include "tests/unit/storage/storage_fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "loader/base/handles.h"
#include "loader/console/console.h"
#include "loader/memory/memory.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/platform/sim/simtest.h"

namespace storage_test {

namespace {
constexpr uint32_t kPoolStart = 0x01000000;
constexpr uint32_t kPoolLength = 0x04000000;
size_t g_sysmsg_start;

}  // namespace


std::string MakeImage(const DiskShape& shape, const std::string& path) {
  unlink(path.c_str());
  std::string out;
  if (shape.floppy) {
    std::string cmd = "mkfs.fat -C -F 12 " + Quote(path) + " 1440";
    EXPECT_EQ(Shell(cmd, &out), 0) << out;
    return path;
  }
  {
    std::ofstream f(path, std::ios::binary);
  }
  EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(shape.sectors) * 512), 0);
  uint32_t fs_sectors = shape.sectors - shape.partition_lba;
  if (shape.partition_lba) {
    // Stay clear of the last cylinder, which the BIOS keeps for itself.
    fs_sectors -= 2 * 1008;
    char script[256];
    snprintf(script, sizeof(script), "label: dos\nstart=%u, size=%u, type=%x, bootable\n", shape.partition_lba,
             fs_sectors, shape.partition_type);
    EXPECT_EQ(Shell("printf '" + std::string(script) + "' | sfdisk -q " + Quote(path), &out), 0) << out;
  }
  uint32_t scale = shape.logical_sector / 512;
  std::string cmd = "mkfs.fat -R 1 -a -F " + std::to_string(shape.fat_bits) + " -S " + std::to_string(shape.logical_sector);
  if (shape.sectors_per_cluster) cmd += " -s " + std::to_string(shape.sectors_per_cluster);
  if (shape.root_entries) cmd += " -r " + std::to_string(shape.root_entries);
  if (shape.partition_lba) {
    cmd += " --offset=" + std::to_string(shape.partition_lba / scale) + " -h " +
           std::to_string(shape.partition_lba / scale);
  }
  cmd += " " + Quote(path) + " " + std::to_string(fs_sectors / 2);
  EXPECT_EQ(Shell(cmd, &out), 0) << cmd << "\n" << out;
  return path;
}

int Fsck(const std::string& image, uint32_t partition_lba, std::string* output) {
  return FsckVolume(image, partition_lba, image + ".part", output);
}

std::vector<std::string> FsckComplaints(const std::string& report) {
  std::vector<std::string> lines;
  std::istringstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.rfind("fsck.fat ", 0) == 0 || line.find(" files, ") != std::string::npos ||
        line == "Leaving filesystem unchanged.")
      continue;
    lines.push_back(line);
  }
  return lines;
}

std::string MtoolsTarget(const std::string& image, uint32_t partition_lba) {
  return Quote(image + (partition_lba ? "@@" + std::to_string(uint64_t(partition_lba) * 512) : ""));
}

bool McopyOut(const std::string& image, uint32_t partition_lba, const std::string& name, std::vector<uint8_t>* data) {
  std::string host = image + ".out";
  unlink(host.c_str());
  std::string out;
  int rc = Shell("MTOOLS_SKIP_CHECK=1 mcopy -n -o -i " + MtoolsTarget(image, partition_lba) + " ::" + Quote(name) +
                   " " + Quote(host),
               &out);
  if (rc != 0) return false;
  *data = ReadHostFile(host);
  return true;
}

bool McopyIn(const std::string& image, uint32_t partition_lba, const std::string& name,
             const std::vector<uint8_t>& data) {
  std::string host = image + ".in";
  WriteHostFile(host, data);
  std::string out;
  int rc = Shell("MTOOLS_SKIP_CHECK=1 mcopy -o -i " + MtoolsTarget(image, partition_lba) + " " + Quote(host) + " ::" +
                   Quote(name),
               &out);
  EXPECT_EQ(rc, 0) << out;
  return rc == 0;
}

std::vector<std::string> Mdir(const std::string& image, uint32_t partition_lba) {
  return MdirNames(MtoolsTarget(image, partition_lba));
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::vector<uint8_t> ReadHostFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteHostFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

FatBootSector ValidBpb(uint32_t total_sectors, uint16_t fat_size, uint8_t sectors_per_cluster) {
  FatBootSector b;
  memset(&b, 0, sizeof(b));
  b.jump[0] = 0xEB;
  b.jump[1] = 0x3C;
  b.jump[2] = 0x90;
  memcpy(b.oem_name, "TESTVOL ", 8);
  b.bytes_per_sector = 512;
  b.sectors_per_cluster = sectors_per_cluster;
  b.reserved_sectors = 1;
  b.fat_count = 2;
  b.root_entries = 512;
  if (total_sectors < 0x10000) b.total_sectors16 = static_cast<uint16_t>(total_sectors);
  else b.total_sectors32 = total_sectors;
  b.media = 0xF8;
  b.fat_size = fat_size;
  b.sectors_per_track = 63;
  b.heads = 16;
  b.boot_signature = 0x29;
  memcpy(b.label, "NO NAME    ", 11);
  memcpy(b.type_text, "FAT16   ", 8);
  return b;
}

std::vector<uint8_t> RawVolume(const FatBootSector& b, uint32_t image_sectors) {
  uint32_t total = b.total_sectors16 ? b.total_sectors16 : b.total_sectors32;
  if (image_sectors == 0) image_sectors = total;
  std::vector<uint8_t> image(static_cast<size_t>(image_sectors) * 512);
  memcpy(image.data(), &b, sizeof(b));
  image[510] = 0x55;
  image[511] = 0xAA;
  uint32_t bps = b.bytes_per_sector ? b.bytes_per_sector : 512;
  uint32_t overhead = b.reserved_sectors + b.fat_count * b.fat_size + (b.root_entries * 32 + bps - 1) / bps;
  bool fat12 = b.sectors_per_cluster && total > overhead && (total - overhead) / b.sectors_per_cluster < 4085;
  for (uint32_t i = 0; i < b.fat_count; ++i) {
    size_t at = (static_cast<size_t>(b.reserved_sectors) + i * b.fat_size) * bps;
    if (at + 4 > image.size()) break;
    image[at] = b.media;
    image[at + 1] = 0xFF;
    image[at + 2] = 0xFF;
    if (!fat12) image[at + 3] = 0xFF;
  }
  return image;
}

bool PutFile(uint8_t drive, const char* name, const std::vector<uint8_t>& data, uint32_t flags) {
  HandleHeader* h = FAT_Open(drive, name, flags);
  if (!h) return false;
  uint32_t written = data.empty() ? 0 : FAT_Write(h, data.data(), static_cast<uint32_t>(data.size()));
  bool closed = FAT_Close(h) != 0;
  return closed && written == data.size();
}

bool GetFile(uint8_t drive, const char* name, std::vector<uint8_t>* data) {
  HandleHeader* h = FAT_Open(drive, name, FAT_OPEN_READ);
  if (!h) return false;
  data->assign(FAT_FileSize(h), 0);
  uint32_t got = data->empty() ? 0 : FAT_Read(h, data->data(), static_cast<uint32_t>(data->size()));
  FAT_Close(h);
  return got == data->size();
}

void StorageTest::SetUp() {
  StorageReset();
  HandleListInit();
  SimInit();
  SimDiskDetachAll();
  SimDiskResetDevices();
  ASSERT_EQ(PoolInit(KernelPool(), kPoolStart, kPoolLength), 1);
  char tmpl[] = "/tmp/fat_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  g_sysmsg_start = strlen(SysMsg_GetBuffer());
}

void StorageTest::TearDown() {
  StorageReset();
  SimDiskDetachAll();
  if (!dir_.empty()) Shell("rm -rf " + Quote(dir_));
}

void StorageTest::Boot(uint8_t drive, const std::string& image, uint8_t boot_drive) {
  ASSERT_TRUE(SimDiskAttachFile(drive, image));
  DiskProbe();
  StorageInit(boot_drive == 0xFF ? drive : boot_drive);
}

void StorageTest::Restart(uint8_t boot_drive) {
  StorageReset();
  HandleListInit();
  SimDiskClearFaults(0x00);
  SimDiskClearFaults(0x80);
  SimDiskResetDevices();
  DiskProbe();
  StorageInit(boot_drive);
}

std::string StorageTest::SysMsgText() const { return std::string(SysMsg_GetBuffer() + g_sysmsg_start); }

}  // namespace storage_test
