// The dashboard on the wire: the glyph pictures, the command encoder, the full redraw byte by byte,
// and the incremental updates (only changed digits, bars and link boxes).
#include <string>
#include "tests/unit/monitor/monitor_fixture.h"

namespace {
using namespace monitor_test;

// Calls the display functions and compares the bytes sent to the monitor with commands written out
// by hand. Sent() returns what has arrived since its last call, so a test often calls it once just
// to drop the bytes of SM_SetInterfaceCount. That function comes first, as it sets how many
// interfaces are accepted and draws the whole picture. Later calls depend on what was shown
// before: digits and link states are remembered and sent only when they change, while bars are
// sent on every accepted call.
class Dashboard : public MonitorTest {};

// The picture of one glyph, rows joined by '/'.
std::string Picture(const GlyphSet& set, uint8_t index) {
  std::string s;
  for (uint8_t row = 0; row < set.height; ++row) {
    if (row) s += '/';
    for (uint8_t column = 0; column < set.width; ++column) s += GlyphPixelOn(set, index, column, row) ? '#' : '.';
  }
  return s;
}

TEST(Glyphs, SetsHaveTheirSizesAndTheTwoKnownPictures) {
  struct { const GlyphSet* set; int width, height, count; } sets[] = {
      {&kSmallDigits, 4, 5, 13}, {&kSpeedGlyphs, 5, 5, 2}, {&kLetters, 3, 4, 7}, {&kSlash, 4, 4, 1},
      {&kBigDigits, 8, 9, 11},
  };
  for (const auto& s : sets) {
    EXPECT_EQ(s.set->width, s.width);
    EXPECT_EQ(s.set->height, s.height);
    EXPECT_EQ(s.set->count, s.count);
    // Every glyph shows something, and no two glyphs of a set look alike.
    for (uint8_t i = 0; i < s.set->count; ++i) {
      EXPECT_NE(Picture(*s.set, i).find('#'), std::string::npos) << s.width << "x" << s.height << " glyph " << int(i);
      for (uint8_t j = 0; j < i; ++j)
        EXPECT_NE(Picture(*s.set, i), Picture(*s.set, j)) << s.width << "x" << s.height << " " << int(i) << int(j);
    }
    // Both are the first value out of range and have to read as unlit, not as the data that
    // follows.
    EXPECT_FALSE(GlyphPixelOn(*s.set, s.set->count, 0, 0)) << "an index past the set";
    EXPECT_FALSE(GlyphPixelOn(*s.set, 0, s.set->width, 0)) << "a column past the glyph";
  }
  EXPECT_EQ(Picture(kSmallDigits, 0), ".##./#..#/#..#/#..#/.##.");
  EXPECT_EQ(Picture(kBigDigits, 1),
            "...###../.#####../.#####../...###../...###../...###../...###../.#######/.#######");
  EXPECT_EQ(Picture(kSmallDigits, SMALL_ONE_BAR), "#.../#.../#.../#.../#...") << "a one as a single bar";
  EXPECT_EQ(Picture(kSlash, 0), "...#/..#./.#../#...");
}

TEST_F(Dashboard, CommandsAreEncodedAsTheModuleReadsThem) {
  // Each command begins with 0xFE and a code byte. The screen has columns 0 to 121 and rows 0 to
  // 31, so 122 and 32 are the first values refused, and a refused line sends nothing at all. The
  // glyph's box goes to 10 + 4 and 20 + 4, one past the 4 x 4 picture; then each lit pixel is a
  // command of its own, row by row.
  struct { const char* what; void (*send)(); Bytes expect; } cases[] = {
      {"clear", [] { SmClear(); }, {0xFE, 0x58}},
      {"pixel", [] { SmPixel(121, 31); }, {0xFE, 0x70, 0x79, 0x1F}},
      {"line to the last column", [] { SmLine(0, 31, 121, 0); }, {0xFE, 0x6C, 0x00, 0x1F, 0x79, 0x00}},
      {"line with x2 = 122", [] { SmLine(0, 0, 122, 0); }, {}},
      {"line with x1 = 122", [] { SmLine(122, 0, 0, 0); }, {}},
      {"line with y1 = 32", [] { SmLine(0, 32, 0, 0); }, {}},
      {"line with y2 = 32", [] { SmLine(0, 0, 0, 32); }, {}},
      {"colour on", [] { SmColour(0xFF); }, {0xFE, 0x63, 0xFF}},
      {"colour off", [] { SmColour(0x00); }, {0xFE, 0x63, 0x00}},
      {"rectangle", [] { SmRectangle(0xFF, 1, 2, 3, 4); }, {0xFE, 0x78, 0xFF, 1, 2, 3, 4}},
      {"show image 1", [] { SM_ShowStoredImage(1); }, {0xFE, 0x62, 0x01, 0x00, 0x00}},
      {"show image 2 shows image 1", [] { SM_ShowStoredImage(2); }, {0xFE, 0x62, 0x01, 0x00, 0x00}},
      {"show image 3", [] { SM_ShowStoredImage(3); }, {}},
      {"show image 0", [] { SM_ShowStoredImage(0); }, {}},
      {"glyph: box, colour, lit pixels", [] { SmDrawGlyph(10, 20, kSlash, 0); },
       Join({{0xFE, 0x78, 0x00, 10, 20, 14, 24}, {0xFE, 0x63, 0xFF}, {0xFE, 0x70, 13, 20}, {0xFE, 0x70, 12, 21},
             {0xFE, 0x70, 11, 22}, {0xFE, 0x70, 10, 23}})},
  };
  for (const auto& c : cases) {
    c.send();
    EXPECT_EQ(Hex(Sent()), Hex(c.expect)) << c.what;
  }
}

// The whole dashboard for n interfaces, as the module must receive it.
Bytes FullDashboard(int n) {
  Bytes b = Join({{0xFE, 0x58}, Colour(0xFF), {0xFE, 0x6C, 32, 0, 32, 31}, {0xFE, 0x6C, 32, 25, 121, 25}});
  // Columns are 11 apart: interface 7 has its number, 8, at 37 + 77 = 114 and its bars at 113 and
  // 117. The bars start empty and the link state starts as a dash.
  for (int i = 0; i < n; ++i)
    b = Join({b, Glyph(37 + 11 * i, 27, kSmallDigits, i + 1), Rect(0, 36 + 11 * i, 8, 38 + 11 * i, 24),
              Rect(0, 40 + 11 * i, 8, 42 + 11 * i, 24), Glyph(37 + 11 * i, 0, kSmallDigits, SMALL_DASH)});
  b = Join({b, Colour(0xFF)});
  // 44 single pixels make a dotted line, every second column of row 6.
  for (int x = 34; x <= 120; x += 2) b = Join({b, Pixel(x, 6)});
  const int load[] = {LETTER_L, LETTER_O, LETTER_A, LETTER_D};
  const int drops[] = {LETTER_D, LETTER_R, LETTER_O, LETTER_P, LETTER_S};
  for (int i = 0; i < 4; ++i) b = Join({b, Glyph(2 + 4 * i, 0, kLetters, load[i])});
  for (int i = 0; i < 5; ++i) b = Join({b, Glyph(2 + 4 * i, 17, kLetters, drops[i])});
  return Join({b, Glyph(22, 17, kSlash, 0), Glyph(27, 17, kLetters, LETTER_S), Glyph(22, 6, kBigDigits, BIG_PERCENT)});
}

TEST_F(Dashboard, SetInterfaceCountRedrawsEverything) {
  // The counts go down, so the clear at the start has to remove interfaces drawn before.
  for (int n : {8, 3, 1, 0}) {
    ASSERT_EQ(SM_SetInterfaceCount(static_cast<uint32_t>(n)), 1);
    Bytes sent = Sent();
    EXPECT_EQ(Hex(sent), Hex(FullDashboard(n))) << n << " interfaces";
    EXPECT_EQ(peer.protocol_errors, 0u);
  }
  // A redraw forgets what was shown: the digits come back whole, the link states are dashes again.
  SM_SetCPULoad(42);
  SM_SetInterfaceCount(2);
  Sent();
  SM_SetCPULoad(42);
  EXPECT_EQ(Hex(Sent()), Hex(Join({Glyph(2, 6, kBigDigits, 4), Glyph(12, 6, kBigDigits, 2)})));
  SM_SetInterfaceLinkStatus(1, SM_LINK_DOWN);
  EXPECT_EQ(Hex(Sent()), "") << "the dash is what the redraw left";
}

TEST_F(Dashboard, CountAboveEightIsRefusedAndChangesNothing) {
  ASSERT_EQ(SM_SetInterfaceCount(3), 1);
  Sent();
  EXPECT_EQ(SM_SetInterfaceCount(9), 0);
  EXPECT_EQ(SM_SetInterfaceCount(0xFFFFFFFFu), 0);
  EXPECT_EQ(Hex(Sent()), "");
  // Interface 3 is the first one outside a count of 3; had 9 been stored or cut to 8, a bar would
  // be drawn.
  SM_SetInterfaceStat(3, 0, 50);
  EXPECT_EQ(Hex(Sent()), "") << "the count is still 3";
}

TEST_F(Dashboard, LoadAndDropDigitsChangeOnlyWhereTheyDiffer) {
  // The steps build on one another, as each sends only the digits that differ from the step
  // before: from 42 to 12 the units stay 2, so the tens alone go out.
  struct {
    const char* what;
    void (*set)(uint8_t);
    int y;
  } counters[] = {{"cpu load", SM_SetCPULoad, 6}, {"drops", SM_SetDropCount, 23}};
  for (const auto& c : counters) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(SM_SetInterfaceCount(8), 1);
    Sent();
    const int y = c.y;
    c.set(150);
    EXPECT_EQ(Hex(Sent()), Hex(Join({Glyph(2, y, kBigDigits, 9), Glyph(12, y, kBigDigits, 9)}))) << "150 shows 99";
    c.set(99);
    EXPECT_EQ(Hex(Sent()), "") << "a repeated 99";
    c.set(255);
    EXPECT_EQ(Hex(Sent()), "") << "255 counts as 99 too";
    c.set(47);
    EXPECT_EQ(Hex(Sent()), Hex(Join({Glyph(2, y, kBigDigits, 4), Glyph(12, y, kBigDigits, 7)})));
    c.set(42);
    EXPECT_EQ(Hex(Sent()), Hex(Glyph(12, y, kBigDigits, 2))) << "only the units";
    c.set(12);
    EXPECT_EQ(Hex(Sent()), Hex(Glyph(2, y, kBigDigits, 1))) << "only the tens";
    c.set(7);
    EXPECT_EQ(Hex(Sent()), Hex(Join({Glyph(2, y, kBigDigits, 0), Glyph(12, y, kBigDigits, 7)}))) << "a leading 0";
    c.set(0);
    EXPECT_EQ(Hex(Sent()), Hex(Glyph(12, y, kBigDigits, 0)));
  }
  // The two counters keep their own caches: a load of 5 leaves the drops' 0 as it was.
  SM_SetCPULoad(5);
  EXPECT_EQ(Hex(Sent()), Hex(Join({Glyph(2, 6, kBigDigits, 0), Glyph(12, 6, kBigDigits, 5)})));
  SM_SetDropCount(0);
  EXPECT_EQ(Hex(Sent()), "");
}

