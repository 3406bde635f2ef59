// Power loss: a replace and an append are cut after every sector they write. After a restart the
// volume checks clean apart from clusters that nothing names, and no file that was complete before
// is lost or changed; the file being written is either as before or as intended.
#include <string.h>

#include "loader/platform/sim/sim_disk.h"
#include "loader/storage/fat_internal.h"
#include "tests/unit/storage/storage_fixture.h"

namespace storage_test {
namespace {

struct Target {
  const char* label;
  DiskShape shape;
  uint8_t drive;
};

void PrintTo(const Target& t, std::ostream* os) { *os << t.label; }

std::vector<Target> Targets() {
  Target floppy{"floppy", {}, 0x00};
  floppy.shape.floppy = true;
  Target disk{"fat16", {}, 0x80};
  disk.shape.sectors = 1008 * 40;
  disk.shape.partition_lba = 63;
  disk.shape.fat_bits = 16;
  disk.shape.sectors_per_cluster = 2;
  return {floppy, disk};
}

class PowerCutTest : public StorageTest, public ::testing::WithParamInterface<Target> {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    drive_ = GetParam().drive;
    lba_ = GetParam().shape.partition_lba;
    base_ = MakeImage(GetParam().shape, Dir() + "/base.img");
    files_ = {{"KEEP1.TXT", Pattern(3000, 1)},  {"KEEP2.BIN", Pattern(20000, 2)}, {"TARGET.CFG", Pattern(5000, 3)},
              {"LOG.TXT", Pattern(7000, 4)},    {"EMPTY", {}}};
    for (const auto& f : files_) ASSERT_TRUE(McopyIn(base_, lba_, f.first, f.second));
    work_ = Dir() + "/work.img";
  }

  void Fresh() {
    StorageReset();
    HandleListInit();
    SimDiskDetachAll();
    ASSERT_EQ(Shell("cp " + base_ + " " + work_), 0);
    Boot(drive_, work_);
  }

  // Runs the change cut after `cut` written sectors (no cut when negative); returns the sectors it wrote.
  uint64_t RunCut(void (*change)(uint8_t), int64_t cut) {
    Fresh();
    SimDiskResetCounters();
    if (cut >= 0) SimDiskPowerCut(drive_, static_cast<uint32_t>(cut));
    change(drive_);
    uint64_t written = SimDiskSectorsWritten(drive_);
    SimDiskClearFaults(drive_);
    Restart(drive_);
    return written;
  }

  // The changed file must hold one of the allowed contents, or be absent when absent_ok.
  void CheckAfterCut(const char* changed, const std::vector<std::vector<uint8_t>>& allowed, bool absent_ok,
                     int64_t cut) {
    SCOPED_TRACE(testing::Message() << "cut after " << cut << " sectors");
    std::string report;
    Fsck(work_, lba_, &report);
    for (const std::string& line : FsckComplaints(report)) EXPECT_TRUE(FsckHarmlessAfterCut(line)) << line << "\n" << report;
    for (const auto& f : files_) {
      std::vector<uint8_t> ours, theirs;
      bool present = GetFile(drive_, f.first.c_str(), &ours);
      bool mt_present = McopyOut(work_, lba_, f.first, &theirs);
      if (f.first == changed) {
        bool ok = false;
        for (const auto& a : allowed) ok = ok || (present && ours == a);
        ok = ok || (absent_ok && !present);
        EXPECT_TRUE(ok) << changed << " holds " << ours.size() << " bytes";
        if (present) {
          EXPECT_EQ(theirs, ours);
        }
      } else {
        ASSERT_TRUE(present) << f.first;
        EXPECT_EQ(ours, f.second) << f.first;
        EXPECT_TRUE(mt_present);
        EXPECT_EQ(theirs, f.second) << f.first;
      }
    }
  }

  void Sweep(void (*change)(uint8_t), const char* changed, const std::vector<std::vector<uint8_t>>& allowed,
             bool absent_ok) {
    uint64_t total = RunCut(change, -1);
    std::string report;
    EXPECT_EQ(Fsck(work_, lba_, &report), 0) << report;
    CheckAfterCut(changed, {allowed.back()}, false, -1);
    ASSERT_GT(total, 0u);
    for (int64_t cut = 0; cut < static_cast<int64_t>(total); ++cut) {
      RunCut(change, cut);
      CheckAfterCut(changed, allowed, absent_ok, cut);
      if (HasFailure()) return;
    }
  }

  uint8_t drive_ = 0;
  uint32_t lba_ = 0;
  std::string base_, work_;
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files_;
};

void WritePieces(HandleHeader* h, const std::vector<uint8_t>& data) {
  for (size_t at = 0; at < data.size(); at += 3000) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(3000, data.size() - at));
    FAT_Write(h, data.data() + at, n);
  }
}

std::vector<uint8_t> NewConfig() { return Pattern(12000, 30); }
std::vector<uint8_t> Appended() { return Pattern(11000, 40); }

TEST_P(PowerCutTest, ReplaceCutAfterEverySector) {
  auto change = [](uint8_t drive) {
    HandleHeader* h = FAT_Open(drive, "TARGET.CFG", 0x70);
    if (!h) return;
    WritePieces(h, NewConfig());
    FAT_Close(h);
  };
  // Until the old entry is deleted the file is as it was; then it is gone or empty until the new
  // entry names all of its data.
  Sweep(change, "TARGET.CFG", {Pattern(5000, 3), {}, NewConfig()}, true);
}

TEST_P(PowerCutTest, AppendCutAfterEverySector) {
  auto change = [](uint8_t drive) {
    HandleHeader* h = FAT_Open(drive, "LOG.TXT", 0x4A);
    if (!h) return;
    WritePieces(h, Appended());
    FAT_Close(h);
  };
  std::vector<uint8_t> old = Pattern(7000, 4);
  std::vector<uint8_t> grown = old;
  std::vector<uint8_t> tail = Appended();
  grown.insert(grown.end(), tail.begin(), tail.end());
  Sweep(change, "LOG.TXT", {old, grown}, false);
}

TEST_P(PowerCutTest, CreateOfAnEmptyFileCutAfterEverySector) {
  auto change = [](uint8_t drive) {
    HandleHeader* h = FAT_Open(drive, "NEW.TXT", 0x06);
    if (h) FAT_Close(h);
  };
  uint64_t total = RunCut(change, -1);
  std::string report;
  EXPECT_EQ(Fsck(work_, lba_, &report), 0) << report;
  FatDirEntry e;
  ASSERT_TRUE(FAT_FileExists(drive_, "NEW.TXT", &e));
  EXPECT_EQ(e.first_cluster, 0);  // an empty file names no cluster
  for (int64_t cut = 0; cut < static_cast<int64_t>(total); ++cut) {
    RunCut(change, cut);
    CheckAfterCut("NEW.TXT", {{}}, true, cut);
  }
}

INSTANTIATE_TEST_SUITE_P(Volumes, PowerCutTest, ::testing::ValuesIn(Targets()),
                         [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace storage_test
