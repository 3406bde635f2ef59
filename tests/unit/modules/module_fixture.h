// The simulated PC with pools, a FAT16 volume on hard disk 0x80 (made by mkfs.fat) as the boot drive,
// and the module table with the loader registered as "Haldrune.lmd", as start-up leaves them.
#pragma once
#include "tests/unit/host_shell.h"
#include <gtest/gtest.h>
#include <stdint.h>
#include <string>
#include <vector>

#include "loader/modules/modules.h"
#include "tests/unit/loader_descriptor.h"
#include "tests/unit/modules/pe_builder.h"

namespace pe_test {

// What must come back to where it was after a failed load.
struct Resources {
  uint32_t free_slots, user_free, low_free, kernel_free, handles;
  bool reader_busy;
  bool operator==(const Resources& o) const;
};
std::ostream& operator<<(std::ostream& out, const Resources& r);
Resources Snapshot();

// Runs a shell command; its exit status, with what it printed in *output.
Bytes ReadHostFile(const std::string& path);
void WriteHostFile(const std::string& path, const Bytes& data);
// The build directory (the unit test binaries are in its tests/ folder).
std::string BuildDir();


class ModuleTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Writes a file to the boot volume through the loader's FAT layer.
  void PutFile(const std::string& name, const Bytes& data);
  // Writes a container of the image and loads it.
  ModuleRecord* LoadImage(const Bytes& image, const std::string& name = "test.lmd");
  ModuleRecord* loader() const { return loader_; }
  std::string Dir() const { return dir_; }

 private:
  std::string dir_;
  ModuleRecord* loader_ = nullptr;
};

}  // namespace pe_test
