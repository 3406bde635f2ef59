#include "tests/unit/console/screen_fixture.h"

namespace {

std::vector<SimPortWrite> CrtWrites() {
  std::vector<SimPortWrite> writes;
  for (const SimPortWrite& w : SimPortWrites()) {
    if (w.port == 0x3D4 || w.port == 0x3D5) writes.push_back(w);
  }
  return writes;
}

void ExpectRegionBlank(int first_row, int end_row, uint16_t blank) {
  for (int r = first_row; r < end_row; ++r) {
    for (int c = 0; c < 80; ++c) ASSERT_EQ(VideoCell(c, r), blank) << "cell " << c << "," << r;
  }
}

}  // namespace

TEST_F(ScreenTest, ClearShowsDefaultBlanksAndResetsColoursAndCursor) {
  ConsoleSetColor(2);
  ConsoleSetBGColor(4);
  ConsoleTextOut("some text\r\nmore");
  ConsoleMoveXY(5, 7);
  FillVideo(0xEEEE);
  ConsoleClear();
  ExpectRegionBlank(0, 25, kDefaultBlank);
  EXPECT_EQ(ConsoleForeground(), 7);
  EXPECT_EQ(ConsoleBackground(), 1);
  EXPECT_EQ(ConsoleCursorRow(), 0);
  EXPECT_EQ(ConsoleCursorColumn(), 0);
  EXPECT_EQ(VideoCell(0, 25), 0xEEEE);  // below the 25-row screen
}

TEST_F(ScreenTest, TextIsStoredWithTheAttributeOfTheCall) {
  ConsoleSetColor(0x1E);  // only the low 4 bits reach the attribute
  ConsoleSetBGColor(4);
  ConsoleMoveXY(3, 2);
  ConsoleTextOut("Hi");
  EXPECT_EQ(VideoCell(3, 2), 0x4E48);
  EXPECT_EQ(VideoCell(4, 2), 0x4E69);
  EXPECT_EQ(VideoCell(5, 2), kDefaultBlank);
  EXPECT_EQ(ConsoleGetCursorX(), 5);
  EXPECT_EQ(ConsoleCursorRow(), 2);
  EXPECT_EQ(ConsoleNormalAttribute(), 0x4E);
  EXPECT_EQ(ConsoleModelCell(3, 2), 0x4E48);
}

TEST_F(ScreenTest, PutCharWritesTheLowByteAndNulWritesNothing) {
  ConsolePutChar(0x141);
  EXPECT_EQ(VideoCell(0, 0), 0x1741);
  ConsolePutChar(0);
  EXPECT_EQ(ConsoleGetCursorX(), 1);
  ConsolePutChar('\x01');  // control codes are characters
  EXPECT_EQ(VideoCell(1, 0), 0x1701);
}

TEST_F(ScreenTest, EmptyOrNullTextChangesNothing) {
  ConsoleEnableCursor();
  ConsoleMoveXY(4, 4);
  SimClearPortWrites();
  FillVideo(0xEEEE);
  ConsoleTextOut("");
  ConsoleTextOut(nullptr);
  for (uint32_t i = 0; i < kVideoCells; ++i) ASSERT_EQ(Video()[i], 0xEEEE);
  EXPECT_TRUE(CrtWrites().empty());
  EXPECT_EQ(ConsoleGetCursorX(), 4);
}

// Video memory holds a sentinel; only the units the write changed in the model may be written.
struct MirrorCase {
  int column, row;
  const char* text;
  std::vector<uint32_t> units;
};

class MirrorWrites : public ScreenTest, public ::testing::WithParamInterface<MirrorCase> {};

