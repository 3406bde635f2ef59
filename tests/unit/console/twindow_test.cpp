// Text windows on the simulated PC: what reaches video memory at 0xB8000 and COM1 after each
// refresh, the eight handle slots, and the cost of a refresh on the serial console.
#include <cstdio>
#include <string>
#include <vector>
#include "loader/memory/memory.h"
#include "tests/unit/console/screen_fixture.h"
#include "tests/unit/input/input_fixture.h"

namespace {
const std::string E = "\x1b";
constexpr uint16_t kInverseBlank = 0x7120;

class TWindowTest : public SerialConsoleTest {
 protected:
  void SetUp() override {
    SerialConsoleTest::SetUp();
    ASSERT_EQ(PoolInit(UserPool(), 0x01000000, 0x00400000), 1);
    ConsoleClear();
    TWindowInit();
    Sent();
    SimClearPortWrites();
    picture_.assign(80 * 25, kDefaultBlank);
  }
  void TearDown() override {
    for (HandleHeader* h : windows_) TWindowDelete(h);
    InputTest::TearDown();
  }
  HandleHeader* Create(uint32_t flags, uint32_t top, uint32_t left, uint32_t height, uint32_t width) {
    HandleHeader* h = TWindowCreate(flags, top, left, height, width);
    if (h) windows_.push_back(h);
    return h;
  }
  static std::string Sent() { return SimUartTakeTransmitted(0); }
  // The expected picture: text put at (column, row) in normal (0x17) or inverse (0x71) colours.
  void Expect(int column, int row, const std::string& text, bool inverse = false) {
    for (size_t i = 0; i < text.size(); ++i)
      picture_[row * 80 + column + i] = static_cast<uint16_t>((inverse ? 0x7100 : 0x1700) | static_cast<uint8_t>(text[i]));
  }
  void ExpectScreen() {
    std::vector<uint16_t> video = VideoSnapshot();
    for (int i = 0; i < 80 * 25; ++i)
      ASSERT_EQ(video[i], picture_[i]) << "cell " << i % 80 << "," << i / 80 << "\n" << SimScreenText();
  }
  std::vector<HandleHeader*> windows_;
  std::vector<uint16_t> picture_;
};

TEST_F(TWindowTest, CreateAcceptsOnlyWindowsThatFitTheScreen) {
  const struct {
    uint32_t top, left, height, width;
    bool ok;
  } cases[] = {
      {0, 0, 25, 80, true},          {1, 0, 25, 80, false},  {0, 1, 25, 80, false},
      {24, 79, 1, 1, true},          {0, 0, 0, 10, false},   {0, 0, 10, 0, false},
      {25, 0, 1, 1, false},          {0, 80, 1, 1, false},   {0xFFFFFFF0u, 0, 0x20, 1, false},
      {0, 0xFFFFFFF0u, 1, 0x20, false}, {0, 0, 1, 0xFFFFFFFFu, false},
      {20, 70, 6, 10, false},        {20, 70, 5, 10, true},  {0, 75, 1, 6, false},
      {0, 75, 1, 5, true},           {0, 0, 26, 1, false},   {0, 0, 1, 81, false},
  };
  for (const auto& c : cases) {
    HandleHeader* h = Create(0, c.top, c.left, c.height, c.width);
    EXPECT_EQ(h != nullptr, c.ok) << c.top << "," << c.left << " " << c.height << "x" << c.width;
    if (h) {
      EXPECT_EQ(TWindowDelete(h), 1);
    }
  }
  windows_.clear();
}

TEST_F(TWindowTest, EightWindowsAtMostAndClosedHandlesAreRefused) {
  HandleHeader* h[8];
  for (int i = 0; i < 8; ++i) ASSERT_NE(h[i] = Create(0, i, 0, 1, 10), nullptr) << i;
  EXPECT_EQ(TWindowCreate(0, 10, 0, 1, 10), nullptr);
  EXPECT_EQ(TWindowDelete(h[3]), 1);
  HandleHeader* again = Create(0, 10, 0, 1, 10);
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(TWindowCreate(0, 11, 0, 1, 10), nullptr);
  EXPECT_EQ(CloseHandle(h[5]), 1);  // the close function of a window handle deletes it
  HandleHeader* last = Create(0, 12, 0, 1, 10);
  EXPECT_EQ(last, h[5]);  // slots are reused
  // Free the two reused slots again: h[3] and h[5] now name closed windows.
  EXPECT_EQ(TWindowDelete(again), 1);
  EXPECT_EQ(CloseHandle(last), 1);
  char name[] = "x";
  HandleHeader other{};  // a handle object that is no window
  for (HandleHeader* dead : {h[3], h[5], static_cast<HandleHeader*>(nullptr), &other}) {
    EXPECT_EQ(TWindowDelete(dead), 0);
    EXPECT_EQ(TWindowResize(dead), 0);
    EXPECT_EQ(TWindowCursorMove(dead, 0, 0), 0);
    EXPECT_EQ(TWindowPrint(dead, name), 0);
    EXPECT_EQ(TWindowMPrint(dead, 0, 0, name), 0);
    EXPECT_EQ(TWindowChangeAttr(dead, 1), 0);
    EXPECT_EQ(TWindowClear(dead), 0);
    EXPECT_EQ(TWindowClearLine(dead, 0), 0);
    EXPECT_EQ(TWindowClearCurrentLine(dead), 0);
    EXPECT_EQ(TWindowRefresh(dead), 0);
  }
  EXPECT_EQ(CloseHandle(h[3]), 0);  // already closed
  EXPECT_EQ(Sent(), "");
}

TEST_F(TWindowTest, HandlesJoinTheHandleListUntilDeleted) {
  uint32_t before = SystemHandles().count;
  HandleHeader* h = Create(0, 0, 0, 2, 2);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(SystemHandles().count, before + 1);
  EXPECT_EQ(TWindowDelete(h), 1);
  EXPECT_EQ(SystemHandles().count, before);
}

TEST_F(TWindowTest, AFailedAllocationTakesNoSlot) {
  PoolInit(UserPool(), 0x01000000, 16);  // too small for any block: the pool is empty
  EXPECT_EQ(TWindowCreate(0, 0, 0, 2, 2), nullptr);
  ASSERT_EQ(PoolInit(UserPool(), 0x01000000, 0x00400000), 1);
  for (int i = 0; i < 8; ++i) EXPECT_NE(Create(0, i, 0, 1, 1), nullptr) << i;
}

// A module's windows live in the user pool, which is emptied when the module ends: they are
// closed with the module's other handles rather than left pointing into freed memory.
TEST_F(TWindowTest, WindowsOfAModuleCloseWithItsHandles) {
  HandleHeader* loader_window = Create(0, 0, 0, 1, 4);
  SimSetSs(0x38);  // running in a module
  HandleHeader* module_window = TWindowCreate(0, 1, 0, 1, 4);
  SimSetSs(0x10);
  ASSERT_TRUE(loader_window && module_window);
  CloseModuleHandles();
  EXPECT_EQ(TWindowPrint(module_window, "x"), 0);
  EXPECT_EQ(TWindowPrint(loader_window, "x"), 1);
  EXPECT_EQ(TWindowRefresh(loader_window), 1);
}

// Writes into a window at (row 2, column 3) and refreshes it: the picture and the window cursor.
struct WriteCase {
  const char* what;
  uint32_t height, width;
  void (*act)(HandleHeader* w);
  std::vector<std::string> rows;  // the window's rows on screen afterwards
  uint16_t cursor_column, cursor_row;
};

class Writes : public TWindowTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(Writes, ShowOnScreenAfterRefresh) {
  const WriteCase& c = GetParam();
  HandleHeader* w = Create(0, 2, 3, c.height, c.width);
  ASSERT_NE(w, nullptr);
  c.act(w);
  EXPECT_EQ(TWindowRefresh(w), 1);
  for (size_t r = 0; r < c.rows.size(); ++r) Expect(3, 2 + static_cast<int>(r), c.rows[r]);
  ExpectScreen();
  // The hardware cursor stands at the window cursor; the console's own cursor is not moved there.
  uint16_t pos = static_cast<uint16_t>((2 + c.cursor_row) * 80 + 3 + c.cursor_column);
  EXPECT_EQ(SimCrtRegister(0x0E), pos >> 8);
  EXPECT_EQ(SimCrtRegister(0x0F), pos & 0xFF);
  std::string sent = Sent();
  std::string place = E + "[" + std::to_string(3 + c.cursor_row) + ";" + std::to_string(4 + c.cursor_column) + "H";
  ASSERT_GE(sent.size(), place.size());
  EXPECT_EQ(sent.substr(sent.size() - place.size()), place);
}

INSTANTIATE_TEST_SUITE_P(
    TWindow, Writes,
    ::testing::Values(
        WriteCase{"lf", 3, 10, [](HandleHeader* w) { TWindowPrint(w, "ab\nd"); }, {"ab", "d"}, 1, 1},
        WriteCase{"wrap", 3, 5, [](HandleHeader* w) { TWindowPrint(w, "abcdefghijkl"); },
                  {"abcde", "fghij", "kl"}, 2, 2},
        WriteCase{"past the end is dropped", 2, 3, [](HandleHeader* w) { TWindowPrint(w, "abcdefghij\nk"); },
                  {"abc", "def"}, 0, 2},
        WriteCase{"mprint leaves the cursor",
                  3, 10,
                  [](HandleHeader* w) {
                    TWindowPrint(w, "x");
                    TWindowMPrint(w, 2, 4, "yz");
                    TWindowMPrint(w, 0xFFFFFFFFu, 0, "never");  // outside, whatever the sum
                  },
                  {"x", "", "    yz"}, 1, 0},
        WriteCase{"cursor move clamps",
                  3, 10,
                  [](HandleHeader* w) {
                    TWindowCursorMove(w, 1, 8);
                    TWindowPrint(w, "abc");
                    TWindowCursorMove(w, 100, 100);
                  },
                  {"", "        ab", "c"}, 10, 3},
        WriteCase{"clear keeps the cursor",
                  2, 4,
                  [](HandleHeader* w) {
                    TWindowPrint(w, "abcdef");
                    TWindowClear(w);
                    TWindowPrint(w, "g");
                  },
                  {"", "  g"}, 3, 1},
        WriteCase{"mprint line feed",
                  3, 10,
                  [](HandleHeader* w) {
                    TWindowMPrint(w, 0, 7, "ab\ncd");
                    // A line feed after the last cell of a row moves on from the next row's
                    // first cell: here past the last row, so the z is dropped.
                    TWindowMPrint(w, 1, 8, "xy\nz");
                  },
                  {"       ab", "cd      xy", ""}, 0, 0},
        WriteCase{"print from below the window",
                  2, 4,
                  [](HandleHeader* w) {
                    TWindowPrint(w, "abc");
                    TWindowCursorMove(w, 2, 4);
                    TWindowPrint(w, "zz\nzz");
                    EXPECT_EQ(TWindowClearCurrentLine(w), 0);  // the cursor row is the height
                  },
                  {"abc"}, 0, 2},
        WriteCase{"clear lines",
                  3, 4,
                  [](HandleHeader* w) {
                    TWindowPrint(w, "aaaabbbbcc");
                    EXPECT_EQ(TWindowClearLine(w, 0), 1);
                    EXPECT_EQ(TWindowClearLine(w, 3), 0);
                    EXPECT_EQ(TWindowClearCurrentLine(w), 1);
                    EXPECT_EQ(TWindowResize(w), 1);
                  },
                  {"", "bbbb", ""}, 2, 2}),
    [](const ::testing::TestParamInfo<WriteCase>& info) {
      std::string n;
      for (const char* p = info.param.what; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return n;
    });

TEST_F(TWindowTest, RefreshSendsOnlyChangedRunsAndNothingTheSecondTime) {
  HandleHeader* w = Create(1, 2, 3, 2, 10);  // keep cursor: no cursor placement to send
  ASSERT_NE(w, nullptr);
  TWindowPrint(w, "ab");
  TWindowMPrint(w, 1, 2, "c");
  TWindowMPrint(w, 1, 4, "d");
  EXPECT_EQ(TWindowRefresh(w), 1);
  EXPECT_EQ(Sent(), E + "[3;4Hab" + E + "[4;6Hc" + E + "[4;8Hd");
  std::vector<uint16_t> video = VideoSnapshot();
  SimClearPortWrites();
  EXPECT_EQ(TWindowRefresh(w), 1);
  EXPECT_EQ(Sent(), "");
  EXPECT_EQ(VideoSnapshot(), video);
  EXPECT_TRUE(SimPortWrites().empty());
  // Changing a cell to what the shadow already holds is no change.
  TWindowMPrint(w, 0, 0, "a");
  TWindowMPrint(w, 0, 1, "B");
  EXPECT_EQ(TWindowRefresh(w), 1);
  EXPECT_EQ(Sent(), E + "[3;5HB");
  Expect(3, 2, "aB");
  Expect(5, 3, "c d");
  ExpectScreen();
}

// A window scrolls by being written again one row up: the refresh sends only what moved.
TEST_F(TWindowTest, AScrolledLogSendsOnlyTheCellsThatChanged) {
  HandleHeader* w = Create(1, 10, 0, 4, 20);
  ASSERT_NE(w, nullptr);
  TWindowPrint(w, "log 1\nlog 2\nlog 3\nlog 4");
  TWindowRefresh(w);
  Sent();
  TWindowClear(w);
  TWindowMPrint(w, 0, 0, "log 2\nlog 3\nlog 4\nlog 5 longer");
  TWindowRefresh(w);
  EXPECT_EQ(Sent(), E + "[11;5H2" + E + "[12;5H3" + E + "[13;5H4" + E + "[14;5H5" + E + "[14;7Hlonger");
  Expect(0, 10, "log 2");
  Expect(0, 11, "log 3");
  Expect(0, 12, "log 4");
  Expect(0, 13, "log 5 longer");
  ExpectScreen();
}

TEST_F(TWindowTest, InverseCellsSwitchTheModeOnlyWhereItChanges) {
  HandleHeader* w = Create(1, 0, 0, 1, 10);
  ASSERT_NE(w, nullptr);
  TWindowPrint(w, "ab");
  TWindowChangeAttr(w, 1);
  TWindowPrint(w, "cd");
  TWindowChangeAttr(w, 0);
  TWindowPrint(w, "e");
  TWindowChangeAttr(w, 1);
  TWindowPrint(w, "f");
  EXPECT_EQ(TWindowRefresh(w), 1);
  EXPECT_EQ(Sent(), E + "[1;1Hab" + E + "[7mcd" + E + "[0me" + E + "[7mf");
  EXPECT_TRUE(ConsoleInverse());  // left as the last changed cell needed
  Expect(0, 0, "ab");
  Expect(2, 0, "cd", true);
  Expect(4, 0, "e");
  Expect(5, 0, "f", true);
  ExpectScreen();
  ConsoleInvMode(0);
}

TEST_F(TWindowTest, OtherAttributesKeepTheConsolesMode) {
  HandleHeader* w = Create(1, 0, 0, 1, 4);
  ASSERT_NE(w, nullptr);
  TWindowChangeAttr(w, 7);
  TWindowPrint(w, "ab");
  ConsoleInvMode(1);
  Sent();
  EXPECT_EQ(TWindowRefresh(w), 1);
  EXPECT_EQ(Sent(), E + "[1;1Hab");
  Expect(0, 0, "ab", true);
  ExpectScreen();
  ConsoleInvMode(0);
}

TEST_F(TWindowTest, OverlappingWindowsShareTheShadow) {
  HandleHeader* a = Create(1, 0, 0, 2, 6);
  HandleHeader* b = Create(1, 1, 3, 2, 6);
  ASSERT_TRUE(a && b);
  TWindowPrint(a, "AAAAAAAAAAAA");
  TWindowPrint(b, "BBBBBBBBBBBB");
  TWindowRefresh(a);
  TWindowRefresh(b);
  Expect(0, 0, "AAAAAA");
  Expect(0, 1, "AAABBBBBB");
  Expect(3, 2, "BBBBBB");
  ExpectScreen();
  Sent();
  // The shadow holds b's cells where they overlap, so a's refresh puts its own back there only.
  TWindowRefresh(a);
  EXPECT_EQ(Sent(), E + "[2;4HAAA");
  Expect(0, 1, "AAAAAABBB");
  ExpectScreen();
  // Deleting a window leaves the screen alone.
  EXPECT_EQ(TWindowDelete(a), 1);
  ExpectScreen();
  EXPECT_EQ(Sent(), "");
}

// Which window shows where they overlap: the one whose refresh last wrote the cells, since a
// refresh compares with what is on the screen, not with the other window.
TEST_F(TWindowTest, TheLastRefreshOfAnOverlapShowsAndDeletingNeverRedraws) {
  HandleHeader* a = Create(1, 5, 10, 3, 8);
  HandleHeader* b = Create(1, 6, 14, 3, 8);
  HandleHeader* c = Create(1, 7, 12, 1, 4);
  ASSERT_TRUE(a && b && c);
  TWindowPrint(a, std::string(24, 'a').c_str());
  TWindowPrint(b, std::string(24, 'b').c_str());
  TWindowPrint(c, "cccc");
  const struct {
    HandleHeader* window;
    std::vector<std::string> rows;  // screen rows 5-8 from column 10 afterwards
    std::string sent;
  } steps[] = {
      {a, {"aaaaaaaa", "aaaaaaaa", "aaaaaaaa", ""}, E + "[6;11Haaaaaaaa" + E + "[7;11Haaaaaaaa" + E + "[8;11Haaaaaaaa"},
      {b, {"aaaaaaaa", "aaaabbbbbbbb", "aaaabbbbbbbb", "    bbbbbbbb"},
       E + "[7;15Hbbbbbbbb" + E + "[8;15Hbbbbbbbb" + E + "[9;15Hbbbbbbbb"},
      {c, {"aaaaaaaa", "aaaabbbbbbbb", "aaccccbbbbbb", "    bbbbbbbb"}, E + "[8;13Hcccc"},
      {a, {"aaaaaaaa", "aaaaaaaabbbb", "aaaaaaaabbbb", "    bbbbbbbb"}, E + "[7;15Haaaa" + E + "[8;13Haaaaaa"},
      {c, {"aaaaaaaa", "aaaaaaaabbbb", "aaccccaabbbb", "    bbbbbbbb"}, E + "[8;13Hcccc"},
  };
  int n = 0;
  for (const auto& step : steps) {
    EXPECT_EQ(TWindowRefresh(step.window), 1);
    EXPECT_EQ(Sent(), step.sent) << "step " << n;
    picture_.assign(80 * 25, kDefaultBlank);
    for (size_t r = 0; r < step.rows.size(); ++r) Expect(10, 5 + static_cast<int>(r), step.rows[r]);
    ExpectScreen();
    ++n;
  }
  EXPECT_EQ(TWindowDelete(c), 1);
  EXPECT_EQ(TWindowDelete(b), 1);
  EXPECT_EQ(Sent(), "");
  ExpectScreen();
  // The shadow still holds c's cells: a's refresh brings back only its own cells under them.
  EXPECT_EQ(TWindowRefresh(a), 1);
  EXPECT_EQ(Sent(), E + "[8;13Haaaa");
}

TEST_F(TWindowTest, DeleteGivesTheBuffersBack) {
  uint32_t before = GetFreeMemoryHigh();
  HandleHeader* w = Create(0, 0, 0, 25, 80);
  ASSERT_NE(w, nullptr);
  EXPECT_LE(GetFreeMemoryHigh(), before - 2 * 25 * 80);
  EXPECT_EQ(TWindowDelete(w), 1);
  windows_.clear();
  EXPECT_EQ(GetFreeMemoryHigh(), before);
}

// Writing the last cell of the screen leaves the console's cursor below it, but nothing scrolls;
// a window cursor past the screen's edge does not move the hardware cursor.
TEST_F(TWindowTest, TheBottomRightCellDoesNotScroll) {
  HandleHeader* top = Create(1, 0, 0, 1, 5);
  HandleHeader* corner = Create(0, 24, 75, 1, 5);
  ASSERT_TRUE(top && corner);
  TWindowPrint(top, "top");
  TWindowPrint(corner, "vwxyz");  // the cursor ends at column 5 of 5: screen column 80
  ConsoleEnableCursor();
  TWindowRefresh(top);
  Sent();
  SimClearPortWrites();
  TWindowRefresh(corner);
  EXPECT_EQ(Sent(), E + "[25;76Hvwxyz");
  std::vector<uint8_t> crt;
  for (const SimPortWrite& p : SimPortWrites())
    if (p.port == 0x3D5) crt.push_back(static_cast<uint8_t>(p.value));
  // Only the cursor following the move and the five characters; the last leaves it at 25 * 80.
  EXPECT_EQ(crt, (std::vector<uint8_t>{0x07, 0xCB, 0x07, 0xCC, 0x07, 0xCD, 0x07, 0xCE, 0x07, 0xCF, 0x07, 0xD0}));
  Expect(0, 0, "top");
  Expect(75, 24, "vwxyz");
  ExpectScreen();
  ConsoleDisableCursor();
}

TEST_F(TWindowTest, AfterInitOnlyCellsThatAreNotPlainBlanksAreRedrawn) {
  HandleHeader* w = Create(1, 4, 10, 2, 10);
  ASSERT_NE(w, nullptr);
  TWindowPrint(w, "ab   \n   c");
  TWindowChangeAttr(w, 1);
  TWindowMPrint(w, 1, 8, " ");
  TWindowRefresh(w);
  ConsoleInvMode(0);
  ConsoleClear();
  TWindowInit();
  Sent();
  TWindowRefresh(w);
  EXPECT_EQ(Sent(), E + "[5;11Hab" + E + "[6;14Hc" + E + "[7m" + E + "[6;19H ");
  Expect(10, 4, "ab");
  Expect(13, 5, "c");
  Expect(18, 5, " ", true);
  ExpectScreen();
  ConsoleInvMode(0);
}

// The carriage return reaches the console and moves its cursor; the cell after it is placed again,
// so that it lands in the window and not at the start of the screen row.
TEST_F(TWindowTest, CarriageReturnIsStoredAndActsOnTheScreen) {
  HandleHeader* w = Create(1, 5, 10, 1, 10);
  ASSERT_NE(w, nullptr);
  TWindowPrint(w, "ab\rc");
  TWindowRefresh(w);
  EXPECT_EQ(Sent(), E + "[6;11Hab\r" + E + "[6;14Hc");
  Expect(10, 5, "ab");
  Expect(13, 5, "c");
  ExpectScreen();
}

// Control characters never carry a run on (the terminal may move its cursor for any of them); a
// backspace in the window's first column is not sent, as its erase would land left of the window.
TEST_F(TWindowTest, ControlCharactersStayInsideTheWindow) {
  ConsoleMoveXY(4, 3);
  ConsoleTextOut("Q");
  Expect(4, 3, "Q");
  Sent();
  HandleHeader* w = Create(1, 3, 5, 2, 6);
  ASSERT_NE(w, nullptr);
  TWindowPrint(w, "\bx\ty\n z\bw");
  TWindowRefresh(w);
  // The terminal's backspace erases as the local screen's does.
  EXPECT_EQ(Sent(), E + "[4;7Hx\t" + E + "[4;9Hy" + E + "[5;7Hz\b \b" + E + "[5;9Hw");
  Expect(6, 3, "x\ty");
  Expect(8, 4, "w");  // the backspace blanked the z, inside the window
  ExpectScreen();
}

TEST_F(TWindowTest, KeepCursorHidesAndShowsTheHardwareCursor) {
  const struct {
    uint32_t flags;
    bool on_before, on_after;
    uint16_t crt_position;  // 0xFFFF: not placed at the window cursor
  } cases[] = {
      {1, true, true, 0xFFFF},
      {1, false, false, 0xFFFF},
      {0, true, true, 3 * 80 + 7},
      {0, false, false, 3 * 80 + 7},
  };
  for (const auto& c : cases) {
    HandleHeader* w = Create(c.flags, 3, 5, 2, 10);
    ASSERT_NE(w, nullptr);
    TWindowPrint(w, "xy");
    ConsoleClear();
    TWindowInit();
    if (c.on_before) ConsoleEnableCursor(); else ConsoleDisableCursor();
    ConsoleMoveXY(0, 20);
    SimClearPortWrites();
    Sent();
    TWindowRefresh(w);
    EXPECT_EQ(ConsoleGetCursorStatus() != 0, c.on_after) << c.flags;
    std::vector<uint8_t> crt;
    for (const SimPortWrite& p : SimPortWrites())
      if (p.port == 0x3D4 || p.port == 0x3D5) crt.push_back(static_cast<uint8_t>(p.value));
    std::vector<uint8_t> expected;
    if (c.flags && c.on_before) {
      expected = {0x0A, 0xFF, 0x0B, 0xFF};  // hidden for the redraw
    } else if (c.on_before) {
      expected = {0x0E, 0, 0x0F, 0xF5, 0x0E, 0, 0x0F, 0xF6, 0x0E, 0, 0x0F, 0xF7};  // following the text
    }
    if (c.flags && c.on_before) expected.insert(expected.end(), {0x0A, 0x00, 0x0B, 0x0F});
    if (!c.flags) {
      expected.insert(expected.end(), {0x0E, static_cast<uint8_t>(c.crt_position >> 8), 0x0F,
                                       static_cast<uint8_t>(c.crt_position & 0xFF)});
    }
    EXPECT_EQ(crt, expected) << c.flags << " " << c.on_before;
    EXPECT_EQ(ConsoleCursorColumn(), 7);  // after the last character written
    EXPECT_EQ(ConsoleCursorRow(), 3);
    Sent();
    TWindowDelete(w);
    windows_.pop_back();
    ConsoleDisableCursor();
  }
}

// The serial cost of a refresh after k cells changed: the characters themselves plus one cursor
// sequence per run. Printed for the record; the bound is the characters' bytes + 10 %.
struct CostCase {
  const char* what;
  std::vector<std::pair<int, int>> runs;  // (cell index in the 80 x 25 window, length)
};

TEST_F(TWindowTest, RefreshCostOnTheSerialConsole) {
  const CostCase cases[] = {
      {"1 cell", {{1000, 1}}},
      {"one run of 10", {{500, 10}}},
      {"one whole row", {{880, 80}}},
      {"10 runs of 1", {{5, 1}, {90, 1}, {200, 1}, {333, 1}, {480, 1}, {777, 1}, {1000, 1}, {1500, 1}, {1800, 1}, {1999, 1}}},
      {"3 runs of 40", {{0, 40}, {840, 40}, {1940, 40}}},
      {"whole rows 0-4", {{0, 400}}},
      {"every cell", {{0, 2000}}},
  };
  HandleHeader* w = Create(1, 0, 0, 25, 80);
  ASSERT_NE(w, nullptr);
  std::string base(2000, '.');
  TWindowMPrint(w, 0, 0, base.c_str());
  TWindowRefresh(w);
  Sent();
  char fill = 'a';  // a new character per case, so that every cell of its runs changes
  for (const CostCase& c : cases) {
    uint32_t k = 0, moves = 0;
    for (const auto& r : c.runs) {
      std::string text(static_cast<size_t>(r.second), fill);
      TWindowMPrint(w, 0, static_cast<uint32_t>(r.first), text.c_str());
      k += static_cast<uint32_t>(r.second);
      // A run that crosses a row end is one run per row.
      for (int cell = r.first; cell < r.first + r.second; ++cell) {
        if (cell == r.first || cell % 80 == 0) {
          moves += static_cast<uint32_t>(
              (E + "[" + std::to_string(cell / 80 + 1) + ";" + std::to_string(cell % 80 + 1) + "H").size());
        }
      }
    }
    TWindowRefresh(w);
    uint32_t bytes = static_cast<uint32_t>(Sent().size());
    std::printf("refresh cost: %-16s k=%4u bytes=%5u cursor-move bytes=%4u character bytes=%5u (%.3f x k)\n", c.what,
                k, bytes, moves, bytes - moves, static_cast<double>(bytes - moves) / k);
    EXPECT_LE(bytes - moves, k * 11 / 10) << c.what;
    EXPECT_GE(bytes, k) << c.what;
    ++fill;
  }
  picture_.assign(80 * 25, static_cast<uint16_t>(0x1700 | static_cast<uint8_t>(fill - 1)));
  ExpectScreen();  // the last case redrew every cell
}

}  // namespace
