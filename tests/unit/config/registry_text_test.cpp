// The registry over texts in memory: the line format, lookups, stores and the written form.
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <array>
#include <random>

#include "loader/base/errors.h"
#include "loader/config/config.h"
#include "loader/memory/memory.h"
#include "tests/unit/config/config_fixture.h"

namespace config_test {
namespace {

const char* const kMissing = "<missing>";

int Load(const std::string& text) { return RegistryLoadText("test.cfg", text.data(), static_cast<uint32_t>(text.size())); }

std::string Get(const char* section, const char* key) {
  char buffer[2048];
  if (!RegistryGetString(buffer, sizeof(buffer), section, key, nullptr)) return kMissing;
  return buffer;
}

std::string Formatted() {
  uint32_t length = RegistryFormatText(nullptr, 0);
  std::string text(length + 1, '?');
  EXPECT_EQ(RegistryFormatText(&text[0], length + 1), length);
  EXPECT_EQ(text[length], 0);
  text.resize(length);
  return text;
}

using RegistryText = ConfigTest;

TEST_F(RegistryText, LineEndingsGiveTheSameValues) {
  for (const char* end : {"\r\n", "\n", "\r\r\n", "\r\r\r\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(end));
    std::string e = end;
    ASSERT_EQ(Load("[s]" + e + "a=1" + e + "b=two words" + e + "c=" + e), 1);
    EXPECT_EQ(Get("s", "a"), "1");
    EXPECT_EQ(Get("s", "b"), "two words");
    EXPECT_EQ(Get("s", "c"), "");
    EXPECT_EQ(Formatted(), "[s]\r\na=1\r\nb=two words\r\nc=\r\n");
  }
  // The last line needs no line end at all.
  ASSERT_EQ(Load("[s]\na=1\r"), 1);
  EXPECT_EQ(Get("s", "a"), "1");
}

TEST_F(RegistryText, KeyLineForms) {
  struct Case {
    const char* line;
    const char* key;
    const char* value;
  };
  const Case cases[] = {
      {"key = value \r\n", "key ", " value "},  // blanks belong to key and value
      {"   \t key=v\r\n", "key", "v"},           // leading blanks and tabs are not part of the key
      {"a=b=c\r\n", "a", "b=c"},                 // the first "=" splits
      {"=v\r\n", "", "v"},                       // an empty key
      {"k=\"unterminated\r\n", "k", "\"unterminated"},
      {"k=in\rside\r\n", "k", "in\rside"},      // only carriage returns at the end go
      {"k\r=v\r\n", "k\r", "v"},
      {"k=a\x01\xff\x7f\r\n", "k", "a\x01\xff\x7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    ASSERT_EQ(Load(std::string("[s]\n") + c.line), 1);
    EXPECT_EQ(Get("s", c.key), c.value);
  }
  ASSERT_EQ(Load("[s]\nkey = value\n"), 1);
  EXPECT_EQ(Get("s", "key"), kMissing);
}

TEST_F(RegistryText, HeaderForms) {
  ASSERT_EQ(Load("  \t[first] trailing text\n"
                 "a=1\n"
                 "[no closing bracket\n"
                 "b=2\n"
                 "[x=y\n"
                 "[]\n"
                 "c=3\n"
                 "x [y]=4\n"),
            1);
  EXPECT_EQ(Get("first", "a"), "1");
  EXPECT_EQ(Get("first", "b"), "2");  // the broken header changed nothing
  EXPECT_EQ(Get("first", "[x"), kMissing);
  EXPECT_EQ(Get("", "c"), "3");
  EXPECT_EQ(Get("", "x [y]"), "4");  // "[" not first: a key line
  EXPECT_EQ(Formatted(), "[first]\r\na=1\r\nb=2\r\n\r\n[]\r\nc=3\r\nx [y]=4\r\n");
}

TEST_F(RegistryText, KeysBeforeTheFirstHeaderBelongToTheEmptySection) {
  ASSERT_EQ(Load("a=1\n[s]\nb=2\n"), 1);
  EXPECT_EQ(Get("", "a"), "1");
  EXPECT_EQ(Get("s", "a"), kMissing);
  EXPECT_EQ(Formatted(), "[]\r\na=1\r\n\r\n[s]\r\nb=2\r\n");
}

TEST_F(RegistryText, NamesCompareWithoutCaseValuesExactly) {
  ASSERT_EQ(Load("[FwLdr]\nShell=Tolvanri.LMD\n"), 1);
  EXPECT_EQ(Get("fwldr", "SHELL"), "Tolvanri.LMD");
  EXPECT_EQ(Get("FWLDR", "shell"), "Tolvanri.LMD");
  ASSERT_EQ(RegistrySetString("fwldr", "shell", "tolvanri.lmd"), 1);  // another value: replaced
  EXPECT_EQ(Formatted(), "[FwLdr]\r\nshell=tolvanri.lmd\r\n");
}

TEST_F(RegistryText, DuplicatesMerge) {
  ASSERT_EQ(Load("[s]\na=1\nb=2\n[t]\nc=3\n[S]\nA=9\nd=4\n"), 1);
  // The duplicate key keeps its first position, with the last value and the last spelling.
  EXPECT_EQ(Formatted(), "[s]\r\nA=9\r\nb=2\r\nd=4\r\n\r\n[t]\r\nc=3\r\n");
}

TEST_F(RegistryText, KeysWithEqualValuesAreBothKept) {
  ASSERT_EQ(Load("[s]\na=same\nb=same\n"), 1);
  ASSERT_EQ(RegistrySetString("s", "c", "same"), 1);
  EXPECT_EQ(Formatted(), "[s]\r\na=same\r\nb=same\r\nc=same\r\n");
}

TEST_F(RegistryText, CommentsAndEmptyLinesAreNotKept) {
  ASSERT_EQ(Load("; comment\r\n\r\n# another\r\n[s]\r\n   \r\nno equals sign\r\na=1\r\n"), 1);
  EXPECT_EQ(Formatted(), "[s]\r\na=1\r\n");
}

TEST_F(RegistryText, LongSectionNamesAreCutTo32) {
  std::string name40 = "S123456789012345678901234567890123456789";
  ASSERT_EQ(Load("[" + name40 + "]\nk=v\n"), 1);
  EXPECT_EQ(Get(name40.substr(0, 32).c_str(), "k"), "v");
  EXPECT_EQ(Get(name40.c_str(), "k"), "v");  // the wanted name is cut the same way
  EXPECT_EQ(Get(name40.substr(0, 31).c_str(), "k"), kMissing);
  EXPECT_EQ(Formatted(), "[" + name40.substr(0, 32) + "]\r\nk=v\r\n");
  // A store under the long name lands in the same section.
  ASSERT_EQ(RegistrySetString(name40.c_str(), "k2", "w"), 1);
  EXPECT_EQ(Formatted(), "[" + name40.substr(0, 32) + "]\r\nk=v\r\nk2=w\r\n");
}

TEST_F(RegistryText, LongLinesAreReadInPiecesOf1088Bytes) {
  std::string x1086(1086, 'x');
  // Exactly one piece each: "a=" + 1086 bytes, then "b=" + 1086 bytes, then a short line.
  ASSERT_EQ(Load("[s]\na=" + x1086 + "b=" + x1086 + "c=3\n"), 1);
  EXPECT_EQ(Get("s", "a"), x1086);
  EXPECT_EQ(Get("s", "b"), x1086);
  EXPECT_EQ(Get("s", "c"), "3");
  // One byte more and it starts the second piece.
  ASSERT_EQ(Load("[s]\na=" + x1086 + "yb=2\n"), 1);
  EXPECT_EQ(Get("s", "a"), x1086);
  EXPECT_EQ(Get("s", "yb"), "2");
  EXPECT_EQ(Get("s", "b"), kMissing);
  // A 10 KB line without "=" leaves nothing; the lines around it still count.
  ASSERT_EQ(Load("[s]\na=1\n" + std::string(10240, 'q') + "\nb=2\n"), 1);
  EXPECT_EQ(Formatted(), "[s]\r\na=1\r\nb=2\r\n");
}

TEST_F(RegistryText, ZeroBytesEndTheLineText) {
  std::string text = std::string("[s]\na=1\0junk=9\nb=2\n\0\0\0\nc=3\n", 28);
  ASSERT_EQ(Load(text), 1);
  EXPECT_EQ(Get("s", "a"), "1");
  EXPECT_EQ(Get("s", "junk"), kMissing);
  EXPECT_EQ(Get("s", "b"), "2");
  EXPECT_EQ(Get("s", "c"), "3");
}

TEST_F(RegistryText, GetStringBuffers) {
  ASSERT_EQ(Load("[s]\nk=0123456789\n"), 1);
  struct Case {
    uint32_t size;
    const char* expected;
  };
  // Only the low 16 bits of the size count.
  const Case cases[] = {{8, "0123456"}, {11, "0123456789"}, {100, "0123456789"}, {1, ""}, {0x10008, "0123456"}};
  for (const Case& c : cases) {
    char buffer[64];
    memset(buffer, '#', sizeof(buffer));
    EXPECT_EQ(RegistryGetString(buffer, c.size, "s", "k", nullptr), 1);
    EXPECT_STREQ(buffer, c.expected) << c.size;
    EXPECT_EQ(buffer[strlen(c.expected) + 1], '#');
  }
  char buffer[8] = "#######";
  EXPECT_EQ(RegistryGetString(buffer, 0x10000, "s", "k", nullptr), 1);  // size 0: nothing written
  EXPECT_STREQ(buffer, "#######");
  EXPECT_EQ(RegistryGetString(buffer, sizeof(buffer), "s", "missing", nullptr), 0);
  EXPECT_STREQ(buffer, "#######");
  EXPECT_EQ(RegistryGetString(buffer, sizeof(buffer), "other", "k", "default value"), 1);
  EXPECT_STREQ(buffer, "default");
  EXPECT_EQ(RegistryGetString(nullptr, 8, "s", "k", "d"), 0);
  EXPECT_EQ(RegistryGetString(buffer, 8, nullptr, "k", "d"), 0);
  EXPECT_EQ(RegistryGetString(buffer, 8, "s", nullptr, "d"), 0);
}

TEST_F(RegistryText, GetLong) {
  struct Case {
    const char* value;
    int32_t expected;
  };
  const Case cases[] = {
      {"123", 123},         {"  42", 42},          {"\t 7x", 7},       {"-5", 0},
      {"+5", 0},            {"", 0},               {"abc", 0},         {"4294967295", -1},
      {"2147483648", INT32_MIN}, {"4294967296", 0}, {"12345678901", 1234567890}, {"0000000001", 1},
      {"1 2", 1},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(RegistrySetString("s", "k", c.value), 1);
    EXPECT_EQ(RegistryGetLong("s", "k", 77), c.expected) << c.value;
  }
  EXPECT_EQ(RegistryGetLong("s", "missing", 77), 77);
  EXPECT_EQ(RegistryGetLong("missing", "k", -3), -3);
  EXPECT_EQ(RegistryGetLong(nullptr, "k", 77), 0);
  EXPECT_EQ(RegistryGetLong("s", nullptr, 77), 0);
}

TEST_F(RegistryText, SetLongWritesUnsignedDecimal) {
  struct Case {
    int32_t value;
    const char* text;
  };
  const Case cases[] = {{0, "0"}, {7, "7"}, {1000, "1000"}, {-1, "4294967295"}, {INT32_MIN, "2147483648"},
                        {INT32_MAX, "2147483647"}};
  for (const Case& c : cases) {
    ASSERT_EQ(RegistrySetLong("s", "k", c.value), 1);
    EXPECT_EQ(Get("s", "k"), c.text);
    EXPECT_EQ(RegistryGetLong("s", "k", 5), c.value);
  }
  EXPECT_EQ(RegistrySetLong(nullptr, "k", 1), 0);
  EXPECT_EQ(RegistrySetLong("s", nullptr, 1), 0);
}

TEST_F(RegistryText, SetStringOrder) {
  ASSERT_EQ(Load("[a]\nx=1\ny=2\n[b]\nz=3\n"), 1);
  ASSERT_EQ(RegistrySetString("A", "X", "10"), 1);   // replaced in place
  ASSERT_EQ(RegistrySetString("a", "w", "0"), 1);    // appended to its section
  ASSERT_EQ(RegistrySetString("c", "v", "5"), 1);    // a new section at the end
  ASSERT_EQ(RegistrySetString("b", "z", "3"), 1);    // the value it has: nothing changes
  EXPECT_EQ(Formatted(), "[a]\r\nX=10\r\ny=2\r\nw=0\r\n\r\n[b]\r\nz=3\r\n\r\n[c]\r\nv=5\r\n");
  EXPECT_EQ(RegistrySetString(nullptr, "k", "v"), 0);
  EXPECT_EQ(RegistrySetString("s", nullptr, "v"), 0);
  EXPECT_EQ(RegistrySetString("s", "k", nullptr), 0);
}

TEST_F(RegistryText, TextsThatWouldNotReadBackAreRefused) {
  struct Case {
    const char* section;
    std::string key;
    std::string value;
    bool stored;
  };
  const Case cases[] = {
      {"line\nfeed", "k", "v", false},
      {"brack]et", "k", "v", false},
      {"s", "a=b", "v", false},
      {"s", "a\nb", "v", false},
      {"s", " lead", "v", false},
      {"s", "\tlead", "v", false},
      {"s", "[head", "v", false},
      {"s", "k", "two\nlines", false},
      {"s", "k", "ends in cr\r", false},
      {"s", "k", std::string(1086, 'v'), true},   // "k=" + value is one 1088-byte piece
      {"s", "k", std::string(1087, 'v'), false},
      {"s", "", "v", true},
      {"s", "k", "mid\rdle", true},
      {"s[x", "k]", "v=w", true},
      {"", "k", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.section) + "|" + c.key + "|" + c.value.substr(0, 20)));
    Load("");
    SetLastError(0);
    EXPECT_EQ(RegistrySetString(c.section, c.key.c_str(), c.value.c_str()), c.stored ? 1 : 0);
    if (!c.stored) {
      EXPECT_EQ(GetLastError(), ERR_INVALID_PARAMETER);
      EXPECT_EQ(Formatted(), "");
      continue;
    }
    // What was stored reads back from its written form unchanged.
    std::string written = Formatted();
    ASSERT_EQ(Load(written), 1);
    EXPECT_EQ(Get(c.section, c.key.c_str()), c.value);
    EXPECT_EQ(Formatted(), written);
  }
}

// Random stores over an alphabet of the format's own delimiters: whatever is accepted survives a
// write-back and reload, and the written form is a fixed point.
TEST_F(RegistryText, AcceptedStoresSurviveTheWrittenForm) {
  std::mt19937 rng(20090520);
  size_t accepted = 0;
  const char alphabet[] = "ab=[] \t\r\n;#\"<>xyz\x01\xfe";
  auto word = [&](size_t max) {
    std::string s;
    size_t n = rng() % (max + 1);
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % (sizeof(alphabet) - 1)];
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    Load("");
    std::vector<std::array<std::string, 3>> stored;
    for (int i = 0; i < 20; ++i) {
      std::array<std::string, 3> kv = {word(6), word(6), word(12)};
      if (RegistrySetString(kv[0].c_str(), kv[1].c_str(), kv[2].c_str())) stored.push_back(kv);
    }
    accepted += stored.size();
    std::string written = Formatted();
    ASSERT_EQ(Load(written), 1);
    ASSERT_EQ(Formatted(), written);
    // The last store of each section and key (compared without case) is what reads back.
    for (size_t i = 0; i < stored.size(); ++i) {
      bool overridden = false;
      for (size_t j = i + 1; j < stored.size(); ++j) {
        overridden = overridden || (strcasecmp(stored[i][0].c_str(), stored[j][0].c_str()) == 0 &&
                                    strcasecmp(stored[i][1].c_str(), stored[j][1].c_str()) == 0);
      }
      if (!overridden) {
        EXPECT_EQ(Get(stored[i][0].c_str(), stored[i][1].c_str()), stored[i][2]) << written;
      }
    }
  }
  EXPECT_GT(accepted, 400u);  // the alphabet must not make nearly every store a refusal
}

TEST_F(RegistryText, FormatTextTruncates) {
  ASSERT_EQ(Load("[s]\nkey=value\n"), 1);
  char small[6];
  EXPECT_EQ(RegistryFormatText(small, sizeof(small)), strlen("[s]\r\nkey=value\r\n"));
  EXPECT_STREQ(small, "[s]\r\n");
}

TEST_F(RegistryText, MemoryLimitStopsTheParseAndKeepsWhatWasRead) {
  uint32_t free_before = PoolFreeTotal(KernelPool());
  std::string text = "[s]\n";
  for (int i = 0; i < 20000; ++i) text += "key" + std::to_string(i) + "=value number " + std::to_string(i) + "\n";
  SetLastError(0);
  EXPECT_EQ(Load(text), 0);
  EXPECT_EQ(GetLastError(), ERR_OUT_OF_MEMORY);
  EXPECT_EQ(Get("s", "key0"), "value number 0");
  EXPECT_EQ(Get("s", "key19999"), kMissing);
  uint32_t held = free_before - PoolFreeTotal(KernelPool());
  EXPECT_LE(held, REGISTRY_MEMORY_LIMIT + 1024);  // slack for the remainders of split pool blocks
  EXPECT_GT(held, REGISTRY_MEMORY_LIMIT - 4096);
  // Discarding gives every byte back.
  Load("");
  EXPECT_EQ(PoolFreeTotal(KernelPool()), free_before);
}

TEST_F(RegistryText, HostileTextsParseWithoutHarm) {
  std::mt19937 rng(7);
  std::string garbage(64 * 1024, 0);
  for (char& c : garbage) c = static_cast<char>(rng());
  std::string one_mb;
  for (int i = 0; one_mb.size() < 1024 * 1024; ++i) one_mb += "[sec" + std::to_string(i % 50) + "]\nk=v\n";
  const std::string texts[] = {
      garbage,
      std::string(10240, '=') + "\n" + std::string(10240, '['),
      std::string(1024 * 1024, '\n'),
      std::string(1024 * 1024, 'k'),
      one_mb,
      std::string("\0\0\0[s]\nk=v\n", 11),
      "[unterminated\nk=v\n[\n]\n=\n==\n[=]\nk2\n",
  };
  uint32_t free_before = PoolFreeTotal(KernelPool());
  for (const std::string& text : texts) {
    Load(text);
    std::string written = Formatted();
    ASSERT_EQ(Load(written), 1);
    EXPECT_EQ(Formatted(), written);
  }
  EXPECT_EQ(Load("[unterminated\nk=v\n[\n]\n=\n==\n[=]\nk2\n"), 1);
  // "==" replaced the empty key's value; "[=]" got no key, so it is no section.
  EXPECT_EQ(Formatted(), "[]\r\nk=v\r\n==\r\n");
  Load("");
  EXPECT_EQ(PoolFreeTotal(KernelPool()), free_before);
}

}  // namespace
}  // namespace config_test