TEST_P(MirrorWrites, OnlyUnitsThatDifferReachVideoMemory) {
  const MirrorCase& c = GetParam();
  ConsoleMoveXY(c.column, c.row);
  FillVideo(0xEEEE);
  std::vector<uint16_t> before = VideoSnapshot();
  ConsoleTextOut(c.text);
  std::vector<uint16_t> after = VideoSnapshot();
  EXPECT_EQ(ChangedUnits(before, after), c.units);
  for (uint32_t u : c.units) {
    EXPECT_EQ(after[2 * u], ConsoleModelCell((2 * u) % 80, (2 * u) / 80));
    EXPECT_EQ(after[2 * u + 1], ConsoleModelCell((2 * u + 1) % 80, (2 * u + 1) / 80));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Screen, MirrorWrites,
    ::testing::Values(MirrorCase{10, 3, "AB", {125}},  // both cells in one unit
                      MirrorCase{11, 3, "A", {125}},   // the unit is written whole
                      MirrorCase{78, 3, "ABC", {159, 160}},  // wraps into row 4
                      MirrorCase{5, 3, "\r\nxy", {160}},     // starts after the line break
                      MirrorCase{5, 3, " ", {}},             // same as the model already held
                      MirrorCase{0, 0, "a\nb", {0, 40}}));

// A cell written with echo off is in the model only; a write that refreshes the whole lower window
// brings it to video memory, a write that copies only its own run does not.
struct RefreshCase {
  const char* text;
  bool full;
};

class RefreshRule : public ScreenTest, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshRule, MultiLineWritesCompareTheWholeRegion) {
  ConsoleSetScreenEcho(0);
  ConsoleMoveXY(0, 20);
  ConsoleTextOut("P");
  ConsoleSetScreenEcho(1);
  ASSERT_EQ(VideoCell(0, 20), kDefaultBlank);
  ConsoleMoveXY(0, 5);
  ConsoleTextOut(GetParam().text);
  EXPECT_EQ(VideoCell(0, 20) == 0x1750, GetParam().full) << GetParam().text;
  for (int r : {5, 6}) {
    for (int c = 0; c < 4; ++c) EXPECT_EQ(VideoCell(c, r), ConsoleModelCell(c, r)) << c << "," << r;
  }
}

INSTANTIATE_TEST_SUITE_P(Screen, RefreshRule,
                         ::testing::Values(RefreshCase{"abc", false}, RefreshCase{"abc\r\n", false},
                                           RefreshCase{"\nb", false}, RefreshCase{"a\nb", true},
                                           RefreshCase{"a\rb", true}, RefreshCase{"ab\b", false}));

// A single-run write compares 2 * count + 2 cells from its start, so a pending model change just
// inside that stretch is shown with it and one just beyond it is not.
TEST_F(ScreenTest, SingleRunCopiesTwiceItsLengthPlusTwoCells) {
  struct Case {
    int pending_column;
    bool shown;
  };
  for (const Case& c : {Case{9, true}, Case{10, false}, Case{11, false}}) {
    SetUp();
    ConsoleSetScreenEcho(0);
    ConsoleMoveXY(c.pending_column, 0);
    ConsoleTextOut("Q");
    ConsoleSetScreenEcho(1);
    ConsoleMoveXY(0, 0);
    ConsoleTextOut("abcd");
    EXPECT_EQ(VideoCell(c.pending_column, 0) == 0x1751, c.shown) << c.pending_column;
    EXPECT_EQ(VideoText(0, 0, 4), "abcd");
  }
}

TEST_F(ScreenTest, ColumnSeventyNineWrapsAndTheLastRowScrollsLazily) {
  ConsoleMoveXY(79, 3);
  ConsoleTextOut("x");
  EXPECT_EQ(ConsoleCursorColumn(), 0);
  EXPECT_EQ(ConsoleCursorRow(), 4);

  ConsoleMoveXY(0, 0);
  ConsoleTextOut("top");
  ConsoleMoveXY(79, 24);
  ConsoleTextOut("x");
  EXPECT_EQ(ConsoleCursorRow(), 25);
  EXPECT_EQ(VideoText(0, 0, 3), "top");  // not scrolled yet
  EXPECT_EQ(VideoCell(79, 24), 0x1778);
  ConsoleTextOut("y");
  EXPECT_EQ(VideoText(0, 0, 3), "   ");
  EXPECT_EQ(VideoCell(79, 23), 0x1778);
  EXPECT_EQ(VideoCell(0, 24), 0x1779);
  EXPECT_EQ(VideoCell(79, 24), kDefaultBlank);
  EXPECT_EQ(ConsoleCursorRow(), 24);
  EXPECT_EQ(ConsoleCursorColumn(), 1);
}

