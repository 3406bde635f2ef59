// The ring and the system names: what DCon_Log stores, how the oldest entries make way, and the log
// without its ring.
#include <string.h>

#include "loader/base/errors.h"
#include "loader/log/log.h"
#include "loader/memory/memory.h"
#include "loader/time/timezone.h"
#include "tests/unit/log/log_fixture.h"

namespace log_test {
namespace {

class RingTest : public LogTest {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    Boot();
  }
  std::string Boot0(const std::string& text) { return Line(kBootTimeText, "", text); }
};

TEST_F(RingTest, NamesCompareWithoutLetterCase) {
  uint32_t system = DCon_RegisterSysName("System");
  EXPECT_EQ(system, 1u);
  EXPECT_EQ(DCon_RegisterSysName("system"), system);
  EXPECT_EQ(DCon_RegisterSysName("SYSTEM"), system);
  EXPECT_EQ(DCon_RegisterSysName(""), 0u);  // slot 0 holds the empty name
  EXPECT_EQ(DCon_RegisterSysName("Firewall"), 2u);
  EXPECT_EQ(DCon_RegisterSysName(nullptr), 0u);
}

TEST_F(RingTest, SixtyThreeNamesFitThenZero) {
  for (uint32_t i = 1; i <= 63; ++i) EXPECT_EQ(DCon_RegisterSysName(("mod" + std::to_string(i)).c_str()), i);
  EXPECT_EQ(DCon_RegisterSysName("one-too-many"), 0u);
  EXPECT_EQ(DCon_RegisterSysName("MOD7"), 7u);  // existing names are still found
  // Entries of a refused name log under the empty name.
  ASSERT_NE(DCon_Log(0, 1, 0, "refused"), nullptr);
  EXPECT_EQ(ReadTexts(), (std::vector<std::string>{Boot0("refused")}));
}

TEST_F(RingTest, LongNamesAreCutToFifteenAndFoundAgain) {
  uint32_t a = DCon_RegisterSysName("AVeryLongModuleName");
  EXPECT_EQ(DCon_RegisterSysName("AVeryLongModuleName"), a);  // each module start registers again
  EXPECT_EQ(DCon_RegisterSysName("averylongmodule"), a);      // the same 15 characters
  ASSERT_NE(DCon_Log(a, 1, 0, "x"), nullptr);
  EXPECT_EQ(ReadTexts(), (std::vector<std::string>{Line(kBootTimeText, "AVeryLongModule", "x")}));
}

TEST_F(RingTest, TextIsStoredVerbatimWithoutTrailingLineEnds) {
  uint32_t s = DCon_RegisterSysName("System");
  struct {
    const char* in;
    std::string stored;
  } cases[] = {
      {"a\r\n\r\n", "a"},
      {"%d %s %n%%", "%d %s %n%%"},
      {"two\r\nlines\n", "two\r\nlines"},
      {"\r\n", ""},
      {"", ""},
      {"tab\tkept ", "tab\tkept "},
  };
  for (const auto& c : cases) {
    ASSERT_NE(DCon_Log(s, 1, 0, c.in), nullptr) << c.in;
  }
  std::vector<ReadLine> lines = ReadAll();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].text, Line(kBootTimeText, "System", cases[i].stored)) << i;
    EXPECT_EQ(lines[i].size, 37 + cases[i].stored.size()) << i;  // 19 + 1 + 16 + 1 + text
    EXPECT_EQ(lines[i].importance, 1u);
  }
}

TEST_F(RingTest, SizeOfATenCharacterEntryIs47) {
  ASSERT_NE(DCon_Log(DCon_RegisterSysName("System"), 1, 0, "0123456789"), nullptr);
  uint32_t key = DCon_Open();
  EXPECT_EQ(DCon_GetEntrySize(key), 47u);
  char line[64];
  ASSERT_EQ(DCon_GetEntry(key, line, sizeof(line)), 1);
  EXPECT_EQ(strlen(line), 47u);
  DCon_Close(key);
}

