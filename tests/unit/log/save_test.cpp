// Saving to dcon.bin (checked with mtools), trimming, wiping, two boots over one disk, and the
// host tool that prints a dcon.bin.
#include <string.h>

#include "loader/log/log.h"
#include "loader/platform/sim/simtest.h"
#include "loader/storage/storage.h"
#include "tests/unit/log/log_fixture.h"

namespace log_test {
namespace {

const char kBooted[] = "Booted core loader v2.00.12 (May 20 2009)";

std::vector<uint8_t> Concat(const std::vector<std::vector<uint8_t>>& parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// count records of exactly 100 bytes ("old" entries of an earlier run), numbered from first.
std::vector<uint8_t> OldRecords(uint32_t count, uint32_t first = 0) {
  std::vector<uint8_t> all;
  for (uint32_t i = 0; i < count; ++i) {
    char text[80];
    snprintf(text, sizeof(text), "old %06u ", first + i);
    std::string t = std::string(text) + std::string(100 - 24 - 4 - strlen(text), 'o');
    auto r = Record("2009-05-19 08:00:00", "Core", t);
    all.insert(all.end(), r.begin(), r.end());
  }
  return all;
}

class SaveTest : public LogTest {
 protected:
  uint32_t system_ = 0;
  void Start(const std::vector<std::pair<std::string, std::vector<uint8_t>>>& files = {}, uint32_t megabytes = 16) {
    Boot(files, megabytes);
    system_ = DCon_RegisterSysName("System");
  }
  std::vector<uint8_t> Dcon() {
    std::vector<uint8_t> d;
    EXPECT_TRUE(GetFile("dcon.bin", &d));
    return d;
  }
  bool HasFile(const std::string& name) {
    for (const auto& f : Files()) {
      if (strcasecmp(f.c_str(), name.c_str()) == 0) return true;
    }
    return false;
  }
  // Leaves `left` bytes free on the volume with a filler file.
  void FillDisk(uint32_t left) {
    uint32_t free = FAT_GetFreeSectors(kDrive) * 512;
    ASSERT_GT(free, left);
    PutFile("filler.bin", std::vector<uint8_t>(free - left, 0xF1));
    ASSERT_EQ(FAT_GetFreeSectors(kDrive) * 512, left);
  }
};

TEST_F(SaveTest, UnimportantEntriesWaitForAForcedFlush) {
  Start();
  ASSERT_NE(DCon_Log(system_, 1, 0, kBooted), nullptr);
  ASSERT_NE(DCon_Log(system_, 0, 0, "quiet"), nullptr);
  DCon_Flush(0);
  EXPECT_FALSE(HasFile("dcon.bin"));
  EXPECT_EQ(ReadAll().size(), 2u);
  DCon_Flush(1);
  EXPECT_EQ(Dcon(), Concat({Record(kBootTimeText, "System", kBooted), Record(kBootTimeText, "System", "quiet")}));
  // Saved entries have left memory; a reader now finds them in the file, as importance 2.
  std::vector<ReadLine> lines = ReadAll();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, Line(kBootTimeText, "System", kBooted));
  EXPECT_EQ(lines[0].importance, 2u);
  EXPECT_EQ(lines[1].importance, 2u);
  std::string report;
  EXPECT_EQ(Fsck(&report), 0) << report;
}

TEST_F(SaveTest, AnImportantEntryTakesTheOthersAlongAndFlushesAppend) {
  Start();
  uint32_t core = DCon_RegisterSysName("Firewall");
  ASSERT_NE(DCon_Log(system_, 1, 0, "first"), nullptr);
  ASSERT_NE(DCon_Log(core, 1, 0, ""), nullptr);  // an empty text is a 24-byte record plus its name
  ASSERT_NE(DCon_Log(core, 2, 0, "important"), nullptr);
  DCon_Flush(0);
  auto first = Concat({Record(kBootTimeText, "System", "first"), Record(kBootTimeText, "Firewall", ""),
                       Record(kBootTimeText, "Firewall", "important")});
  EXPECT_EQ(Dcon(), first);
  EXPECT_EQ(Record(kBootTimeText, "Firewall", "").size(), 24u + 8);
  DCon_Flush(0);  // nothing left in memory
  EXPECT_EQ(Dcon(), first);
  ASSERT_NE(DCon_Log(system_, 3, 0, "crash report"), nullptr);
  DCon_Flush(0);
  EXPECT_EQ(Dcon(), Concat({first, Record(kBootTimeText, "System", "crash report")}));
}

TEST_F(SaveTest, LostEntriesAreReportedFirstInTheNextSave) {
  Start();
  std::string text(1000, 'L');
  for (int i = 0; i < 120; ++i) ASSERT_NE(DCon_Log(system_, 2, 0, text.c_str()), nullptr);
  std::vector<ReadLine> before = ReadAll();
  size_t kept = before.size() - 1;
  size_t lost = 120 - kept;
  ASSERT_GT(lost, 0u);
  std::string lost_text = "dcon messages (" + std::to_string(lost) + ") were lost due to buffer exhaustion\r\n";
  EXPECT_EQ(before.back().text, Line(kBootTimeText, "", lost_text));
  EXPECT_EQ(before.back().importance, 0u);
  DCon_Flush(0);
  std::vector<std::vector<uint8_t>> expected = {Record(kBootTimeText, "", lost_text)};
  for (size_t i = 0; i < kept; ++i) expected.push_back(Record(kBootTimeText, "System", text));
  EXPECT_EQ(Dcon(), Concat(expected));
  // The count starts again: no lost line after the save.
  ASSERT_NE(DCon_Log(system_, 2, 0, "after"), nullptr);
  std::vector<std::string> after = ReadTexts();
  ASSERT_EQ(after.size(), kept + 2);
  EXPECT_EQ(after.back(), Line(kBootTimeText, "System", "after"));
}

TEST_F(SaveTest, PlentyOfSpaceTrimsTheFrontToTwoHundredFiftySixKiB) {
  auto old = OldRecords(3072);  // 300 KiB
  ASSERT_EQ(old.size(), 300u * 1024);
  Start({{"dcon.bin", old}});
  ASSERT_GE(FAT_GetFreeSectors(kDrive) * 512ull, 2u << 20);
  std::vector<std::vector<uint8_t>> fresh;
  for (int i = 0; i < 5; ++i) {
    std::string t = "new entry " + std::to_string(i);
    ASSERT_NE(DCon_Log(system_, 2, 0, t.c_str()), nullptr);
    fresh.push_back(Record(kBootTimeText, "System", t));
  }
  uint64_t need = 0;
  for (const auto& r : fresh) need += r.size() + 1;
  uint64_t drop = old.size() + need - 0x40000;
  size_t whole = (drop + 99) / 100;  // whole 100-byte records
  DCon_Flush(0);
  auto result = Dcon();
  EXPECT_EQ(result, Concat({std::vector<uint8_t>(old.begin() + whole * 100, old.end()), Concat(fresh)}));
  EXPECT_LE(result.size() + 5, 0x40000u);  // the sizes counted one byte more a record
  EXPECT_FALSE(HasFile("dcon.tmp"));
  std::string report;
  EXPECT_EQ(Fsck(&report), 0) << report;
}

TEST_F(SaveTest, LittleSpaceDropsAsMuchAsTheNewEntriesNeed) {
  auto old = OldRecords(40);
  Start({{"dcon.bin", old}});
  FillDisk(600 * 1024);
  std::vector<std::vector<uint8_t>> fresh;
  for (int i = 0; i < 3; ++i) {
    std::string t = std::string(90, 'n') + std::to_string(i);
    ASSERT_NE(DCon_Log(system_, 2, 0, t.c_str()), nullptr);
    fresh.push_back(Record(kBootTimeText, "System", t));
  }
  uint64_t need = 0;
  for (const auto& r : fresh) need += r.size() + 1;
  size_t whole = (need + 99) / 100;
  DCon_Flush(0);
  EXPECT_EQ(Dcon(), Concat({std::vector<uint8_t>(old.begin() + whole * 100, old.end()), Concat(fresh)}));
}

// Too little room for the trimmed copy beside dcon.bin: the copy is given up, the entries appended.
TEST_F(SaveTest, NoRoomForTheTrimmedCopyAppendsInstead) {
  const struct {
    uint32_t megabytes, free_kib;
  } disks[] = {{16, 200}, {8, 290}, {8, 8}};
  for (const auto& d : disks) {
    auto old = OldRecords(3000);
    Start({{"dcon.bin", old}}, d.megabytes);
    FillDisk(d.free_kib * 1024);
    ASSERT_NE(DCon_Log(system_, 2, 0, "appended"), nullptr);
    DCon_Flush(0);
    EXPECT_EQ(Dcon(), Concat({old, Record(kBootTimeText, "System", "appended")})) << d.megabytes;
    EXPECT_FALSE(HasFile("dcon.tmp"));
    std::string report;
    EXPECT_EQ(Fsck(&report), 0) << report;
  }
}

TEST_F(SaveTest, NoRoomKeepsTheEntriesForALaterFlush) {
  Start();
  FillDisk(0);
  ASSERT_NE(DCon_Log(system_, 3, 0, "waiting"), nullptr);
  DCon_Flush(1);
  EXPECT_FALSE(HasFile("dcon.bin"));
  EXPECT_FALSE(HasFile("dcon.tmp"));
  EXPECT_EQ(ReadTexts(), (std::vector<std::string>{Line(kBootTimeText, "System", "waiting")}));
  ASSERT_EQ(Shell("mdel -i " + Target() + " ::filler.bin"), 0);
  Remount();
  DCon_Flush(0);
  EXPECT_EQ(Dcon(), Record(kBootTimeText, "System", "waiting"));
}

TEST_F(SaveTest, WipeAllRemovesBothFilesAndTheLostCount) {
  Start({{"dcon.bin", OldRecords(3)}});
  std::string text(2000, 'w');
  for (int i = 0; i < 60; ++i) ASSERT_NE(DCon_Log(system_, 2, 0, text.c_str()), nullptr);
  PutFile("dcon.tmp", OldRecords(1));
  DCon_WipeAll();
  EXPECT_FALSE(HasFile("dcon.bin"));
  EXPECT_FALSE(HasFile("dcon.tmp"));
  EXPECT_TRUE(ReadAll().empty());
  ASSERT_NE(DCon_Log(system_, 2, 0, "fresh"), nullptr);
  EXPECT_EQ(ReadTexts(), (std::vector<std::string>{Line(kBootTimeText, "System", "fresh")}));
  DCon_Flush(0);
  EXPECT_EQ(Dcon(), Record(kBootTimeText, "System", "fresh"));
}

// Two boots over one disk: each logs its boot line; the first run's line is saved by a forced
// flush, the second's with a crash report. Readers and the host tool show them in order.
TEST_F(SaveTest, TwoBootsKeepBothBootEntriesInOrder) {
  Start();
  ASSERT_NE(DCon_Log(system_, 1, 0, kBooted), nullptr);
  DCon_Flush(1);
  SimSetRtc({2009, 5, 20, 12, 5, 0, 4});
  Restart();
  system_ = DCon_RegisterSysName("System");
  ASSERT_EQ(system_, 1u);
  ASSERT_NE(DCon_Log(system_, 1, 0, kBooted), nullptr);
  const std::string first = Line(kBootTimeText, "System", kBooted);
  const std::string second = Line("2009-05-20 12:05:00", "System", kBooted);
  std::vector<ReadLine> lines = ReadAll();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, first);
  EXPECT_EQ(lines[0].importance, 2u);  // from dcon.bin
  EXPECT_EQ(lines[1].text, second);
  EXPECT_EQ(lines[1].importance, 1u);  // still in memory
  ASSERT_NE(DCon_Log(system_, 3, 0, "Reason: Watchdog reboot"), nullptr);
  DCon_Flush(0);
  const std::string crash = Line("2009-05-20 12:05:00", "System", "Reason: Watchdog reboot");
  EXPECT_EQ(ReadTexts(), (std::vector<std::string>{first, second, crash}));
  int status;
  EXPECT_EQ(ToolLines(&status), (std::vector<std::string>{first, second, crash}));
  EXPECT_EQ(status, 0);
}

TEST_F(SaveTest, ToolPrintsWhatTheReadersPrint) {
  Start();
  uint32_t names[] = {system_, DCon_RegisterSysName("Firewall"), DCon_RegisterSysName("FifteenLetters!"), 0};
  for (int i = 0; i < 40; ++i) {
    std::string t = "entry " + std::to_string(i) + (i % 5 ? "" : " with\ttab and %s");
    ASSERT_NE(DCon_Log(names[i % 4], 2, 0, t.c_str()), nullptr);
  }
  DCon_Flush(0);
  std::vector<std::string> read = ReadTexts();
  ASSERT_EQ(read.size(), 40u);
  int status;
  EXPECT_EQ(ToolLines(&status), read);
  EXPECT_EQ(status, 0);
  // The same from standard input.
  std::string out;
  ASSERT_EQ(Shell("mtype -i " + Target() + " ::dcon.bin | /usr/bin/python3 " +
                      Quote(SourceRoot() + "/tools/dcon-print") + " -",
                  &out),
            0);
  std::string joined;
  for (const auto& l : read) joined += l + "\n";
  EXPECT_EQ(out, joined);
}

class ReaderTest : public SaveTest {
 protected:
  void SetUp() override {
    SaveTest::SetUp();
    Start({{"dcon.bin", Concat({Record("2009-05-19 08:00:00", "Core", "file one"),
                                Record("2009-05-19 08:00:01", "Core", "file two")})}});
    DCon_Log(system_, 3, 0, "memory one");
    DCon_Log(system_, 1, 0, "memory two");
  }
  const std::vector<std::string> kAll = {
      Line("2009-05-19 08:00:00", "Core", "file one"), Line("2009-05-19 08:00:01", "Core", "file two"),
      Line(kBootTimeText, "System", "memory one"), Line(kBootTimeText, "System", "memory two")};
};

TEST_F(ReaderTest, FileRecordsFirstThenMemory) {
  std::vector<ReadLine> lines = ReadAll();
  ASSERT_EQ(lines.size(), 4u);
  uint32_t importance[] = {2, 2, 3, 1};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i].text, kAll[i]);
    EXPECT_EQ(lines[i].size, kAll[i].size());
    EXPECT_EQ(lines[i].importance, importance[i]);
  }
}