TEST_F(ScreenTest, LineFeedOnTheLastRowWaitsForTheNextCharacter) {
  ConsoleMoveXY(0, 24);
  ConsoleTextOut("x\n");
  EXPECT_EQ(ConsoleCursorRow(), 25);
  EXPECT_EQ(ConsoleCursorColumn(), 0);
  EXPECT_EQ(VideoCell(0, 24), 0x1778);
  EXPECT_EQ(VideoCell(0, 23), kDefaultBlank);
  ConsoleTextOut("y");
  EXPECT_EQ(VideoCell(0, 23), 0x1778);
  EXPECT_EQ(VideoCell(0, 24), 0x1779);
  EXPECT_EQ(VideoText(24, 1, 79), std::string(79, ' '));
  EXPECT_EQ(ConsoleCursorRow(), 24);
  EXPECT_EQ(ConsoleCursorColumn(), 1);
}

TEST_F(ScreenTest, ManyLinesScrollInOneCall) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "line " + std::to_string(i) + "\r\n";
  ConsoleTextOut(text.c_str());
  for (int r = 0; r < 25; ++r) EXPECT_EQ(VideoText(r, 0, 7), "line " + std::to_string(r + 15)) << r;
  EXPECT_EQ(ConsoleCursorRow(), 25);
}

TEST_F(ScreenTest, BackspaceErasesWithTheNormalAttributeAndNeverLeavesTheRow) {
  ConsoleSetColor(4);
  ConsoleTextOut("ab");  // normal attribute 0x14
  ConsoleSetColor(2);
  ConsoleTextOut("\b");
  EXPECT_EQ(VideoCell(1, 0), 0x1420);
  EXPECT_EQ(VideoCell(0, 0), 0x1461);
  EXPECT_EQ(ConsoleGetCursorX(), 1);

  ConsoleMoveXY(0, 3);
  ConsoleTextOut("\b");
  EXPECT_EQ(ConsoleCursorRow(), 3);
  EXPECT_EQ(ConsoleGetCursorX(), 0);
  ConsoleMoveXY(79, 2);
  ConsoleTextOut("z");  // now at column 0 of row 3
  ConsoleTextOut("\b");
  EXPECT_EQ(ConsoleCursorRow(), 3);
  EXPECT_EQ(VideoCell(79, 2) & 0xFF, 'z');
}

TEST_F(ScreenTest, BackspaceRunsBeforeTheStartAreCopied) {
  ConsoleTextOut("abcdef");
  FillVideo(0xEEEE);
  ConsoleTextOut("\b\b\bX");
  EXPECT_EQ(VideoText(0, 2, 3), "cX ");
  EXPECT_EQ(VideoCell(5, 0), kDefaultBlank);
}

TEST_F(ScreenTest, EchoOffChangesOnlyTheModelUntilRefresh) {
  ConsoleEnableCursor();
  std::vector<uint16_t> before = VideoSnapshot();
  SimClearPortWrites();
  ConsoleSetScreenEcho(0);
  ConsoleTextOut("hidden\r\nsecond");
  EXPECT_EQ(VideoSnapshot(), before);
  EXPECT_TRUE(CrtWrites().empty());
  EXPECT_EQ(ConsoleCursorRow(), 1);
  EXPECT_EQ(ConsoleModelCell(0, 0), 0x1768);

  ConsoleRefreshScreen(1);
  EXPECT_EQ(VideoText(0, 0, 6), "hidden");
  EXPECT_EQ(VideoText(1, 0, 6), "second");
}

TEST_F(ScreenTest, RefreshWithoutFullWritesOnlyDifferences) {
  ConsoleTextOut("shown");
  FillVideo(0xEEEE);
  ConsoleRefreshScreen(0);
  EXPECT_EQ(VideoCell(0, 0), 0xEEEE);  // the mirror already matches the model
  ConsoleSetScreenEcho(0);
  ConsoleMoveXY(0, 9);
  ConsoleTextOut("new");
  ConsoleRefreshScreen(0);
  EXPECT_EQ(VideoText(9, 0, 3), "new");
  EXPECT_EQ(VideoCell(0, 0), 0xEEEE);
  ConsoleRefreshScreen(1);
  EXPECT_EQ(VideoText(0, 0, 5), "shown");
  ExpectRegionBlank(10, 25, kDefaultBlank);
}

