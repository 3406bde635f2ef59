// Power loss during the start-up factory reset, after every sector it writes: the next boot's reset
// completes, the volume then holds what one uninterrupted reset leaves, and fsck.fat finds at worst
// clusters that nothing names.
#include <gtest/gtest.h>
#include "loader/archive/archive.h"
#include "loader/platform/sim/sim_disk.h"
#include "tests/unit/archive/archive_fixture.h"

namespace archive_test {
namespace {
using storage_test::Bytes;
using storage_test::Pattern;

class ResetPowerCutTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    Files root = {{"FACTORY.DEF", Tar({{"fwldr.cfg", Bytes("[fwldr]\r\nShell=tolvanri.lmd\r\n")},
                                       {"core.cfg", Pattern(5000, 1)}, {"passwd", Bytes("administrator:0:MD5::\n")},
                                       {"certdb.dat", Pattern(2300, 2)}},
                                      "ustar")},
                  {"FWLDR.CFG", Bytes("[fwldr]\r\nFirewallType=HWT07\r\n")}, {"CORE.CFG", Pattern(9000, 3)},
                  {"PASSWD", Bytes("alice:0:MD5::\n")}, {"FWCORE.CFG", Pattern(4000, 4)},
                  {"LEASE.DAT", Pattern(700, 5)}, {"KEEP.TXT", Pattern(1200, 6)}};
    Volume(root);
    StorageReset();
    SimDiskDetachAll();
    base_ = Dir() + "/base.img";
    ASSERT_EQ(Shell("cp " + image_ + " " + base_), 0);
  }

  void Fresh() {
    StorageReset();
    HandleListInit();
    SimDiskDetachAll();
    ASSERT_EQ(Shell("cp " + base_ + " " + image_), 0);
    Boot(kDrive, image_);
  }

  std::string base_;
};

TEST_F(ResetPowerCutTest, SecondResetAfterACutEqualsOneReset) {
  Fresh();
  SimDiskResetCounters();
  ASSERT_TRUE(FactoryReset("factory.def"));
  const uint64_t total = SimDiskSectorsWritten(kDrive);
  const auto expected = RootFiles();
  ExpectClean();
  ASSERT_GT(total, 10u);
  uint32_t cuts = 0;
  for (uint32_t cut = 0; cut < total; ++cut) {
    SCOPED_TRACE(testing::Message() << "cut after " << cut << " of " << total << " sectors");
    Fresh();
    SimDiskResetCounters();
    SimDiskPowerCut(kDrive, cut);
    FactoryReset("factory.def");
    ASSERT_TRUE(SimDiskPowerCutReached(kDrive));
    SimDiskClearFaults(kDrive);
    Restart(kDrive);
    ASSERT_TRUE(FactoryReset("factory.def"));
    EXPECT_EQ(RootFiles(), expected);
    std::string report;
    storage_test::Fsck(image_, kLba, &report);
    for (const std::string& line : storage_test::FsckComplaints(report))
      EXPECT_TRUE(FsckLineHarmlessAfterCut(line)) << line << "\n" << report;
    ++cuts;
    if (HasFailure()) break;
  }
  RecordProperty("cuts", static_cast<int>(cuts));
  printf("factory reset: %u power cuts, one after each written sector\n", cuts);
}

}  // namespace
}  // namespace archive_test