TEST_F(ReaderTest, EachEntryIsFetchedOnce) {
  uint32_t key = DCon_Open();
  char b[256];
  EXPECT_EQ(DCon_GetEntry(key, b, sizeof(b)), 1);
  EXPECT_EQ(DCon_GetEntry(key, b, sizeof(b)), 0);
  ASSERT_EQ(DCon_NextEntry(key), 1);
  EXPECT_EQ(DCon_GetEntry(key, b, sizeof(b)), 1);
  EXPECT_EQ(b, kAll[1]);
  DCon_Close(key);
}

TEST_F(ReaderTest, EntriesLookedAtOnlyBySizeAreSkipped) {
  uint32_t key = DCon_Open();
  char b[256];
  EXPECT_EQ(DCon_GetEntrySize(key), kAll[0].size());
  ASSERT_EQ(DCon_NextEntry(key), 1);  // body of the first record left unread
  EXPECT_EQ(DCon_GetEntrySize(key), kAll[1].size());
  ASSERT_EQ(DCon_NextEntry(key), 1);
  EXPECT_EQ(DCon_GetEntrySize(key), kAll[2].size());
  ASSERT_EQ(DCon_NextEntry(key), 1);
  ASSERT_EQ(DCon_GetEntry(key, b, sizeof(b)), 1);
  EXPECT_EQ(b, kAll[3]);
  EXPECT_EQ(DCon_NextEntry(key), 0);
  DCon_Close(key);
}

