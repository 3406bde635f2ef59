// Shared by the archive tests: a FAT16 volume on drive 0x80 holding a factory.def that GNU tar made
// from host files, and the outside checks (mtools, fsck.fat -n) of what the extractor left.
#pragma once
#include <map>
#include <string>
#include <vector>
#include "tests/unit/storage/storage_fixture.h"

namespace archive_test {

using Files = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

class ArchiveTest : public storage_test::StorageTest {
 protected:
  static constexpr uint8_t kDrive = 0x80;
  static constexpr uint32_t kLba = 63;
  void SetUp() override;
  // A tar archive of the files (names as given, relative to a scratch folder) in GNU tar's format
  // ("ustar" or "gnu"); extra arguments go to tar before the names.
  std::vector<uint8_t> Tar(const Files& files, const std::string& format, const std::string& extra = "");
  // A fresh image with these files in its root directory, attached and mounted.
  void Volume(const Files& root);
  std::map<std::string, std::vector<uint8_t>> RootFiles();  // every file, by its mtools name
  void ExpectClean();                                       // fsck.fat -n finds nothing
  std::string image_;
};

}  // namespace archive_test