TEST_F(RingTest, SystemIndexBeyondTheTableIsStoredAsZero) {
  DCon_RegisterSysName("System");
  ASSERT_NE(DCon_Log(2, 3, 0, "two"), nullptr);  // count is 2: index 2 names nothing
  ASSERT_NE(DCon_Log(0xFFFFFFFFu, 3, 0, "big"), nullptr);
  ASSERT_NE(DCon_Log(1, 3, 0, "one"), nullptr);
  EXPECT_EQ(ReadTexts(), (std::vector<std::string>{Boot0("two"), Boot0("big"), Line(kBootTimeText, "System", "one")}));
}

TEST_F(RingTest, NullTextLogsWhatTheFormatterPrints) {
  ASSERT_NE(DCon_Log(0, 1, 0, nullptr), nullptr);
  EXPECT_EQ(ReadTexts(), (std::vector<std::string>{Boot0("(null)")}));
}

TEST_F(RingTest, LoggingNeverSetsTheLastError) {
  SetLastError(49);
  DCon_Log(0, 2, 0, "x");
  uint32_t key = DCon_Open();
  char b[128];
  DCon_GetEntry(key, b, sizeof(b));
  DCon_NextEntry(key);
  DCon_Close(key);
  DCon_Flush(1);
  DCon_WipeAll();
  EXPECT_EQ(GetLastError(), 49u);
}

// Entries of 200 characters: after more than the ring holds the oldest are gone, the rest are the
// newest in order, and the reader ends with the count of the dropped ones.
TEST_F(RingTest, FullRingDropsTheOldestAndCountsThem) {
  uint32_t s = DCon_RegisterSysName("System");
  const int kEntries = 1000;  // 1000 x 248 bytes: well over 102400
  std::vector<std::string> texts;
  for (int i = 0; i < kEntries; ++i) {
    char t[201];
    snprintf(t, sizeof(t), "%06d", i);
    std::string text = std::string(t) + std::string(194, 'a' + i % 26);
    texts.push_back(text);
    ASSERT_NE(DCon_Log(s, 1, 0, text.c_str()), nullptr) << i;
  }
  std::vector<std::string> lines = ReadTexts();
  ASSERT_GE(lines.size(), 2u);
  std::string last = lines.back();
  lines.pop_back();
  size_t kept = lines.size();
  size_t dropped = kEntries - kept;
  // What is held fits in the ring, and no more was dropped than the minimum request needs.
  EXPECT_LE(kept * (44 + 204), DCON_RING_SIZE);
  EXPECT_GE(kept * (44 + 204) + 2 * (44 + DCON_MIN_REQUEST), DCON_RING_SIZE);
  for (size_t i = 0; i < kept; ++i) ASSERT_EQ(lines[i], Line(kBootTimeText, "System", texts[dropped + i])) << i;
  EXPECT_EQ(last, Boot0("dcon messages (" + std::to_string(dropped) + ") were lost due to buffer exhaustion\r\n"));
}

TEST_F(RingTest, TheLargestTextFitsAndOneMoreIsRefused) {
  uint32_t s = DCon_RegisterSysName("System");
  ASSERT_NE(DCon_Log(s, 1, 0, "earlier"), nullptr);
  const size_t kLargest = DCON_RING_SIZE - 44 - 1;  // header and terminator
  std::string too_long(kLargest + 1, 'x');
  EXPECT_EQ(DCon_Log(s, 1, 0, too_long.c_str()), nullptr);
  std::string huge(200000, 'y');
  EXPECT_EQ(DCon_Log(s, 1, 0, huge.c_str()), nullptr);
  // Refused texts drop nothing.
  EXPECT_EQ(ReadTexts(), (std::vector<std::string>{Line(kBootTimeText, "System", "earlier")}));
  std::string largest(kLargest, 'z');
  ASSERT_NE(DCon_Log(s, 1, 0, largest.c_str()), nullptr);
  std::vector<ReadLine> lines = ReadAll(DCON_RING_SIZE + 64);
  ASSERT_EQ(lines.size(), 2u);  // the largest entry, then the lost line for "earlier"
  EXPECT_EQ(lines[0].text, Line(kBootTimeText, "System", largest));
  EXPECT_EQ(lines[0].size, 37 + kLargest);
  EXPECT_EQ(lines[1].text, Boot0("dcon messages (1) were lost due to buffer exhaustion\r\n"));
}

// Context of flags bit 0: the module list cut to 511 characters without its trailing line end, then
// the stack dump of the 256 words above the call's arguments.
uint32_t g_dump_address;
int g_dump_ascending;
uint32_t g_dump_words;
std::string g_module_text;