TEST_F(ReaderTest, SmallBuffersGetTheStartOfTheLine) {
  for (uint32_t size : {1u, 10u, 20u, 21u, 30u, 40u, 45u}) {
    std::vector<ReadLine> lines = ReadAll(size);
    ASSERT_EQ(lines.size(), 4u) << size;
    for (size_t i = 0; i < 4; ++i) {
      // The file part fills what it fully fits; the memory part cuts anywhere.
      std::string full = kAll[i].substr(0, size - 1);
      if (i < 2) EXPECT_EQ(full.rfind(lines[i].text, 0), 0u) << size << " " << i;
      else EXPECT_EQ(lines[i].text, full) << size << " " << i;
    }
  }
}

TEST_F(ReaderTest, UnknownKeysAndTheFifthReader) {
  char b[64];
  EXPECT_EQ(DCon_GetEntry(0, b, sizeof(b)), 0);
  EXPECT_EQ(DCon_GetEntry(12345, b, sizeof(b)), 0);
  EXPECT_EQ(DCon_GetEntrySize(12345), 0u);
  EXPECT_EQ(DCon_GetEntryImportance(12345), 0u);
  EXPECT_EQ(DCon_NextEntry(12345), 0);
  DCon_Close(12345);
  uint32_t keys[4];
  for (uint32_t& k : keys) ASSERT_NE(k = DCon_Open(), 0u);
  EXPECT_EQ(DCon_Open(), 0u);
  EXPECT_NE(keys[0], keys[1]);
  DCon_Close(keys[2]);
  EXPECT_EQ(DCon_GetEntrySize(keys[2]), 0u);  // a closed key names no reader
  uint32_t again = DCon_Open();
  EXPECT_NE(again, 0u);
  EXPECT_NE(again, keys[2]);
  for (uint32_t k : {keys[0], keys[1], keys[3], again}) DCon_Close(k);
}

