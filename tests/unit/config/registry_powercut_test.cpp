// Power loss during a registry write-back: the power is cut after every sector the write-back writes
// in turn. After a restart the next RegistryOpen finds either the old or the new settings, never a
// mix and never the defaults of a lost file, and the file on disk is the old or the new one.
#include <string.h>

#include <sstream>

#include "loader/config/config.h"
#include "loader/platform/sim/sim_disk.h"
#include "tests/unit/config/config_fixture.h"

namespace config_test {
namespace {

const char kOld[] = "; loader settings\r\n[fwldr]\r\nShell=old.lmd\r\nSerialConsole=FALSE\r\n\r\n[tz]\r\nZone=3\r\n";

std::string Formatted() {
  std::string text(RegistryFormatText(nullptr, 0) + 1, 0);
  text.resize(RegistryFormatText(&text[0], static_cast<uint32_t>(text.size())));
  return text;
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names) {
    if (n == name) return true;
  }
  return false;
}

// What fsck may report after a cut: clusters that no entry names any more, and FAT copies caught
// between their two writes.
bool Harmless(const std::string& raw) {
  size_t first = raw.find_first_not_of(' ');
  std::string line = first == std::string::npos ? raw : raw.substr(first);
  auto starts = [&](const char* p) { return line.rfind(p, 0) == 0; };
  if (line.empty() || starts("fsck.fat ") || line.find(" files, ") != std::string::npos) return true;
  if (line == "Leaving filesystem unchanged.") return true;
  if (starts("Reclaimed ") && line.find(" unused cluster") != std::string::npos) return true;
  if (line == "FATs differ but appear to be intact." || line == "Using first FAT.") return true;
  if (starts("Free cluster summary wrong") || line == "Auto-correcting.") return true;
  return false;
}

// The change: a few keys, new and replaced, several clusters of text.
void Change() {
  ASSERT_EQ(RegistryOpen("fwldr.cfg"), 1);
  ASSERT_EQ(RegistrySetString("fwldr", "Shell", "new.lmd"), 1);
  std::string big(1000, 'n');
  for (const char* key : {"Big1", "Big2", "Big3", "Big4", "Big5"}) {
    ASSERT_EQ(RegistrySetString("fwldr", key, big.c_str()), 1);
  }
  ASSERT_EQ(RegistrySetLong("tz", "Zone", 5), 1);
}

struct Scenario {
  const char* label;
  std::vector<std::pair<std::string, std::string>> files;
  bool old_exists;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.label; }

class RegistryPowerCut : public ConfigTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(RegistryPowerCut, OldOrNewAfterACutAtEverySector) {
  const Scenario& s = GetParam();
  std::string old_form;
  if (s.old_exists) {
    RegistryLoadText("fwldr.cfg", kOld, sizeof(kOld) - 1);
    old_form = Formatted();
  }
  // A run without a cut: how many sectors the write-back writes, and what it writes.
  MakeDisk(s.files);
  Change();
  const std::string new_form = Formatted();
  SimDiskResetCounters();
  ASSERT_EQ(RegistryClose(), 1);
  uint64_t total = SimDiskSectorsWritten(0x80);
  ASSERT_GT(total, 4u);
  std::string content;
  ASSERT_TRUE(ReadFile("FWLDR.CFG", &content));
  ASSERT_EQ(content, new_form);

  uint32_t saw_old = 0, saw_new = 0, only_temporary = 0;
  for (uint32_t cut = 0; cut <= total; ++cut) {
    SCOPED_TRACE(testing::Message() << "cut after " << cut << " of " << total << " sectors");
    RegistryLoadText("", nullptr, 0);
    MakeDisk(s.files);
    Change();
    SimDiskPowerCut(0x80, cut);
    RegistryClose();
    // Power off: what the loader held in memory is gone.
    RegistryLoadText("", nullptr, 0);
    SimDiskClearFaults(0x80);
    Remount();
    std::vector<std::string> files = Files();
    if (!Has(files, "FWLDR.CFG") && Has(files, "REGISTRY.TMP")) ++only_temporary;

    ASSERT_EQ(RegistryOpen("fwldr.cfg"), 1);
    std::string now = Formatted();
    bool present = ReadFile("FWLDR.CFG", &content);
    if (now == new_form) {
      ++saw_new;
      EXPECT_TRUE(present);
      EXPECT_EQ(content, new_form);
    } else {
      ++saw_old;
      EXPECT_EQ(now, old_form);
      EXPECT_EQ(present, s.old_exists);
      if (s.old_exists) {
        EXPECT_EQ(content, kOld);
      }
    }
    std::string report;
    Fsck(&report);
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(Harmless(line)) << line << "\n" << report;
    if (HasFailure()) return;
  }
  // The sweep went through both outcomes, and never through a moment without the file.
  EXPECT_GT(saw_old, 0u);
  EXPECT_GT(saw_new, 0u);
  EXPECT_EQ(only_temporary, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Disks, RegistryPowerCut,
    ::testing::Values(Scenario{"existing_file", {{"FWLDR.CFG", kOld}}, true},
                      Scenario{"new_file", {}, false},
                      Scenario{"stale_temporary_file",
                               {{"FWLDR.CFG", kOld}, {"REGISTRY.TMP", std::string(7000, 's') + "\r\nStale=1\r\n"}},
                               true}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace config_test