TEST_F(ScreenTest, ClearAndClearLineWithEchoOffAreShownByARefresh) {
  ConsoleTextOut("first\r\nsecond");
  ConsoleSetScreenEcho(0);
  ConsoleClearLine(1);
  EXPECT_EQ(VideoText(1, 0, 6), "second");
  ConsoleRefreshScreen(0);
  EXPECT_EQ(VideoText(1, 0, 6), "      ");
  ConsoleClear();
  EXPECT_EQ(VideoText(0, 0, 5), "first");
  ConsoleRefreshScreen(0);
  ExpectRegionBlank(0, 25, kDefaultBlank);
}

TEST_F(ScreenTest, ReservedRowsAreNeverWrittenOrScrolled) {
  ASSERT_EQ(ConsoleReserveRows(0, 2), 1);
  ASSERT_EQ(ConsoleReserveRows(1, 3), 1);
  FillVideo(0xEEEE);
  ConsoleRefreshScreen(1);  // the region rows 2..21 only
  std::string text;
  for (int i = 0; i < 30; ++i) text += "L" + std::to_string(10 + i) + "\r\n";
  ConsoleMoveXY(0, 0);  // above the region: moved down to its first row
  ConsoleTextOut(text.c_str());
  for (int r = 2; r < 22; ++r) EXPECT_EQ(VideoText(r, 0, 3), "L" + std::to_string(20 + r - 2)) << r;
  for (int r : {0, 1, 22, 23, 24}) {
    for (int c = 0; c < 80; ++c) ASSERT_EQ(VideoCell(c, r), 0xEEEE) << c << "," << r;
  }
  EXPECT_EQ(ConsoleCursorRow(), 22);

  ConsoleMoveXY(6, 0);
  ConsoleTextOut("q");
  EXPECT_EQ(VideoCell(6, 2) & 0xFF, 'q');
  ConsoleMoveXY(0, 23);  // in the bottom reservation: scrolls and lands on the region's last row
  ConsoleTextOut("z");
  EXPECT_EQ(VideoCell(0, 21) & 0xFF, 'z');
  EXPECT_EQ(VideoText(20, 0, 3), "L39");
  EXPECT_EQ(VideoCell(0, 23), 0xEEEE);
}

TEST_F(ScreenTest, OneRowRegionScrollsOnlyItself) {
  ConsoleMoveXY(0, 23);
  ConsoleTextOut("keep");
  ASSERT_EQ(ConsoleReserveRows(0, 24), 1);
  ConsoleMoveXY(0, 24);
  ConsoleTextOut("a\nb");
  EXPECT_EQ(VideoText(23, 0, 4), "keep");
  EXPECT_EQ(VideoText(24, 0, 2), "b ");
}

// The fill attribute of the row a scroll opens.
TEST_F(ScreenTest, ScrollFillAttribute) {
  struct Case {
    bool print_first, inverse;
    int fill;
  };
  for (const Case& c : {Case{false, false, 0x14}, Case{true, false, 0x12}, Case{true, true, 0x42}}) {
    SetUp();
    ConsoleSetColor(4);
    ConsoleTextOut("a\r");  // normal attribute 0x14
    if (c.inverse) {
      ConsoleSetColor(2);
      ConsoleSetBGColor(4);
      ConsoleInvMode(1);  // writes in 0x24
    } else {
      ConsoleSetColor(2);  // writes in 0x12
    }
    ConsoleMoveXY(0, 24);
    ConsoleTextOut(c.print_first ? "x\ny" : "\ny");
    EXPECT_EQ(VideoCell(40, 24), c.fill << 8 | 0x20) << c.print_first << c.inverse;
    EXPECT_EQ(ConsoleNormalAttribute(), c.inverse ? 0x42 : 0x12);
  }
}