TEST_F(ReaderTest, ReadersOpenDuringAFlushEndCleanly) {
  uint32_t in_file = DCon_Open();
  uint32_t in_memory = DCon_Open();
  char b[256];
  ASSERT_EQ(DCon_GetEntry(in_file, b, sizeof(b)), 1);
  for (int i = 0; i < 2; ++i) {
    DCon_GetEntrySize(in_memory);
    ASSERT_EQ(DCon_NextEntry(in_memory), 1);
  }
  ASSERT_EQ(DCon_GetEntry(in_memory, b, sizeof(b)), 1);
  EXPECT_EQ(b, kAll[2]);
  DCon_Flush(0);  // the memory entries leave the ring
  EXPECT_EQ(DCon_NextEntry(in_memory), 0);
  // The file reader goes on reading the file as it was opened.
  ASSERT_EQ(DCon_NextEntry(in_file), 1);
  ASSERT_EQ(DCon_GetEntry(in_file, b, sizeof(b)), 1);
  EXPECT_EQ(b, kAll[1]);
  DCon_Close(in_file);
  DCon_Close(in_memory);
  EXPECT_EQ(ReadTexts(), kAll);
}

TEST_F(ReaderTest, AReaderWhoseEntryIsDroppedGoesOnWithTheOldestHeld) {
  uint32_t key = DCon_Open();
  char b[256];
  for (int i = 0; i < 2; ++i) {
    DCon_GetEntrySize(key);
    ASSERT_EQ(DCon_NextEntry(key), 1);
  }
  ASSERT_EQ(DCon_GetEntry(key, b, sizeof(b)), 1);
  EXPECT_EQ(b, kAll[2]);
  std::string big(30000, 'b');
  for (int i = 0; i < 4; ++i) ASSERT_NE(DCon_Log(system_, 1, 0, big.c_str()), nullptr);
  ASSERT_EQ(DCon_NextEntry(key), 1);
  ASSERT_EQ(DCon_GetEntry(key, b, sizeof(b)), 1);
  EXPECT_EQ(std::string(b), Line(kBootTimeText, "System", big).substr(0, sizeof(b) - 1));
  DCon_Close(key);
}

TEST_F(ReaderTest, EntriesLoggedAfterTheEndAreFoundFromIt) {
  uint32_t key = DCon_Open();
  char b[256];
  while (DCon_NextEntry(key)) DCon_GetEntrySize(key);
  EXPECT_EQ(DCon_NextEntry(key), 0);
  ASSERT_NE(DCon_Log(system_, 1, 0, "late"), nullptr);
  ASSERT_EQ(DCon_NextEntry(key), 1);
  ASSERT_EQ(DCon_GetEntry(key, b, sizeof(b)), 1);
  EXPECT_EQ(b, Line(kBootTimeText, "System", "late"));
  DCon_Close(key);
}

TEST_F(SaveTest, EmptyLogWithoutFileHasNothingToRead) {
  Start();
  uint32_t key = DCon_Open();
  ASSERT_NE(key, 0u);
  char b[64];
  EXPECT_EQ(DCon_GetEntry(key, b, sizeof(b)), 0);
  EXPECT_EQ(DCon_GetEntrySize(key), 0u);
  EXPECT_EQ(DCon_GetEntryImportance(key), 2u);
  EXPECT_EQ(DCon_NextEntry(key), 0);
  DCon_Close(key);
}

}  // namespace
}  // namespace log_test