TEST_F(Dashboard, BarsAreClearedThenFilledToTheirHeight) {
  ASSERT_EQ(SM_SetInterfaceCount(8), 1);
  Sent();
  // The height is (percent + 6) / 7 in whole numbers, so 1 percent already shows and 100 gives 106
  // / 7 = 15; the top is 24 less the height, here 9. A top of -1 stands for no filled part. Bars
  // are not remembered: 6 and 7 percent both give height 1 and both are sent in full.
  struct { uint32_t iface, direction; uint8_t percent; int x, top; } cases[] = {
      {0, 0, 100, 36, 9},   // height 15
      {0, 1, 1, 40, 23},    // height 1
      {0, 0, 0, 36, -1},    // cleared only
      {0, 1, 6, 40, 23},    // (6 + 6) / 7 = 1
      {0, 1, 7, 40, 23},
      {0, 1, 8, 40, 22},    // height 2
      {0, 0, 50, 36, 16},   // height 8
      {0, 0, 101, 36, 9},   // counts as 100
      {0, 0, 255, 36, 9},
      {7, 0, 93, 113, 10},  // height 14, the last interface
      {7, 1, 94, 117, 10},  // (94 + 6) / 7 = 14
  };
  for (const auto& c : cases) {
    SM_SetInterfaceStat(c.iface, c.direction, c.percent);
    Bytes expect = Rect(0x00, c.x, 8, c.x + 2, 24);
    if (c.top >= 0) expect = Join({expect, Rect(0xFF, c.x, c.top, c.x + 2, 24)});
    EXPECT_EQ(Hex(Sent()), Hex(expect)) << c.iface << "/" << c.direction << " " << int(c.percent);
  }
  SM_SetInterfaceStat(2, 2, 50);
  EXPECT_EQ(Hex(Sent()), "") << "no third bar";
}

