#include "tests/unit/modules/module_fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <ostream>

#include "loader/console/console.h"
#include "loader/memory/memory.h"
#include "loader/modules/modules_internal.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/storage/storage.h"
#include "tests/unit/machine.h"


namespace pe_test {

namespace {
constexpr uint32_t kKernelPool = 0x01000000, kKernelLength = 0x01000000;
constexpr uint32_t kUserPool = 0x02000000, kUserLength = 0x04000000;
constexpr uint32_t kLowEnd = 0x9F000;

// One mkfs.fat volume for the whole run; each test gets a fresh copy in memory.
const Bytes& VolumeTemplate() {
  static Bytes image = [] {
    char path[] = "/tmp/modvol_XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    unlink(path);
    std::string out;
    // The BIOS keeps the disk's last cylinder for itself: the volume stops short of it.
    if (Shell(std::string("truncate -s 18M ") + path + " && mkfs.fat -R 1 -a -F 16 -n MODULES " + path + " 16384", &out) != 0) {
      ADD_FAILURE() << "mkfs.fat failed: " << out;
      return Bytes();
    }
    Bytes b = ReadHostFile(path);
    unlink(path);
    return b;
  }();
  return image;
}
}  // namespace

bool Resources::operator==(const Resources& o) const {
  return free_slots == o.free_slots && user_free == o.user_free && low_free == o.low_free &&
         kernel_free == o.kernel_free && handles == o.handles && reader_busy == o.reader_busy;
}

std::ostream& operator<<(std::ostream& out, const Resources& r) {
  return out << "{slots " << r.free_slots << ", user " << r.user_free << ", low " << r.low_free << ", kernel "
             << r.kernel_free << ", handles " << r.handles << ", reader " << (r.reader_busy ? "busy" : "idle") << "}";
}

Resources Snapshot() {
  return {ModuleFreeSlots(), GetFreeMemoryHigh(),      PoolFreeTotal(LowPool()), PoolFreeTotal(KernelPool()),
          SystemHandles().count, ImageReaderBusy()};
}


Bytes ReadHostFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void WriteHostFile(const std::string& path, const Bytes& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

std::string BuildDir() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return ".";
  exe[n] = 0;
  std::string path(exe);
  path = path.substr(0, path.rfind('/'));  // .../tests
  return path.substr(0, path.rfind('/'));
}

void ModuleTest::SetUp() {
  StartPlatform();
  StorageReset();
  SimDiskDetachAll();
  SimDiskResetDevices();
  ASSERT_EQ(PoolInit(KernelPool(), kKernelPool, kKernelLength), 1);
  ASSERT_EQ(PoolInit(UserPool(), kUserPool, kUserLength), 1);
  ASSERT_EQ(PoolInit(LowPool(), LOW_POOL_START, kLowEnd - LOW_POOL_START), 1);
  ASSERT_FALSE(VolumeTemplate().empty());
  ASSERT_TRUE(SimDiskAttachImage(0x80, VolumeTemplate()));
  DiskProbe();
  StorageInit(0x80);
  ConsoleClear();
  ModuleTableInit();
  loader_ = RegisterLoaderModule(SimLoaderDescriptor());
  ASSERT_NE(loader_, nullptr);
  char tmpl[] = "/tmp/module_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
}

void ModuleTest::TearDown() {
  StorageReset();
  SimDiskDetachAll();
  if (!dir_.empty()) Shell("rm -rf '" + dir_ + "'");
}

void ModuleTest::PutFile(const std::string& name, const Bytes& data) {
  HandleHeader* h = FAT_Open(0x80, name.c_str(), FAT_OPEN_WRITE | FAT_OPEN_REPLACE | FAT_OPEN_ALWAYS);
  ASSERT_NE(h, nullptr) << "cannot create " << name << ", error " << GetLastError();
  if (!data.empty()) {
    ASSERT_EQ(FAT_Write(h, data.data(), static_cast<uint32_t>(data.size())), data.size());
  }
  ASSERT_NE(FAT_Close(h), 0);
}

ModuleRecord* ModuleTest::LoadImage(const Bytes& image, const std::string& name) {
  PutFile(name, Container(image));
  return PeLdr_Load(name.c_str(), nullptr);
}

}  // namespace pe_test
