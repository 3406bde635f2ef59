// The element scanner over texts and over files: finding an element, its attributes, the 511-byte
// window, value maps, and hostile input.
#include <string.h>

#include <random>

#include "loader/base/handles.h"
#include "loader/config/config.h"
#include "tests/unit/config/config_fixture.h"

namespace config_test {
namespace {

struct Scan {
  bool found = false;
  std::vector<std::pair<std::string, std::string>> attributes;
};

// Finds the element and reads attributes until the reader reports none.
Scan ScanReader(SectionReader* r, const char* element, uint32_t name_size = 128, uint32_t value_size = 128) {
  Scan s;
  s.found = FindElement(r, element);
  if (!s.found) return s;
  std::vector<char> name(name_size + 1, '#'), value(value_size + 1, '#');
  while (ReadAttribute(r, name.data(), name_size, value.data(), value_size)) {
    s.attributes.push_back({name.data(), value.data()});
    if (s.attributes.size() > 1000) break;
  }
  return s;
}

Scan ScanText(const std::string& text, const char* element, uint32_t name_size = 128, uint32_t value_size = 128) {
  SectionReader r;
  if (!ReaderOpenText(text.data(), static_cast<uint32_t>(text.size()), &r)) return Scan();
  Scan s = ScanReader(&r, element, name_size, value_size);
  ReaderClose(&r);
  return s;
}

using Attributes = std::vector<std::pair<std::string, std::string>>;

using Elements = ConfigTest;

TEST_F(Elements, FindsElementsAsTheScannerDefinesThem) {
  struct Case {
    const char* label;
    std::string text;
    bool found;
    Attributes attributes;
  };
  const Case cases[] = {
      {"plain", "<COMPortDevice Port=\"COM2\"/>", true, {{"Port", "COM2"}}},
      {"blanks and line breaks after <", "<\r\n   \nCOMPortDevice Port=\"COM2\">", true, {{"Port", "COM2"}}},
      {"nested anywhere", "<a><b x=\"1\"><COMPortDevice Port=\"COM3\"></b></a>", true, {{"Port", "COM3"}}},
      {"first of two", "<COMPortDevice Port=\"COM1\"/><COMPortDevice Port=\"COM4\"/>", true, {{"Port", "COM1"}}},
      {"letter case counts", "<comportdevice Port=\"COM2\">", false, {}},
      {"not after <", "<Other COMPortDevice Port=\"COM2\">", false, {}},
      {"< repeated", "<<COMPortDevice Port=\"COM2\">", true, {{"Port", "COM2"}}},
      {"< blank <", "< <COMPortDevice Port=\"COM2\">", true, {{"Port", "COM2"}}},
      {"a tab is no blank", "<\tCOMPortDevice Port=\"COM2\">", false, {}},
      {"longer name is found too", "<COMPortDeviceX Port=\"COM2\">", true, {}},
      {"no attributes", "<COMPortDevice>", true, {}},
      {"name at the very end", "<COMPortDevice", false, {}},
      {"name and one byte", "<COMPortDevice ", true, {}},
      {"closing tag", "</COMPortDevice Port=\"COM2\">", false, {}},
      {"empty text", "", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Scan s = ScanText(c.text, "COMPortDevice");
    EXPECT_EQ(s.found, c.found);
    EXPECT_EQ(s.attributes, c.attributes);
  }
}

TEST_F(Elements, AttributeForms) {
  struct Case {
    std::string text;  // after "<E"
    Attributes attributes;
  };
  const std::string n127(127, 'n'), v127(127, 'v');
  const Case cases[] = {
      {" a=\"1\" b=\"two words\">", {{"a", "1"}, {"b", "two words"}}},
      {"\r\n a \r\n=\n \"1\">", {{"a", "1"}}},
      {" a=\"1\"\tb=\"2\">", {{"a", "1"}}},  // a tab ends the list
      {" a=\"1\" a=\"2\">", {{"a", "1"}, {"a", "2"}}},
      {" a=\"line\nfeed\">", {{"a", "line\nfeed"}}},
      {" a=\"\">", {{"a", ""}}},
      {" a=\"<b c='d'>\">", {{"a", "<b c='d'>"}}},
      {" Some_Name9=\"x\">", {{"Some_Name9", "x"}}},
      {" a=1>", {}},
      {" a \"1\">", {}},
      {" a=", {}},
      {" a=\"unterminated", {}},
      {" =\"x\">", {}},
      {" a-b=\"1\">", {}},
      {" disabled>", {}},
      {" disabled Port=\"COM1\">", {}},
      {" " + n127 + "=\"x\">", {{n127, "x"}}},
      {" " + n127 + "n=\"x\">", {}},
      {" a=\"" + v127 + "\">", {{"a", v127}}},
      {" a=\"" + v127 + "v\">", {}},
      {std::string(" a=\"x\0y\">", 9), {}},
      {std::string(" a=\"1\"\0 b=\"2\">", 14), {{"a", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text.substr(0, 40)));
    Scan s = ScanText("<E" + c.text, "E");
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.attributes, c.attributes);
  }
}

TEST_F(Elements, SmallBuffersBoundTheTexts) {
  EXPECT_EQ(ScanText("<E ab=\"xy\">", "E", 3, 3).attributes, (Attributes{{"ab", "xy"}}));
  EXPECT_TRUE(ScanText("<E abc=\"x\">", "E", 3, 3).attributes.empty());
  EXPECT_TRUE(ScanText("<E a=\"xyz\">", "E", 3, 3).attributes.empty());
  EXPECT_TRUE(ScanText("<E a=\"x\">", "E", 1, 128).attributes.empty());
  SectionReader r;
  ASSERT_TRUE(ReaderOpenText("<E a=\"x\">", 9, &r));
  ASSERT_TRUE(FindElement(&r, "E"));
  char name[4], value[4];
  EXPECT_FALSE(ReadAttribute(&r, name, 0, value, sizeof(value)));
  EXPECT_FALSE(ReadAttribute(&r, nullptr, 4, value, sizeof(value)));
  EXPECT_FALSE(FindElement(&r, nullptr));
  ReaderClose(&r);
}

// The element, and each of its parts, placed on every side of the 511-byte window boundary.
TEST_F(Elements, ElementsAcrossTheWindowBoundaryReadTheSame) {
  const std::string element = "<COMPortDevice Port=\"COM2\" BitsPerSecond=\"19200\" Parity=\"Even\"/>";
  const Attributes expected = {{"Port", "COM2"}, {"BitsPerSecond", "19200"}, {"Parity", "Even"}};
  for (uint32_t pad = 440; pad <= 530; ++pad) {
    SCOPED_TRACE(pad);
    std::string text = std::string(pad, ' ') + element + std::string(600, ' ');
    Scan s = ScanText(text, "COMPortDevice");
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.attributes, expected);
    // Far from the start too, after many window refills, with decoys on the way.
    text = Repeat("<COMPort x=\"1\"> <Other/>\n", 200) + std::string(pad, '.') + element;
    s = ScanText(text, "COMPortDevice");
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.attributes, expected);
  }
  // A value of 127 bytes that begins in one window and ends in the next.
  const std::string v127(127, 'v');
  for (uint32_t pad = 380; pad <= 511; pad += 7) {
    Scan s = ScanText(std::string(pad, '\n') + "<E a=\"" + v127 + "\" b=\"2\">", "E");
    EXPECT_EQ(s.attributes, (Attributes{{"a", v127}, {"b", "2"}})) << pad;
  }
}

TEST_F(Elements, ZeroBytesEndTheData) {
  EXPECT_FALSE(ScanText(std::string("\0<E a=\"1\">", 10), "E").found);
  EXPECT_FALSE(ScanText(std::string(600, ' ') + std::string("\0<E a=\"1\">", 10), "E").found);
  Scan s = ScanText(std::string("<E a=\"1\" \0 b=\"2\">", 17), "E");
  EXPECT_EQ(s.attributes, (Attributes{{"a", "1"}}));
}

TEST_F(Elements, HostileTextsEndCleanly) {
  std::mt19937 rng(42);
  for (int round = 0; round < 50; ++round) {
    std::string text(rng() % 5000, 0);
    for (char& c : text) c = "<E a=\" \r\n\t\0xX_9"[rng() % 15];
    Scan s = ScanText(text, "E");
    for (const auto& a : s.attributes) {
      EXPECT_LT(a.first.size(), 128u);
      EXPECT_LT(a.second.size(), 128u);
      EXPECT_EQ(a.second.find('"'), std::string::npos);
    }
  }
  EXPECT_FALSE(ScanText(std::string(10240, '<'), "E").found);
  EXPECT_FALSE(ScanText(std::string(10240, '<') + "E", "E").found);  // nothing after the name
  EXPECT_EQ(ScanText(std::string(1024 * 1024, 'x') + "<E a=\"1\">", "E").attributes, (Attributes{{"a", "1"}}));
  std::string long_name(200, 'N');
  EXPECT_TRUE(ScanText("<" + long_name + " a=\"1\">", long_name.c_str()).found);  // 63 characters compared
}

TEST_F(Elements, MapValue) {
  const ValueMap map[] = {{"None", 0}, {"Odd", 1}, {"Even", 3}, {nullptr, 7}};
  struct Case {
    const char* text;
    bool default_allowed;
    bool result;
    uint32_t value;
  };
  const Case cases[] = {
      {"Odd", false, true, 1},   {"odd", false, true, 1},   {"EVEN", true, true, 3},  {"None", false, true, 0},
      {"Mark", false, false, 99}, {"Mark", true, true, 7},   {"", true, true, 7},      {"Od", false, false, 99},
      {"Odd ", false, false, 99}, {nullptr, true, true, 7},
  };
  for (const Case& c : cases) {
    uint32_t value = 99;
    EXPECT_EQ(MapValue(map, c.text, c.default_allowed, &value), c.result) << (c.text ? c.text : "null");
    EXPECT_EQ(value, c.value) << (c.text ? c.text : "null");
  }
}

TEST_F(Elements, FilesOnTheDisk) {
  std::string big = std::string(700000, ' ') + "<Ostravel HWModel=\"HWT21\"/>";
  MakeDisk({{"CORE.CFG", "<cfg>\r\n <COMPortDevice Port=\"COM2\" BitsPerSecond=\"19200\"/>\r\n</cfg>\r\n"},
            {"EMPTY.CFG", ""},
            {"ZERO.CFG", std::string("\0<E a=\"1\">", 10)},
            {"BIG.CFG", big}});
  SectionReader r;
  ASSERT_TRUE(ReaderOpen("core.cfg", &r));
  EXPECT_EQ(SystemHandles().count, 1u);
  Scan s = ScanReader(&r, "COMPortDevice");
  EXPECT_TRUE(ReaderClose(&r));
  EXPECT_TRUE(s.found);
  EXPECT_EQ(s.attributes, (Attributes{{"Port", "COM2"}, {"BitsPerSecond", "19200"}}));

  ASSERT_TRUE(ReaderOpen("big.cfg", &r));
  s = ScanReader(&r, "Ostravel");
  ReaderClose(&r);
  EXPECT_EQ(s.attributes, (Attributes{{"HWModel", "HWT21"}}));

  EXPECT_FALSE(ReaderOpen("missing.cfg", &r));
  EXPECT_FALSE(ReaderOpen("empty.cfg", &r));
  EXPECT_FALSE(ReaderOpen(nullptr, &r));
  EXPECT_EQ(SystemHandles().count, 0u);  // a failed open leaves no file open
  EXPECT_TRUE(ReaderClose(&r));
  ASSERT_TRUE(ReaderOpen("zero.cfg", &r));  // one byte read: open, but no data
  EXPECT_FALSE(FindElement(&r, "E"));
  ReaderClose(&r);
  EXPECT_EQ(SystemHandles().count, 0u);
}

}  // namespace
}  // namespace config_test