TEST_F(Dashboard, LinkStatesDrawOnChangeAndClearTheSpeedBox) {
  ASSERT_EQ(SM_SetInterfaceCount(8), 1);
  Sent();
  const int x = 59;  // interface 2
  // The 100 reaches to x + 2 + 5 = x + 7, while the box of a G or a dash ends at x + 4 and would
  // leave its last columns standing; hence a clear over the full width.
  const Bytes clear_box = Rect(0x00, x, 0, x + 7, 5);
  const Bytes hundred = Join({Glyph(x, 0, kSpeedGlyphs, SPEED_BAR), Glyph(x + 2, 0, kSpeedGlyphs, SPEED_ZEROS)});
  const Bytes ten = Join({Glyph(x, 0, kSmallDigits, SMALL_ONE_BAR), Glyph(x + 2, 0, kSmallDigits, 0)});
  const Bytes gigabit = Glyph(x, 0, kSmallDigits, SMALL_G);
  const Bytes dash = Glyph(x, 0, kSmallDigits, SMALL_DASH);
  // The order matters: a clear depends on the state shown before, not on the new one. After 10 or
  // 100 the box is cleared, after G, a dash or a blank it is not. A state of -1 is not stored,
  // while 0 and 9 are.
  struct { int32_t state; Bytes expect; const char* what; } steps[] = {
      {2, hundred, "100 at x = 59"},
      {2, {}, "the same state again"},
      {3, Join({clear_box, gigabit}), "from 100 the box is cleared first"},
      {1, ten, "from G no clear"},
      {4, Join({clear_box, dash}), "from 10 the box is cleared"},
      {0, {}, "blank draws nothing"},
      {2, hundred, ""},
      {0, clear_box, "blank after 100: only the clear"},
      {9, {}, "an unknown state draws nothing"},
      {4, dash, "and is remembered: 4 differs from it"},
      {-1, {}, "no state"},
      {4, {}, "no state kept the dash"},
      {1, ten, ""},
      {-1, {}, "no state after 10 leaves the 10 alone"},
      {1, {}, "the 10 is still the state shown"},
  };
  for (const auto& s : steps) {
    SM_SetInterfaceLinkStatus(2, s.state);
    EXPECT_EQ(Hex(Sent()), Hex(s.expect)) << s.state << " " << s.what;
  }
  SM_SetInterfaceLinkStatus(1, -1);
  EXPECT_EQ(Hex(Sent()), "");
  SM_SetInterfaceLinkStatus(1, SM_LINK_DOWN);
  EXPECT_EQ(Hex(Sent()), "") << "interface 1 still shows its dash";
}