void ModuleList(char* buffer, uint32_t size) { snprintf(buffer, size, "%s", g_module_text.c_str()); }
const char* StackDump(uint32_t address, int ascending, uint32_t words) {
  g_dump_address = address;
  g_dump_ascending = ascending;
  g_dump_words = words;
  return "\r\nStack dump:\r\n00000001 00000002\r\n";
}

TEST_F(RingTest, ContextFlagAppendsModuleListAndStackDump) {
  uint32_t s = DCon_RegisterSysName("System");
  DConSetContextSources(ModuleList, StackDump);
  g_module_text = "List of loaded PE-modules:\r\nHaldrune(2.00.12): BA:0x40000000\r\n\r\n";
  volatile uint32_t marker = 0;
  ASSERT_NE(DCon_Log(s, 3, 1, "crash"), nullptr);
  std::string long_list = "List of loaded PE-modules:\r\n" + std::string(600, 'm');
  g_module_text = long_list;
  ASSERT_NE(DCon_Log(s, 3, 1, "long"), nullptr);
  DConSetContextSources(nullptr, nullptr);
  ASSERT_NE(DCon_Log(s, 3, 1, "bare\r\n"), nullptr);
  ASSERT_NE(DCon_Log(s, 3, 0, "plain"), nullptr);

  EXPECT_EQ(g_dump_ascending, 1);
  EXPECT_EQ(g_dump_words, 256u);
  // Above this caller's own locals: the words the call's arguments were pushed on top of.
  EXPECT_GT(g_dump_address, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&marker)) - 4096);
  EXPECT_LT(g_dump_address, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&marker)) + 4096);
  std::vector<std::string> lines = ReadTexts(8192);
  ASSERT_EQ(lines.size(), 4u);
  const std::string dump = "\r\nStack dump:\r\n00000001 00000002";  // the trailing line end goes
  EXPECT_EQ(lines[0], Line(kBootTimeText, "System",
                           "crash\r\nList of loaded PE-modules:\r\nHaldrune(2.00.12): BA:0x40000000" + dump));
  EXPECT_EQ(lines[1], Line(kBootTimeText, "System", "long\r\n" + long_list.substr(0, 511) + dump));
  EXPECT_EQ(lines[2], Line(kBootTimeText, "System", "bare"));  // the context's own line end goes too
  EXPECT_EQ(lines[3], Line(kBootTimeText, "System", "plain"));
}

TEST_F(RingTest, EntriesCarryTheSoftwareClockOnceSet) {
  ClockTime t = {7, 6, 5, 1, 4, 3, 2011};
  ASSERT_EQ(SetUTCTime(&t), 1);
  ASSERT_NE(DCon_Log(0, 1, 0, "later"), nullptr);
  EXPECT_EQ(ReadTexts(), (std::vector<std::string>{Line("2011-03-04 05:06:07", "", "later")}));
}

class NoRingTest : public LogTest {};

TEST_F(NoRingTest, WithoutTheRingTheLogIsOff) {
  Boot({{"dcon.bin", Record("2009-05-20 12:00:00", "System", "saved")}});
  // A kernel pool too small for the ring.
  ASSERT_EQ(PoolInit(KernelPool(), 0x01000000, 64 * 1024), 1);
  EXPECT_FALSE(DConInit());
  EXPECT_FALSE(DConReady());
  EXPECT_EQ(DCon_RegisterSysName("System"), 0u);
  EXPECT_EQ(DCon_Log(0, 3, 0, "text"), nullptr);
  EXPECT_EQ(DCon_Open(), 0u);
  char b[64];
  EXPECT_EQ(DCon_GetEntry(1, b, sizeof(b)), 0);
  EXPECT_EQ(DCon_GetEntrySize(1), 0u);
  EXPECT_EQ(DCon_GetEntryImportance(1), 0u);
  EXPECT_EQ(DCon_NextEntry(1), 0);
  DCon_Close(1);
  DCon_Flush(1);
  DCon_WipeAll();
  std::vector<uint8_t> data;
  ASSERT_TRUE(GetFile("dcon.bin", &data));
  EXPECT_EQ(data, Record("2009-05-20 12:00:00", "System", "saved"));
}

}  // namespace
}  // namespace log_test
