// Shared set-up of the disk tests: a simulated PC with the loader's interrupt layer and timer running,
// images with known sector contents, temporary files and the outside tools.
#pragma once
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/unit/machine.h"
#include "loader/boot/boot.h"
#include "loader/base/errors.h"
#include "loader/console/console.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/platform/sim/simtest.h"
#include "loader/storage/ata.h"
#include "loader/storage/disk.h"

namespace disktest {

constexpr uint32_t kSector = 512;
constexpr uint32_t kFloppy144 = 1474560;
constexpr uint32_t kFloppy720 = 737280;

// Byte i of sector lba of an image made with seed.
inline uint8_t PatternByte(uint32_t lba, uint32_t i, uint8_t seed) {
  if (i < 4) return static_cast<uint8_t>(lba >> (8 * i));
  return static_cast<uint8_t>(lba * 31 + i * 7 + seed);
}

inline std::vector<uint8_t> Pattern(uint32_t bytes, uint8_t seed) {
  std::vector<uint8_t> image(bytes);
  for (uint32_t i = 0; i < bytes; ++i) image[i] = PatternByte(i / kSector, i % kSector, seed);
  return image;
}

inline std::vector<uint8_t> Slice(const std::vector<uint8_t>& image, uint32_t lba, uint32_t count) {
  return std::vector<uint8_t>(image.begin() + lba * kSector, image.begin() + (lba + count) * kSector);
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Runs a shell command; its exit status and standard output. mkfs.fat and fsck.fat live in sbin,
// which an ordinary user's PATH lacks.
inline int Shell(const std::string& command, std::string* output = nullptr) {
  FILE* p = popen(("PATH=\"$PATH:/usr/sbin:/sbin\"; " + command).c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) text.append(buf, n);
  int status = pclose(p);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/disktest.XXXXXX";
    path_ = mkdtemp(name) ? name : "";
  }
  ~TempDir() {
    if (!path_.empty()) Shell("rm -rf '" + path_ + "'");
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

// Simulated PC with the loader's interrupt layer and timer, interrupts on; disks detached.
class DiskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartPlatform();
    SimDiskDetachAll();
    SimDiskResetDevices();
    TimerInstall();
    HwEnableInterrupts();
    SetLastError(0);
  }
  void TearDown() override {
    HwDisableInterrupts();
    SimDiskDetachAll();
    SimDiskResetDevices();
  }

  // The system message log text added since mark.
  static size_t LogMark() { return strlen(SysMsg_GetBuffer()); }
  static std::string LogSince(size_t mark) {
    std::string all = SysMsg_GetBuffer();
    return mark <= all.size() ? all.substr(mark) : all;
  }

  // Attaches an in-memory pattern image and probes the disks.
  std::vector<uint8_t> AttachPattern(uint8_t drive, uint32_t bytes, uint8_t seed) {
    std::vector<uint8_t> image = Pattern(bytes, seed);
    EXPECT_TRUE(SimDiskAttachImage(drive, image));
    return image;
  }
};

}  // namespace disktest
