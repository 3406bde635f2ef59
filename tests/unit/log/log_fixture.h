// Shared set-up of the diagnostic-log and clock tests: a partitioned FAT16 disk image made by sfdisk
// and mkfs.fat on drive 0x80, mounted through the storage layer, files put in and taken out with
// mtools, and the log started over it as the boot sequence starts it.
#pragma once
#include "tests/unit/host_shell.h"
#include <gtest/gtest.h>
#include <stdint.h>
#include <string>
#include <vector>

#include "loader/platform/platform.h"

namespace log_test {

constexpr uint8_t kDrive = 0x80;
constexpr uint32_t kPartitionLba = 2048;

// Runs a shell command (mtools' checks off); its exit status, with what it printed in *output.
std::string SourceRoot();
std::vector<uint8_t> Bytes(const std::string& s);
std::string Text(const std::vector<uint8_t>& b);

// One dcon.bin record as the log writes it.
std::vector<uint8_t> Record(const std::string& time, const std::string& name, const std::string& text);
// The line a reader gives for it.
std::string Line(const std::string& time, const std::string& name, const std::string& text);

// A reader run with the documented protocol: every line (up to limit lines), its size and importance.
struct ReadLine {
  std::string text;
  uint32_t size;
  uint32_t importance;
};
std::vector<ReadLine> ReadAll(uint32_t buffer_size = 4096, size_t limit = 100000);
std::vector<std::string> ReadTexts(uint32_t buffer_size = 4096);

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The disk: an image of `megabytes` with the given files, attached, mounted, the clock started at
  // the RTC time and the log initialised (the boot sequence's steps).
  void Boot(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files = {}, uint32_t megabytes = 16);
  // A restart over the same disk: the volume mounted again, a fresh kernel pool and log.
  void Restart();
  // The volume mounted again, without touching the log.
  void Remount();
  bool GetFile(const std::string& name, std::vector<uint8_t>* data);
  void PutFile(const std::string& name, const std::vector<uint8_t>& data);
  std::vector<std::string> Files();
  // fsck.fat -n over the partition: exit status and report.
  int Fsck(std::string* report);
  // Lines of dcon-print over dcon.bin as mcopy gives it; its exit status in *status.
  std::vector<std::string> ToolLines(int* status, std::string* errors = nullptr);
  std::string Image() const { return image_; }
  std::string Dir() const { return dir_; }
  std::string Target() const;

  static const ClockTime kBootTime;  // 2009-05-20 12:00:00, what the RTC shows at Boot
  static const char kBootTimeText[];

 private:
  std::string dir_;
  std::string image_;
};

}  // namespace log_test