TEST_F(ScreenTest, LowerScrollLimitRefreshesOnlyTheBottomRows) {
  std::string text;
  for (int i = 0; i < 25; ++i) text += "L" + std::to_string(10 + i) + (i < 24 ? "\r\n" : "");
  ConsoleTextOut(text.c_str());
  ASSERT_EQ(ConsoleSetLowerScrollLim(5), 1);
  ConsoleTextOut("\r\nnew");
  EXPECT_EQ(VideoText(0, 0, 3), "L10");  // the upper rows keep what video memory showed
  EXPECT_EQ(VideoText(19, 0, 3), "L29");
  EXPECT_EQ(VideoText(20, 0, 3), "L31");
  EXPECT_EQ(VideoText(23, 0, 3), "L34");
  EXPECT_EQ(VideoText(24, 0, 3), "new");
  ConsoleRefreshScreen(0);
  EXPECT_EQ(VideoText(0, 0, 3), "L11");
  EXPECT_EQ(VideoText(19, 0, 3), "L30");
}

TEST_F(ScreenTest, LowerScrollLimitStaysInsideTheRegion) {
  ASSERT_EQ(ConsoleReserveRows(1, 2), 1);
  ASSERT_EQ(ConsoleSetLowerScrollLim(3), 1);
  FillVideo(0xEEEE);
  ConsoleRefreshScreen(1);
  ConsoleMoveXY(0, 22);
  ConsoleTextOut("a\nb");  // scrolls the region 0..22
  EXPECT_EQ(VideoCell(0, 21) & 0xFF, 'a');
  EXPECT_EQ(VideoCell(0, 22) & 0xFF, 'b');
  EXPECT_EQ(VideoCell(0, 23), 0xEEEE);
  EXPECT_EQ(VideoCell(0, 24), 0xEEEE);
}

TEST(ScreenLimits, LowerScrollLimitRefusals) {
  struct Case {
    uint32_t top, bottom, count;
    int result;
  };
  for (const Case& c : {Case{0, 0, 24, 1}, Case{0, 0, 25, 0}, Case{0, 0, 0, 1}, Case{10, 10, 5, 0},
                        Case{10, 10, 4, 1}, Case{0, 0, 0x105, 1}}) {
    SimInit();
    ConsoleSetResolution(1);
    ConsoleSetResolution(0);
    ASSERT_EQ(ConsoleReserveRows(0, c.top), 1);
    ASSERT_EQ(ConsoleReserveRows(1, c.bottom), 1);
    ASSERT_EQ(ConsoleSetLowerScrollLim(2), 1);
    EXPECT_EQ(ConsoleSetLowerScrollLim(c.count), c.result) << c.top << " " << c.bottom << " " << c.count;
    EXPECT_EQ(ConsoleLowerScrollLimit(), c.result ? (c.count & 0xFF) : 2u);
  }
}

TEST(ScreenLimits, ReserveRowsRefusals) {
  struct Case {
    uint32_t top, bottom, which, count;
    int result;
  };
  for (const Case& c : {Case{0, 0, 0, 24, 1}, Case{0, 0, 0, 25, 0}, Case{0, 0, 1, 24, 1}, Case{0, 0, 2, 1, 0},
                        Case{0, 5, 0, 20, 0}, Case{0, 5, 0, 19, 1}, Case{21, 0, 1, 3, 1},
                        Case{21, 0, 1, 4, 0}, Case{3, 0, 0, 0, 1}, Case{0, 0, 0, 0x10001, 0}}) {
    SimInit();
    ConsoleSetResolution(1);
    ConsoleSetResolution(0);
    ASSERT_EQ(ConsoleReserveRows(0, c.top), 1);
    ASSERT_EQ(ConsoleReserveRows(1, c.bottom), 1);
    EXPECT_EQ(ConsoleReserveRows(c.which, c.count), c.result) << c.which << " " << c.count;
    uint32_t top = c.result && c.which == 0 ? c.count : c.top;
    uint32_t bottom = c.result && c.which == 1 ? c.count : c.bottom;
    EXPECT_EQ(ConsoleReservedTop(), top);
    EXPECT_EQ(ConsoleReservedBottom(), bottom);
  }
}

