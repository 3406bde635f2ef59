// The registry over files: reading what mtools put on the disk, writing back whole, failed writes,
// what earlier write-backs left behind, and files that cannot be read whole.
#include <string.h>

#include "loader/base/errors.h"
#include "loader/base/handles.h"
#include "loader/config/config.h"
#include <fstream>
#include <iterator>

#include "loader/platform/sim/sim_disk.h"
#include "loader/storage/storage.h"
#include "tests/unit/config/config_fixture.h"

namespace config_test {
namespace {

std::string Get(const char* section, const char* key) {
  char buffer[2048];
  if (!RegistryGetString(buffer, sizeof(buffer), section, key, nullptr)) return "<missing>";
  return buffer;
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
  for (const std::string& n : names) {
    if (n == name) return true;
  }
  return false;
}

const char kOld[] = "; settings of the loader\r\n[fwldr]\r\nShell=old.lmd\r\nSerialConsole=FALSE\r\n\r\n[tz]\r\nZone=3\r\n";

std::vector<uint8_t> ReadHostBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

using RegistryFile = ConfigTest;

TEST_F(RegistryFile, MissingFileGivesAnEmptyRegistry) {
  MakeDisk();
  ASSERT_EQ(RegistryOpen("fwldr.cfg"), 1);
  char buffer[32];
  EXPECT_EQ(RegistryGetString(buffer, sizeof(buffer), "fwldr", "Shell", "tolvanri.lmd"), 1);
  EXPECT_STREQ(buffer, "tolvanri.lmd");
  EXPECT_EQ(RegistryGetString(buffer, sizeof(buffer), "fwldr", "Shell", nullptr), 0);
  EXPECT_EQ(RegistryClose(), 1);
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(RegistryOpen(nullptr), 0);
}

TEST_F(RegistryFile, ReadsWhatMtoolsWrote) {
  MakeDisk({{"FWLDR.CFG", kOld}});
  ASSERT_EQ(RegistryOpen("FwLdr.Cfg"), 1);
  EXPECT_EQ(Get("fwldr", "shell"), "old.lmd");
  EXPECT_EQ(Get("FWLDR", "SerialConsole"), "FALSE");
  EXPECT_EQ(RegistryGetLong("tz", "zone", 0), 3);
  EXPECT_EQ(SystemHandles().count, 0u);  // the file is closed again
}

TEST_F(RegistryFile, WriteBackReplacesTheFileWhole) {
  MakeDisk({{"FWLDR.CFG", kOld}});
  ASSERT_EQ(RegistryOpen("fwldr.cfg"), 1);
  ASSERT_EQ(RegistrySetString("fwldr", "Shell", "new.lmd"), 1);
  ASSERT_EQ(RegistrySetLong("tz", "Dst", 1), 1);
  ASSERT_EQ(RegistryClose(), 1);
  std::string content;
  ASSERT_TRUE(ReadFile("FWLDR.CFG", &content));
  EXPECT_EQ(content, "[fwldr]\r\nShell=new.lmd\r\nSerialConsole=FALSE\r\n\r\n[tz]\r\nZone=3\r\nDst=1\r\n");
  EXPECT_EQ(Files(), std::vector<std::string>{"FWLDR.CFG"});
  std::string report;
  EXPECT_EQ(Fsck(&report), 0) << report;
  // Closed means discarded: nothing is loaded any more.
  EXPECT_EQ(Get("fwldr", "Shell"), "<missing>");
  EXPECT_EQ(SystemHandles().count, 0u);
}

TEST_F(RegistryFile, WriteBackCreatesAMissingFile) {
  MakeDisk();
  ASSERT_EQ(RegistryOpen("fwldr.cfg"), 1);
  ASSERT_EQ(RegistrySetString("fwldr", "FirewallType", "HWT12"), 1);
  ASSERT_EQ(RegistrySetString("", "top", "level"), 1);
  ASSERT_EQ(RegistryClose(), 1);
  std::string content;
  ASSERT_TRUE(ReadFile("FWLDR.CFG", &content));
  EXPECT_EQ(content, "[fwldr]\r\nFirewallType=HWT12\r\n\r\n[]\r\ntop=level\r\n");
  EXPECT_EQ(Files(), std::vector<std::string>{"FWLDR.CFG"});
  std::string report;
  EXPECT_EQ(Fsck(&report), 0) << report;
}

TEST_F(RegistryFile, AnUnchangedRegistryWritesNothing) {
  MakeDisk({{"FWLDR.CFG", kOld}});
  ASSERT_EQ(RegistryOpen("fwldr.cfg"), 1);
  ASSERT_EQ(RegistrySetString("fwldr", "Shell", "old.lmd"), 1);  // the value it has
  SimDiskResetCounters();
  EXPECT_EQ(RegistryClose(), 1);
  EXPECT_EQ(SimDiskSectorsWritten(0x80), 0u);
  std::string content;
  ASSERT_TRUE(ReadFile("FWLDR.CFG", &content));
  EXPECT_EQ(content, kOld);  // the comment stays: the file was not rewritten
}

TEST_F(RegistryFile, ALeftOverTemporaryFileLeavesNoTrace) {
  MakeDisk({{"FWLDR.CFG", kOld}, {"REGISTRY.TMP", std::string(9000, 'J') + "\r\nJunk=1\r\n"}});
  ASSERT_EQ(RegistryOpen("fwldr.cfg"), 1);
  EXPECT_EQ(Get("fwldr", "Shell"), "old.lmd");  // the file exists: the temporary file is not read
  ASSERT_EQ(RegistrySetString("fwldr", "Shell", "new.lmd"), 1);
  ASSERT_EQ(RegistryClose(), 1);
  std::string content;
  ASSERT_TRUE(ReadFile("FWLDR.CFG", &content));
  EXPECT_EQ(content, "[fwldr]\r\nShell=new.lmd\r\nSerialConsole=FALSE\r\n\r\n[tz]\r\nZone=3\r\n");
  EXPECT_EQ(Files(), std::vector<std::string>{"FWLDR.CFG"});
}

// Nothing in a registry.tmp says whose it was: a lone one, or one left beside its file that is
// later removed, never becomes the settings of the file opened.
TEST_F(RegistryFile, ALeftOverTemporaryFileIsNeverTakenForTheFile) {
  const std::string other = "[other]\r\nOwner=other.cfg\r\n";
  MakeDisk({{"REGISTRY.TMP", other}});
  ASSERT_EQ(RegistryOpen("fwldr.cfg"), 1);
  EXPECT_EQ(Get("other", "Owner"), "<missing>");
  EXPECT_EQ(Files(), std::vector<std::string>{"REGISTRY.TMP"});

  MakeDisk({{"FWLDR.CFG", kOld}, {"REGISTRY.TMP", "[fwldr]\r\nShell=tmp.lmd\r\n"}});
  ASSERT_EQ(RegistryOpen("fwldr.cfg"), 1);
  EXPECT_EQ(Get("fwldr", "Shell"), "old.lmd");
  RemoveFile("FWLDR.CFG");
  ASSERT_EQ(RegistryOpen("fwldr.cfg"), 1);
  EXPECT_EQ(Get("fwldr", "Shell"), "<missing>");
  EXPECT_EQ(Files(), std::vector<std::string>{"REGISTRY.TMP"});
}

// A file whose chain loops or claims more clusters than the disk has is not the settings: the open
// fails with the chain error and nothing is written back over it.
TEST_F(RegistryFile, AnUnreadableFileIsNeverWrittenBack) {
  struct Case {
    const char* label;
    bool loop;
    uint32_t size;
  } cases[] = {{"chain loops on its first cluster", true, 1024 * 1024}, {"4 GiB", false, 0xFFFFFFF0u}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MakeDisk({{"FWLDR.CFG", kOld}});
    FatDirEntry e;
    uint32_t index;
    ASSERT_TRUE(FindDirEntry(0x80, "FWLDR.CFG", &e, &index));
    ASSERT_TRUE(FatCacheLoad(0x80, false));
    if (c.loop) FatSet(VolumeOf(0x80), e.first_cluster, e.first_cluster);
    ASSERT_TRUE(FatCacheFlush(0x80, false));
    e.size = c.size;
    int32_t at = static_cast<int32_t>(index);
    ASSERT_TRUE(WriteDirEntry(0x80, &e, &at));
    Remount();
    std::vector<uint8_t> before = ReadHostBytes(Image());
    SetLastError(0);
    EXPECT_EQ(RegistryOpen("fwldr.cfg"), 0);
    EXPECT_EQ(GetLastError(), ERR_FAT_DAMAGED);
    ASSERT_EQ(RegistrySetString("fwldr", "Shell", "new.lmd"), 1);
    SetLastError(0);
    EXPECT_EQ(RegistryClose(), 0);
    EXPECT_EQ(GetLastError(), ERR_FAT_DAMAGED);
    EXPECT_TRUE(ReadHostBytes(Image()) == before) << "the disk changed";
  }
}

TEST_F(RegistryFile, TemporaryFileIsNotTakenWhenItCannotBeTheFile) {
  struct Case {
    const char* label;
    std::vector<std::pair<std::string, std::string>> files;
    const char* open;
    const char* shell;  // what the registry then holds
  };
  const Case cases[] = {
      {"empty temporary file", {{"REGISTRY.TMP", ""}}, "fwldr.cfg", "<missing>"},
      {"complete temporary file", {{"REGISTRY.TMP", "[fwldr]\r\nShell=tmp.lmd\r\n"}}, "fwldr.cfg", "<missing>"},
      {"the file exists", {{"REGISTRY.TMP", "[fwldr]\r\nShell=tmp.lmd\r\n"}, {"FWLDR.CFG", kOld}}, "fwldr.cfg",
       "old.lmd"},
      {"not a file name", {{"REGISTRY.TMP", "[fwldr]\r\nShell=tmp.lmd\r\n"}}, "fw/ldr.cfg", "<missing>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MakeDisk(c.files);
    std::vector<std::string> before = Files();
    ASSERT_EQ(RegistryOpen(c.open), 1);
    EXPECT_EQ(Get("fwldr", "Shell"), c.shell);
    EXPECT_EQ(Files(), before);
  }
}

TEST_F(RegistryFile, TwelveCharacterNamesAreKept) {
  MakeDisk({{"SETTINGS.CFG", "[a]\r\nb=1\r\n"}});
  ASSERT_EQ(RegistryOpen("settings.cfg"), 1);
  EXPECT_EQ(Get("a", "b"), "1");
  ASSERT_EQ(RegistrySetString("a", "b", "2"), 1);
  ASSERT_EQ(RegistryClose(), 1);
  std::string content;
  ASSERT_TRUE(ReadFile("SETTINGS.CFG", &content));
  EXPECT_EQ(content, "[a]\r\nb=2\r\n");
  EXPECT_EQ(Files(), std::vector<std::string>{"SETTINGS.CFG"});
}

TEST_F(RegistryFile, TheTemporaryNameItselfIsWrittenInPlace) {
  MakeDisk({{"REGISTRY.TMP", "[a]\r\nb=1\r\n"}});
  ASSERT_EQ(RegistryOpen("registry.tmp"), 1);
  EXPECT_EQ(Get("a", "b"), "1");
  ASSERT_EQ(RegistrySetString("a", "c", "3"), 1);
  ASSERT_EQ(RegistryClose(), 1);
  std::string content;
  ASSERT_TRUE(ReadFile("REGISTRY.TMP", &content));
  EXPECT_EQ(content, "[a]\r\nb=1\r\nc=3\r\n");
  EXPECT_EQ(Files(), std::vector<std::string>{"REGISTRY.TMP"});
}

TEST_F(RegistryFile, AnInvalidNameIsNeverWritten) {
  MakeDisk();
  ASSERT_EQ(RegistryOpen("bad/name"), 1);
  ASSERT_EQ(RegistrySetString("a", "b", "1"), 1);
  SetLastError(0);
  EXPECT_EQ(RegistryClose(), 0);
  EXPECT_EQ(GetLastError(), ERR_INVALID_FILENAME);
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(Get("a", "b"), "1");  // still loaded
}

TEST_F(RegistryFile, AWriteProtectedDiskKeepsTheChangesForALaterTry) {
  MakeDisk({{"FWLDR.CFG", kOld}});
  ASSERT_EQ(RegistryOpen("fwldr.cfg"), 1);
  ASSERT_EQ(RegistrySetString("fwldr", "Shell", "new.lmd"), 1);
  SimDiskSetWriteProtect(0x80, true);
  EXPECT_EQ(RegistryClose(), 0);
  EXPECT_EQ(Get("fwldr", "Shell"), "new.lmd");
  SimDiskSetWriteProtect(0x80, false);
  Remount();
  std::string content;
  ASSERT_TRUE(ReadFile("FWLDR.CFG", &content));
  EXPECT_EQ(content, kOld);
  EXPECT_EQ(RegistryClose(), 1);
  ASSERT_TRUE(ReadFile("FWLDR.CFG", &content));
  EXPECT_EQ(content, "[fwldr]\r\nShell=new.lmd\r\nSerialConsole=FALSE\r\n\r\n[tz]\r\nZone=3\r\n");
  EXPECT_EQ(Files(), std::vector<std::string>{"FWLDR.CFG"});
}

// Each disk write of the write-back fails once, in turn: the close either succeeds with the new file
// or fails with the old file in place, the changes still loaded and a second close succeeding.
TEST_F(RegistryFile, AFailingWriteAtAnyPointLosesNothing) {
  // Several clusters of new data.
  std::string big = std::string(1000, 'v');
  const std::string expected = "[fwldr]\r\nShell=new.lmd\r\nSerialConsole=FALSE\r\nBig=" + big + "\r\n" +
                               "Big2=" + big + "\r\nBig3=" + big + "\r\nBig4=" + big + "\r\n\r\n[tz]\r\nZone=3\r\n";
  uint32_t writes = 0, refused = 0;
  for (uint32_t nth = 0;; ++nth) {
    SCOPED_TRACE(testing::Message() << "write call " << nth << " fails");
    RegistryLoadText("", nullptr, 0);
    MakeDisk({{"FWLDR.CFG", kOld}});
    ASSERT_EQ(RegistryOpen("fwldr.cfg"), 1);
    ASSERT_EQ(RegistrySetString("fwldr", "Shell", "new.lmd"), 1);
    for (const char* key : {"Big", "Big2", "Big3", "Big4"}) ASSERT_EQ(RegistrySetString("fwldr", key, big.c_str()), 1);
    SimDiskResetCounters();
    if (nth) SimDiskSetFault(0x80, SimDiskFault{0x03, nth, 3, 0x04});  // the disk layer tries three times
    int result = RegistryClose();
    if (nth == 0) {
      ASSERT_EQ(result, 1);
      writes = SimDiskCalls(0x80, 0x03);
      ASSERT_GT(writes, 2u);
      continue;
    }
    SimDiskClearFaults(0x80);
    std::string content;
    if (result == 0) {
      ++refused;
      Remount();
      ASSERT_TRUE(ReadFile("FWLDR.CFG", &content));
      EXPECT_EQ(content, kOld);
      EXPECT_EQ(Get("fwldr", "Shell"), "new.lmd");
      EXPECT_EQ(RegistryClose(), 1);
    }
    ASSERT_TRUE(ReadFile("FWLDR.CFG", &content));
    EXPECT_EQ(content, expected);
    EXPECT_FALSE(Has(Files(), "REGISTRY.TMP"));
    if (nth == writes || HasFailure()) break;
  }
  EXPECT_GT(refused, writes / 2) << "of " << writes << " failing writes";
}

TEST_F(RegistryFile, AReadErrorIsNotTheEndOfTheSettings) {
  std::string text = "[fwldr]\r\n";
  for (int i = 0; i < 3000; ++i) text += "Key" + std::to_string(i) + "=" + std::to_string(i) + "\r\n";
  MakeDisk({{"FWLDR.CFG", text}});
  SimDiskResetCounters();
  ASSERT_EQ(RegistryOpen("fwldr.cfg"), 1);
  EXPECT_EQ(Get("fwldr", "Key2999"), "2999");
  uint32_t reads = SimDiskCalls(0x80, 0x02);
  ASSERT_GT(reads, 3u);
  Remount();
  SimDiskSetFault(0x80, SimDiskFault{0x02, reads, 0, 0x04});  // the file's last piece cannot be read
  SimDiskResetCounters();
  EXPECT_EQ(RegistryOpen("fwldr.cfg"), 0);
  EXPECT_EQ(Get("fwldr", "Key0"), "0");
  EXPECT_EQ(Get("fwldr", "Key2999"), "<missing>");
  EXPECT_EQ(SystemHandles().count, 0u);
}

TEST_F(RegistryFile, BadFilesGiveDefaultsOrTheRefusal) {
  static const char kZeros[] = "[fwldr]\n\0Shell=b.lmd\nShell=a.lmd\0c\n";
  std::string garbage(200000, 0);
  uint32_t x = 12345;
  for (char& c : garbage) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  std::string distinct;
  for (int i = 0; distinct.size() < 1024 * 1024; ++i) distinct += "K" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  struct Case {
    const char* label;
    std::string content;
    int result;
    const char* shell;
  };
  const Case cases[] = {
      {"binary garbage", garbage, 1, "<missing>"},
      {"10 KB lines", "[fwldr]\n" + std::string(10240, 'x') + "\nShell=a.lmd\n" + std::string(10240, '='), 1, "a.lmd"},
      {"keys without sections", "Shell=a.lmd\nb=2\n", 1, "<missing>"},
      {"missing = and ]", "[fwldr\nShell a.lmd\n[fwldr]\nShell\n", 1, "<missing>"},
      {"zero bytes", std::string(kZeros, sizeof(kZeros) - 1), 1, "a.lmd"},
      {"1 MB of one key", Repeat("[fwldr]\nShell=a.lmd\n", 1024 * 1024 / 20), 1, "a.lmd"},
      {"1 MB of distinct keys", "[fwldr]\nShell=a.lmd\n" + distinct, 0, "a.lmd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    MakeDisk({{"FWLDR.CFG", c.content}});
    EXPECT_EQ(RegistryOpen("fwldr.cfg"), c.result);
    EXPECT_EQ(Get("fwldr", "Shell"), c.shell);
    EXPECT_EQ(SystemHandles().count, 0u);
    RegistryLoadText("", nullptr, 0);
  }
}

}  // namespace
}  // namespace config_test
