#include "tests/unit/config/config_fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "loader/base/handles.h"
#include "loader/config/config.h"
#include "loader/memory/memory.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/storage/storage.h"
#include "tests/unit/machine.h"

namespace config_test {

namespace {
constexpr uint32_t kPoolStart = 0x01000000;
constexpr uint32_t kPoolLength = 0x04000000;
constexpr uint64_t kPartitionOffset = 2048 * 512;  // where mkimage puts the FAT16 partition


// One empty image per test program; every test works on a copy.
const std::string& BaseImage() {
  static std::string base;
  if (base.empty()) {
    std::string build = BuildDir();
    std::string root = SourceRoot();
    std::string path = "/tmp/config_base_" + std::to_string(getpid()) + ".img";
    std::string out;
    int rc = Shell(Quote(root + "/tools/mkimage") + " --build " + Quote(build) + " --no-loader --size 16 " + Quote(path),
                   &out);
    EXPECT_EQ(rc, 0) << out << "(tools/mkimage needs the boot target built in " << build << ")";
    if (rc == 0) {
      base = path;
      atexit([] { unlink(BaseImage().c_str()); });
    }
  }
  return base;
}
}  // namespace


std::string Repeat(const std::string& piece, size_t times) {
  std::string s;
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}

void ConfigTest::SetUp() {
  // Nothing of an earlier test may stay loaded (its nodes are in the pool set up again below).
  RegistryLoadText("", nullptr, 0);
  StorageReset();
  StartPlatform();
  SimDiskDetachAll();
  SimDiskResetDevices();
  ASSERT_EQ(PoolInit(KernelPool(), kPoolStart, kPoolLength), 1);
  char tmpl[] = "/tmp/config_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
}

void ConfigTest::TearDown() {
  RegistryLoadText("", nullptr, 0);
  StorageReset();
  SimDiskDetachAll();
  if (!dir_.empty()) Shell("rm -rf " + Quote(dir_));
}

std::string ConfigTest::Target() const { return Quote(image_ + "@@" + std::to_string(kPartitionOffset)); }

void ConfigTest::MakeDisk(const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string& base = BaseImage();
  ASSERT_FALSE(base.empty());
  image_ = dir_ + "/disk.img";
  ASSERT_EQ(Shell("cp " + Quote(base) + " " + Quote(image_)), 0);
  for (const auto& f : files) {
    std::string host = dir_ + "/in.bin";
    std::ofstream(host, std::ios::binary | std::ios::trunc) << f.second;
    std::string out;
    ASSERT_EQ(Shell("mcopy -o -i " + Target() + " " + Quote(host) + " ::" + Quote(f.first), &out), 0) << out;
  }
  ASSERT_TRUE(SimDiskAttachFile(0x80, image_));
  Remount();
}

void ConfigTest::PutFile(const std::string& name, const std::string& content) {
  std::string host = dir_ + "/in.bin";
  std::ofstream(host, std::ios::binary | std::ios::trunc) << content;
  std::string out;
  ASSERT_EQ(Shell("mcopy -o -i " + Target() + " " + Quote(host) + " ::" + Quote(name), &out), 0) << out;
  Remount();
}

void ConfigTest::RemoveFile(const std::string& name) {
  std::string out;
  ASSERT_EQ(Shell("mdel -i " + Target() + " ::" + Quote(name), &out), 0) << out;
  Remount();
}

bool ConfigTest::ReadFile(const std::string& name, std::string* content) {
  return Shell("mtype -i " + Target() + " ::" + Quote(name), content, false) == 0;
}

std::vector<std::string> ConfigTest::Files() { return MdirNames(Target()); }

int ConfigTest::Fsck(std::string* report) { return FsckVolume(image_, kPartitionOffset / 512, dir_ + "/part.img", report); }

void ConfigTest::Remount() {
  StorageReset();
  HandleListInit();
  SimDiskClearFaults(0x80);
  SimDiskResetDevices();
  DiskProbe();
  StorageInit(0x80);
}

}  // namespace config_test