TEST_F(ScreenTest, ReservingRowsNeitherClearsNorMovesTheCursor) {
  ConsoleMoveXY(7, 1);
  ConsoleTextOut("x");
  ASSERT_EQ(ConsoleReserveRows(0, 3), 1);
  EXPECT_EQ(VideoCell(7, 1) & 0xFF, 'x');
  EXPECT_EQ(ConsoleCursorRow(), 1);
  EXPECT_EQ(ConsoleGetCursorX(), 8);
}

TEST_F(ScreenTest, MoveXYChecksTheRangeAndUsesLowBytes) {
  struct Case {
    uint32_t column, row;
    bool moves;
  };
  for (const Case& c : {Case{79, 24, true}, Case{80, 0, false}, Case{0, 25, false}, Case{0x105, 0x102, true}}) {
    ConsoleMoveXY(1, 1);
    ConsoleMoveXY(c.column, c.row);
    EXPECT_EQ(ConsoleGetCursorX(), c.moves ? (c.column & 0xFF) : 1u) << c.column << "," << c.row;
    EXPECT_EQ(ConsoleCursorRow(), c.moves ? (c.row & 0xFF) : 1u);
  }
  ConsoleSetResolution(1);
  ConsoleMoveXY(0, 49);
  EXPECT_EQ(ConsoleCursorRow(), 49);
}

TEST_F(ScreenTest, RelativeMoves) {
  struct Case {
    uint16_t column, row;
    uint32_t direction, count;
    uint16_t to_column, to_row;
  };
  for (const Case& c : {Case{10, 10, 0, 3, 10, 7}, Case{10, 2, 0, 5, 10, 0}, Case{10, 3, 0, 3, 10, 0},
                        Case{10, 10, 1, 14, 10, 24}, Case{10, 10, 1, 15, 10, 25}, Case{10, 10, 1, 100, 10, 25},
                        Case{70, 0, 2, 9, 79, 0}, Case{70, 0, 2, 10, 80, 0}, Case{5, 0, 3, 2, 3, 0},
                        Case{5, 0, 3, 9, 0, 0}, Case{5, 5, 4, 1, 5, 5}, Case{10, 10, 0, 0x10003, 10, 7}}) {
    ConsoleMoveXY(c.column, c.row);
    ConsoleRelativeMoveCursor(c.direction, c.count);
    EXPECT_EQ(ConsoleCursorColumn(), c.to_column) << c.direction << " " << c.count;
    EXPECT_EQ(ConsoleCursorRow(), c.to_row) << c.direction << " " << c.count;
  }
}

TEST_F(ScreenTest, MovingBelowTheLastRowScrollsBeforeTheNextCharacter) {
  ConsoleMoveXY(0, 0);
  ConsoleTextOut("top");
  ConsoleMoveXY(10, 10);
  ConsoleRelativeMoveCursor(1, 100);
  EXPECT_EQ(ConsoleCursorRow(), 25);
  ConsoleTextOut("z");
  EXPECT_EQ(VideoCell(10, 24) & 0xFF, 'z');
  EXPECT_EQ(VideoText(0, 0, 3), "   ");
}

TEST_F(ScreenTest, ColumnEightyContinuesOnTheNextRow) {
  ConsoleMoveXY(70, 3);
  ConsoleRelativeMoveCursor(2, 20);
  ConsoleTextOut("zy");
  EXPECT_EQ(VideoText(4, 0, 2), "zy");
  EXPECT_EQ(ConsoleCursorRow(), 4);
  EXPECT_EQ(ConsoleCursorColumn(), 2);
  EXPECT_EQ(VideoText(3, 70, 10), std::string(10, ' '));

  // On the last row of the 50-row screen it scrolls instead of writing past the model.
  ConsoleSetResolution(1);
  ConsoleClear();
  ConsoleMoveXY(0, 48);
  ConsoleTextOut("above");
  ConsoleMoveXY(75, 49);
  ConsoleRelativeMoveCursor(2, 20);
  ConsoleTextOut("w");
  EXPECT_EQ(VideoText(47, 0, 5), "above");
  EXPECT_EQ(VideoCell(0, 49) & 0xFF, 'w');
  EXPECT_EQ(ConsoleCursorRow(), 49);
}

