#include "tests/unit/archive/archive_fixture.h"
#include <sys/stat.h>

namespace archive_test {
using namespace storage_test;

void ArchiveTest::SetUp() {
  StorageTest::SetUp();
  image_ = Dir() + "/disk.img";
}

std::vector<uint8_t> ArchiveTest::Tar(const Files& files, const std::string& format, const std::string& extra) {
  static int serial = 0;
  std::string src = Dir() + "/src" + std::to_string(++serial);
  std::string names;
  for (const auto& f : files) {
    std::string path = src + "/" + f.first;
    Shell("mkdir -p " + Quote(path.substr(0, path.rfind('/'))));
    WriteHostFile(path, f.second);
    names += " " + Quote(f.first);
  }
  std::string out = src + ".tar";
  std::string report;
  int status = Shell("tar --format=" + format + " -cf " + Quote(out) + " -C " + Quote(src) + " " + extra + names,
                     &report);
  EXPECT_EQ(status, 0) << report;
  return ReadHostFile(out);
}

void ArchiveTest::Volume(const Files& root) {
  DiskShape shape;
  shape.sectors = 1008 * 40;  // 20 MiB: room for a member of several MiB and its temporary copy
  shape.partition_lba = kLba;
  shape.fat_bits = 16;
  MakeImage(shape, image_);
  for (const auto& f : root) ASSERT_TRUE(McopyIn(image_, kLba, f.first, f.second)) << f.first;
  Boot(kDrive, image_);
}

std::map<std::string, std::vector<uint8_t>> ArchiveTest::RootFiles() {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const std::string& name : Mdir(image_, kLba)) {
    std::vector<uint8_t> data;
    EXPECT_TRUE(McopyOut(image_, kLba, name, &data)) << name;
    out[name] = data;
  }
  return out;
}

void ArchiveTest::ExpectClean() {
  std::string report;
  EXPECT_EQ(Fsck(image_, kLba, &report), 0) << report;
  EXPECT_TRUE(FsckComplaints(report).empty()) << report;
}

}  // namespace archive_test