TEST_F(Dashboard, InterfacesAtOrAboveTheCountAreIgnored) {
  for (uint32_t count : {0u, 3u, 8u}) {
    ASSERT_EQ(SM_SetInterfaceCount(count), 1);
    Sent();
    // With a count of 0 even interface 0 is refused. In 32 bits 36 + 11 * 0xFFFFFFFF wraps to 25,
    // a column on the screen, so the index has to be refused before a position is computed from
    // it.
    for (uint32_t iface : {count, count + 1, 100u, 0xFFFFFFFFu}) {
      SM_SetInterfaceStat(iface, 0, 50);
      SM_SetInterfaceStat(iface, 1, 50);
      SM_SetInterfaceLinkStatus(iface, SM_LINK_100);
      EXPECT_EQ(Hex(Sent()), "") << "count " << count << " interface " << iface;
    }
    // The last valid interface still answers, which shows that the silence above was no dead port.
    // 0 percent sends the clear alone.
    if (count) {
      SM_SetInterfaceStat(count - 1, 0, 0);
      EXPECT_EQ(Hex(Sent()), Hex(Rect(0, 36 + 11 * (count - 1), 8, 38 + 11 * (count - 1), 24)));
    }
  }
}

TEST_F(Dashboard, WithoutAMonitorPortNothingIsSent) {
  MonitorReset();
  EXPECT_EQ(MonitorPort(), -1);
  // The result is still 1: it says that the count was accepted, not that anything was sent.
  EXPECT_EQ(SM_SetInterfaceCount(8), 1);
  SM_SetCPULoad(42);
  SM_SetDropCount(7);
  SM_SetInterfaceLinkStatus(0, SM_LINK_100);
  SM_SetInterfaceStat(0, 0, 100);
  SM_ShowStoredImage(1);
  SmLine(0, 0, 1, 1);
  EXPECT_EQ(Hex(Sent()), "");
}
}  // namespace