TEST_F(ScreenTest, ClearLineUsesTheCurrentAttributeAndSkipsReservedRows) {
  ConsoleTextOut("r0\r\nr1\r\nr2\r\nr3");
  ConsoleSetColor(4);
  ConsoleClearLine(0x101);  // low byte: row 1
  EXPECT_EQ(VideoCell(0, 1), 0x1420);
  EXPECT_EQ(VideoCell(79, 1), 0x1420);
  EXPECT_EQ(VideoText(0, 0, 2), "r0");
  EXPECT_EQ(ConsoleCursorRow(), 3);
  EXPECT_EQ(ConsoleGetCursorX(), 2);

  ASSERT_EQ(ConsoleReserveRows(0, 1), 1);
  ConsoleClearLine(0);
  EXPECT_EQ(VideoText(0, 0, 2), "r0");
  EXPECT_EQ(ConsoleModelCell(0, 0) & 0xFF, 'r');
  ConsoleClearLine(25);

  ConsoleClearCurrentLine();
  EXPECT_EQ(VideoCell(0, 3), 0x1420);
  EXPECT_EQ(VideoText(2, 0, 2), "r2");
}

TEST_F(ScreenTest, InverseModeSwapsColoursOnceAndSurvivesClear) {
  ConsoleSetColor(2);
  ConsoleSetBGColor(4);
  ConsoleInvMode(1);
  ConsoleInvMode(1);
  EXPECT_EQ(ConsoleForeground(), 4);
  EXPECT_EQ(ConsoleBackground(), 2);
  EXPECT_EQ(ConsoleAttribute(), 0x24);
  ConsoleClear();
  EXPECT_TRUE(ConsoleInverse());
  EXPECT_EQ(ConsoleForeground(), 7);
  EXPECT_EQ(ConsoleBackground(), 1);
  ConsoleInvMode(0x100);  // low byte 0: off
  EXPECT_FALSE(ConsoleInverse());
  EXPECT_EQ(ConsoleForeground(), 1);
  EXPECT_EQ(ConsoleBackground(), 7);
  ConsoleInvMode(0);
  EXPECT_EQ(ConsoleForeground(), 1);
}

TEST_F(ScreenTest, HardwareCursorRegisters) {
  ConsoleMoveXY(10, 5);
  EXPECT_TRUE(CrtWrites().empty());  // off: not followed
  ConsoleEnableCursor();
  EXPECT_EQ(ConsoleGetCursorStatus(), 1);
  EXPECT_EQ(SimCrtRegister(0x0A), 0x00);
  EXPECT_EQ(SimCrtRegister(0x0B), 0x0F);
  EXPECT_EQ(CrtWrites().size(), 4u);  // shown, not moved

  SimClearPortWrites();
  ConsoleMoveXY(10, 5);  // 410 = 0x019A
  std::vector<SimPortWrite> w = CrtWrites();
  ASSERT_EQ(w.size(), 4u);
  const uint16_t expected[4][2] = {{0x3D4, 0x0E}, {0x3D5, 0x01}, {0x3D4, 0x0F}, {0x3D5, 0x9A}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(w[i].port, expected[i][0]);
    EXPECT_EQ(w[i].value, expected[i][1]);
    EXPECT_EQ(w[i].width, 1);
  }

  ConsoleTextOut("ab\r\n");
  EXPECT_EQ(SimCrtRegister(0x0E), 0x01);
  EXPECT_EQ(SimCrtRegister(0x0F), 0xE0);  // 480: row 6
  ConsoleRelativeMoveCursor(2, 3);
  EXPECT_EQ(SimCrtRegister(0x0F), 0xE3);

  ConsoleDisableCursor();
  EXPECT_EQ(ConsoleGetCursorStatus(), 0);
  EXPECT_EQ(SimCrtRegister(0x0A), 0xFF);
  EXPECT_EQ(SimCrtRegister(0x0B), 0xFF);
  SimClearPortWrites();
  ConsoleTextOut("x");
  ConsoleMoveXY(1, 1);
  EXPECT_TRUE(CrtWrites().empty());
}

