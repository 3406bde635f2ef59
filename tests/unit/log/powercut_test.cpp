// Write failures during a save (the power cuts of every save are swept with the other storage paths):
// the next flush saves every entry once. The start-up mend of what a cut leaves behind.
#include <string.h>

#include <sstream>

#include "loader/log/log.h"
#include "loader/platform/sim/sim_disk.h"
#include "tests/unit/log/log_fixture.h"

namespace log_test {
namespace {

std::vector<uint8_t> Records(uint32_t count, const char* tag, size_t text_length) {
  std::vector<uint8_t> all;
  for (uint32_t i = 0; i < count; ++i) {
    std::string t = std::string(tag) + std::to_string(i) + " ";
    t.resize(text_length, '.');
    auto r = Record("2009-05-19 08:00:00", "Core", t);
    all.insert(all.end(), r.begin(), r.end());
  }
  return all;
}

struct Scenario {
  const char* label;
  std::vector<uint8_t> old;  // dcon.bin before
  bool has_old;
  uint32_t entries;
  uint32_t filler;  // bytes of another file, to leave less than 1 MiB free
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.label; }

std::vector<Scenario> Scenarios() {
  std::vector<uint8_t> damaged = Records(30, "kept", 60);
  damaged.insert(damaged.end(), {0x00, 0x00, 0x40, 0x00, 0x03});  // a record cut short
  return {
      {"first_save", {}, false, 40, 0},
      {"append", Records(50, "old", 60), true, 40, 0},
      {"trim", Records(200, "old", 76), true, 40, 5400 * 1024},  // little room: the front goes, via dcon.tmp
      {"repair", damaged, true, 40, 0},                         // the damaged end goes, via dcon.tmp
  };
}

class PowerCutTest : public LogTest, public ::testing::WithParamInterface<Scenario> {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    const Scenario& s = GetParam();
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {{"keep.txt", std::vector<uint8_t>(7000, 'k')}};
    if (s.has_old) files.push_back({"dcon.bin", s.old});
    if (s.filler) files.push_back({"filler.bin", std::vector<uint8_t>(s.filler, 'f')});
    Boot(files, 8);
    base_ = Dir() + "/scenario.img";
    ASSERT_EQ(Shell("cp " + Quote(Image()) + " " + Quote(base_)), 0);
  }

  // A fresh boot over the scenario's disk with the entries logged.
  void Fresh() {
    ASSERT_EQ(Shell("cp " + Quote(base_) + " " + Quote(Image())), 0);
    Restart();
    uint32_t s = DCon_RegisterSysName("System");
    for (uint32_t i = 0; i < GetParam().entries; ++i) {
      std::string t = "entry " + std::to_string(i) + std::string(i * 7 % 90, '+');
      ASSERT_NE(DCon_Log(s, 2, 0, t.c_str()), nullptr);
    }
  }

  bool Has(const std::string& name) {
    for (const auto& f : Files()) {
      if (strcasecmp(f.c_str(), name.c_str()) == 0) return true;
    }
    return false;
  }

  void ExpectOnlyHarmlessComplaints(const std::string& where) {
    std::string report;
    Fsck(&report);
    std::istringstream in(report);
    std::string line;
    while (std::getline(in, line)) EXPECT_TRUE(FsckLineHarmlessAfterCut(line)) << where << ": " << line << "\n" << report;
  }

  std::string base_;
};

TEST_P(PowerCutTest, AfterFailedWritesTheNextFlushSavesEveryEntryOnce) {
  Fresh();
  SimDiskResetCounters();
  DCon_Flush(1);
  uint64_t written = SimDiskSectorsWritten(kDrive);
  Restart();
  std::vector<uint8_t> after;
  ASSERT_TRUE(GetFile("dcon.bin", &after));
  for (uint64_t cut = 0; cut < written; ++cut) {
    Fresh();
    SimDiskPowerCut(kDrive, static_cast<uint32_t>(cut), true);
    DCon_Flush(1);
    SimDiskClearFaults(kDrive);
    DCon_Flush(1);
    std::string where = "writes failing after " + std::to_string(cut) + " of " + std::to_string(written);
    Restart();
    std::vector<uint8_t> now;
    ASSERT_TRUE(GetFile("dcon.bin", &now)) << where;
    EXPECT_EQ(now, after) << where;
    EXPECT_FALSE(Has("dcon.tmp")) << where;
    ExpectOnlyHarmlessComplaints(where);
  }
}

INSTANTIATE_TEST_SUITE_P(Saves, PowerCutTest, ::testing::ValuesIn(Scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& i) { return std::string(i.param.label); });

class MendTest : public LogTest {};

TEST_F(MendTest, ALoneTempFileBecomesTheLog) {
  auto saved = Records(5, "saved", 40);
  Boot({{"dcon.tmp", saved}});
  std::vector<uint8_t> now;
  ASSERT_TRUE(GetFile("dcon.bin", &now));
  EXPECT_EQ(now, saved);
  EXPECT_EQ(ReadTexts().size(), 5u);
}

TEST_F(MendTest, ATempFileBesideTheLogIsAnUnfinishedTrim) {
  auto saved = Records(5, "saved", 40);
  Boot({{"dcon.bin", saved}, {"dcon.tmp", Records(2, "half", 40)}});
  std::vector<uint8_t> now;
  ASSERT_TRUE(GetFile("dcon.bin", &now));
  EXPECT_EQ(now, saved);
  std::vector<uint8_t> tmp;
  EXPECT_FALSE(GetFile("dcon.tmp", &tmp));
}

}  // namespace
}  // namespace log_test
