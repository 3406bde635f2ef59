// Damaged dcon.bin files: readers show the whole records before the damage and then the entries in
// memory; the host tool prints the same records and reports the damage; the next flush cuts the
// damage off through dcon.tmp, so that what it saves can be read.
#include <string.h>

#include "loader/log/log.h"
#include "tests/unit/log/log_fixture.h"

namespace log_test {
namespace {

const char kOldTime[] = "2009-05-19 08:00:00";

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint8_t> Garbage(size_t n, uint32_t seed) {
  std::vector<uint8_t> g(n);
  uint32_t x = seed * 2654435761u + 7;
  for (auto& b : g) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 16);
  }
  if (!g.empty()) g[0] = 0xA7;  // a length far beyond the file
  return g;
}

std::vector<uint8_t> Head(uint32_t length, uint8_t name_length, size_t total) {
  std::vector<uint8_t> h = {static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
                            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), name_length};
  h.resize(total, 'x');
  return h;
}

const std::vector<uint8_t> kOne = Record(kOldTime, "Core", "first saved");
const std::vector<uint8_t> kTwo = Record(kOldTime, "Core", "second saved");
const std::vector<uint8_t> kLong = Record(kOldTime, "Core", std::string(20000, 'L'));

struct BadFile {
  const char* label;
  std::vector<uint8_t> bytes;
  std::vector<std::vector<uint8_t>> whole;  // the records before the damage
  bool damaged;
};

void PrintTo(const BadFile& b, std::ostream* os) { *os << b.label; }

std::vector<BadFile> Cases() {
  return {
      {"empty", {}, {}, false},
      {"three_bytes", {0, 0, 0}, {}, true},
      {"cut_in_header", Cat(kOne, std::vector<uint8_t>(kTwo.begin(), kTwo.begin() + 10)), {kOne}, true},
      {"cut_in_text", Cat(kOne, std::vector<uint8_t>(kTwo.begin(), kTwo.end() - 1)), {kOne}, true},
      {"length_zero", Cat(kOne, Head(0, 0, 40)), {kOne}, true},
      {"length_four", Cat(kOne, Head(4, 0, 40)), {kOne}, true},
      {"length_below_header", Cat(Head(23, 0, 23), kOne), {}, true},
      {"huge_length", Cat(Head(0xFFFFFFFFu, 0, 40), kOne), {}, true},
      {"length_past_end", Cat(kOne, Head(1000, 0, 40)), {kOne}, true},
      {"name_past_record", Cat(Head(30, 10, 30), kOne), {}, true},
      {"name_length_200", Cat(Head(300, 200, 300), kOne), {}, true},
      {"garbage", Garbage(4096, 1), {}, true},
      {"garbage_after_records", Cat(Cat(kOne, kTwo), Garbage(1000, 2)), {kOne, kTwo}, true},
      {"record_over_8_KiB", Cat(kLong, kOne), {kLong, kOne}, false},
  };
}

std::string LineOf(const std::vector<uint8_t>& record) {
  uint32_t n = record[4];
  std::string name(record.begin() + 24, record.begin() + 24 + n);
  std::string text(record.begin() + 24 + n, record.end());
  return Line(std::string(record.begin() + 5, record.begin() + 24), name, text);
}

class BadFileTest : public LogTest, public ::testing::WithParamInterface<BadFile> {
 protected:
  void SetUp() override {
    LogTest::SetUp();
    Boot({{"dcon.bin", GetParam().bytes}});
    uint32_t s = DCon_RegisterSysName("System");
    ASSERT_NE(DCon_Log(s, 3, 0, "memory one"), nullptr);
    ASSERT_NE(DCon_Log(s, 1, 0, "memory two"), nullptr);
    for (const auto& r : GetParam().whole) expected_.push_back(LineOf(r));
    expected_.push_back(Line(kBootTimeText, "System", "memory one"));
    expected_.push_back(Line(kBootTimeText, "System", "memory two"));
  }
  std::vector<std::string> expected_;
};

TEST_P(BadFileTest, ReadersStopAtTheDamageAndGoOnWithMemory) {
  std::vector<ReadLine> lines = ReadAll(32768, 50);
  ASSERT_LT(lines.size(), 50u);  // the reader ends
  std::vector<std::string> texts;
  for (const auto& l : lines) {
    texts.push_back(l.text);
    EXPECT_EQ(l.size, l.text.size());  // the size looked at first belongs to the same line
  }
  EXPECT_EQ(texts, expected_);
}

TEST_P(BadFileTest, ToolPrintsTheWholeRecordsAndReportsTheDamage) {
  int status;
  std::string errors;
  std::vector<std::string> lines = ToolLines(&status, &errors);
  std::vector<std::string> want(expected_.begin(), expected_.end() - 2);
  EXPECT_EQ(lines, want);
  EXPECT_EQ(status, GetParam().damaged ? 1 : 0);
  if (GetParam().damaged) {
    size_t at = 0;
    for (const auto& r : GetParam().whole) at += r.size();
    EXPECT_NE(errors.find("damaged record at offset " + std::to_string(at) + ";"), std::string::npos) << errors;
  }
}

TEST_P(BadFileTest, TheNextFlushCutsTheDamageOff) {
  DCon_Flush(0);
  std::vector<uint8_t> saved;
  ASSERT_TRUE(GetFile("dcon.bin", &saved));
  std::vector<uint8_t> want;
  for (const auto& r : GetParam().whole) want = Cat(want, r);
  want = Cat(want, Record(kBootTimeText, "System", "memory one"));
  want = Cat(want, Record(kBootTimeText, "System", "memory two"));
  EXPECT_EQ(saved, want);
  for (const auto& f : Files()) EXPECT_NE(f, "DCON.TMP");
  std::string report;
  EXPECT_EQ(Fsck(&report), 0) << report;
  Restart();
  EXPECT_EQ(ReadTexts(32768), expected_);
  int status;
  EXPECT_EQ(ToolLines(&status), expected_);
  EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, BadFileTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<BadFile>& i) { return std::string(i.param.label); });

}  // namespace
}  // namespace log_test
