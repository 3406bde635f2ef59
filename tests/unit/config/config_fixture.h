// Shared set-up of the configuration-file tests: a 16 MiB disk image made by tools/mkimage on drive
// 0x80, mounted through the storage layer, with files put in and read back by mtools.
#pragma once
#include "tests/unit/host_shell.h"
#include <gtest/gtest.h>
#include <stdint.h>
#include <string>
#include <vector>

namespace config_test {

// Runs a shell command with mtools' checks off; returns its exit status and stores what it printed
// (standard output, and standard error when with_errors).
std::string Repeat(const std::string& piece, size_t times);

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A fresh image holding the files, attached and mounted.
  void MakeDisk(const std::vector<std::pair<std::string, std::string>>& files = {});
  // Writes a file into the image with mcopy (replacing it), then remounts.
  void PutFile(const std::string& name, const std::string& content);
  void RemoveFile(const std::string& name);
  // The file's bytes as mtype shows them; false when mtools does not find it.
  bool ReadFile(const std::string& name, std::string* content);
  // Names in the root directory, as mdir lists them.
  std::vector<std::string> Files();
  // fsck.fat -n over the partition: its exit status and report.
  int Fsck(std::string* report);
  // Forgets every volume and handle and mounts the disk again (a restart).
  void Remount();
  std::string Image() const { return image_; }
  std::string Dir() const { return dir_; }
  std::string Target() const;

 private:
  std::string dir_;
  std::string image_;
};

}  // namespace config_test