namespace {
std::vector<SimBiosCall> BiosCallsSince(size_t first) {
  const std::vector<SimBiosCall>& all = SimBiosCalls();
  return std::vector<SimBiosCall>(all.begin() + first, all.end());
}

void ExpectVideoCalls(const std::vector<SimBiosCall>& calls, const std::vector<std::pair<uint16_t, uint8_t>>& want) {
  ASSERT_EQ(calls.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(calls[i].intno, 0x10) << i;
    EXPECT_EQ(calls[i].eax & 0xFFFF, want[i].first) << i;
    EXPECT_EQ(calls[i].ebx & 0xFF, want[i].second) << i;
  }
}
}  // namespace

TEST_F(ScreenTest, SetResolutionMakesTheBiosCallsInOrder) {
  ASSERT_EQ(ConsoleReserveRows(0, 2), 1);
  ASSERT_EQ(ConsoleSetLowerScrollLim(3), 1);
  ConsoleSetScreenEcho(0);
  ConsoleMoveXY(4, 20);

  size_t first = SimBiosCalls().size();
  ConsoleSetResolution(1);
  ExpectVideoCalls(BiosCallsSince(first), {{0x1202, 0x30}, {0x0003, 0}, {0x1112, 0x00}, {0x0500, 0}, {0x1003, 0x00}});
  EXPECT_EQ(SimVgaRows(), 50);
  EXPECT_EQ(ConsoleRows(), 50);
  EXPECT_EQ(ConsoleReservedTop(), 0);
  EXPECT_EQ(ConsoleLowerScrollLimit(), 0);
  EXPECT_TRUE(ConsoleEcho());
  EXPECT_EQ(ConsoleCursorRow(), 20);  // left for the caller's clear
  EXPECT_EQ(ConsoleGetCursorX(), 4);

  first = SimBiosCalls().size();
  ConsoleSetResolution(0);
  ExpectVideoCalls(BiosCallsSince(first), {{0x1202, 0x30}, {0x0003, 0}, {0x0500, 0}});
  EXPECT_EQ(SimVgaRows(), 25);
  EXPECT_EQ(ConsoleRows(), 25);
}

TEST_F(ScreenTest, SetResolutionToTheCurrentOrAnUnknownModeIsIgnored) {
  ASSERT_EQ(ConsoleReserveRows(1, 2), 1);
  ASSERT_EQ(ConsoleSetLowerScrollLim(3), 1);
  ConsoleSetScreenEcho(0);
  size_t first = SimBiosCalls().size();
  ConsoleSetResolution(0);
  ConsoleSetResolution(2);
  ConsoleSetResolution(0x101);
  EXPECT_EQ(SimBiosCalls().size(), first);
  EXPECT_EQ(ConsoleRows(), 25);
  EXPECT_EQ(ConsoleReservedBottom(), 2);
  EXPECT_EQ(ConsoleLowerScrollLimit(), 3);
  EXPECT_FALSE(ConsoleEcho());
}

TEST_F(ScreenTest, FiftyRowModeScrollsAtRowFifty) {
  ConsoleSetResolution(1);
  ConsoleClear();
  ExpectRegionBlank(0, 50, kDefaultBlank);
  ConsoleMoveXY(0, 0);
  ConsoleTextOut("top");
  ConsoleMoveXY(0, 49);
  ConsoleTextOut("x\n");
  EXPECT_EQ(VideoText(0, 0, 3), "top");
  EXPECT_EQ(ConsoleCursorRow(), 50);
  ConsoleTextOut("y");
  EXPECT_EQ(VideoCell(0, 48) & 0xFF, 'x');
  EXPECT_EQ(VideoCell(0, 49) & 0xFF, 'y');
  EXPECT_EQ(VideoText(0, 0, 3), "   ");
}
