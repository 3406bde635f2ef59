// The console functions with a channel number on the simulated PC: what reaches video memory at
// 0xB8000 and what leaves COM1 for each channel, the capability query, the control calls, and the
// channels that have no device on a model without a front panel.
#include <string>
#include <vector>
#include "loader/console/displayers.h"
#include "tests/unit/console/screen_fixture.h"
#include "tests/unit/input/input_fixture.h"

namespace {
// The escape byte is a string of its own, joined with +, because a \x escape takes in every hex
// digit after it: "\x1bE" or "\x1b7" would be read as one oversized character instead of ESC and a
// letter or digit.
const std::string E = "\x1b";
constexpr uint16_t kCrtIndex = 0x3D4, kCrtData = 0x3D5, kCom1Data = 0x3F8;
// Fills records and arguments before a call. It equals none of the sizes and flags expected below,
// so a field that still holds it was not written.
constexpr uint32_t kSentinel = 0xA5A5A5A5u;

class Displayers : public SerialConsoleTest {
 protected:
  // The two logs are emptied last, since clearing the screen and writing text touch the ports
  // themselves. Each test then starts with nothing sent and nothing logged.
  void SetUp() override {
    SerialConsoleTest::SetUp();
    ConsoleClear();
    ConsoleTextOut(" \r");  // normal attribute back to 0x17
    Sent();
    SimClearPortWrites();
  }
  // Taking the bytes also removes them, so a bare call serves to throw away what the preparation
  // of a case has sent.
  static std::string Sent() { return SimUartTakeTransmitted(0); }
};

// What one operation left behind: the bytes sent on COM1, video memory, the cursor, the ports.
struct Outcome {
  std::string serial;
  std::vector<uint16_t> video;
  uint16_t column, row;
  int hardware_cursor;
  std::vector<SimPortWrite> ports;
};

// The port log is cleared here but the COM1 bytes are not: anything still waiting would count as
// output of op, so callers drain it first, as Scene does. A plain function pointer admits only
// lambdas without captures, which is why the arguments stand inside each lambda.
Outcome Observe(void (*op)()) {
  SimClearPortWrites();
  op();
  return {SimUartTakeTransmitted(0), VideoSnapshot(), ConsoleCursorColumn(), ConsoleCursorRow(),
          ConsoleGetCursorStatus(), SimPortWrites()};
}

// The serial bytes are left out because they differ by channel for the same screen result; the
// callers compare them on their own.
bool SameScreen(const Outcome& a, const Outcome& b) {
  return a.video == b.video && a.column == b.column && a.row == b.row &&
         a.hardware_cursor == b.hardware_cursor;
}

// A scene to act on: text on rows 0-3, the cursor at (2, 3) and hidden, on screen and terminal alike.
void Scene() {
  // Starting with the cursor hidden gives the cursor-on cases a visible change to make.
  ConsoleDisableCursor();
  ConsoleClear();
  ConsoleTextOut("row zero\r\nrow one\r\nrow two\r\nrow three");
  // Column 2 of row 3 lies inside "row three", so text overwrites existing letters and clearing
  // the current line has something to erase.
  ConsoleMoveXY(2, 3);
  // Drops what building the scene sent, so that Observe reports the operation alone.
  SimUartTakeTransmitted(0);
}

// Each operation runs four times from the same scene: through the channel-less export for the
// expected screen, then on channels 1, 3 and 4. Channel 1 must equal the local result plus the
// terminal bytes, channel 3 the local result, and channel 4 must leave the screen as the scene
// built it.
TEST_F(Displayers, EachChannelReachesItsDevices) {
  // serial_alone: the bytes channel 4 sends; channel 1 sends the local operation's mirror first
  // (local_mirror, what the channel-less export sends) and then these.
  struct {
    const char* what;
    void (*ch1)();
    void (*ch3)();
    void (*ch4)();
    void (*local)();  // the local screen's part, through the channel-less exports with the mirror off
    // Terminal positions count from 1 with the row first, so column 5, row 1 becomes [2;6H, and a
    // line feed goes out as ESC E. Clearing the current line is the one case with a mirror: row 3
    // is addressed as [4;1H between a cursor save (ESC 7) and restore (ESC 8), and channel 3 sends
    // that as well.
    std::string local_mirror, serial_alone;
  } cases[] = {
      {"text", [] { ConsoleTextOutEx(1, "ab\r\ncd"); }, [] { ConsoleTextOutEx(3, "ab\r\ncd"); },
       [] { ConsoleTextOutEx(4, "ab\r\ncd"); }, [] { ConsoleTextOut("ab\r\ncd"); }, "", "ab\r" + E + "Ecd"},
      {"one character", [] { ConsolePutCharEx(1, 'z'); }, [] { ConsolePutCharEx(3, 'z'); },
       [] { ConsolePutCharEx(4, 'z'); }, [] { ConsolePutChar('z'); }, "", "z"},
      {"backspace", [] { ConsolePutCharEx(1, '\b'); }, [] { ConsolePutCharEx(3, '\b'); },
       [] { ConsolePutCharEx(4, '\b'); }, [] { ConsolePutChar('\b'); }, "", "\b \b"},
      {"the character is its low byte", [] { ConsolePutCharEx(1, 0x141); }, [] { ConsolePutCharEx(3, 0x141); },
       [] { ConsolePutCharEx(4, 0x141); }, [] { ConsolePutChar('A'); }, "", "A"},
      {"NUL character is an empty text", [] { ConsolePutCharEx(1, 0); }, [] { ConsolePutCharEx(3, 0); },
       [] { ConsolePutCharEx(4, 0); }, [] {}, "", ""},
      {"clear", [] { ConsoleClearEx(1); }, [] { ConsoleClearEx(3); }, [] { ConsoleClearEx(4); },
       [] { ConsoleClear(); }, "", E + "[2J" + E + "[0;0H"},
      {"clear the current line", [] { ConsoleClearCurrentLineEx(1); }, [] { ConsoleClearCurrentLineEx(3); },
       [] { ConsoleClearCurrentLineEx(4); }, [] { ConsoleClearLine(3); },
       E + "7" + E + "[4;1H" + E + "[2K" + E + "8", E + "[2K"},
      {"move", [] { ConsoleMoveXYEx(1, 5, 1); }, [] { ConsoleMoveXYEx(3, 5, 1); },
       [] { ConsoleMoveXYEx(4, 5, 1); }, [] { ConsoleMoveXY(5, 1); }, "", E + "[2;6H"},
      {"move to the last cell", [] { ConsoleMoveXYEx(1, 79, 24); }, [] { ConsoleMoveXYEx(3, 79, 24); },
       [] { ConsoleMoveXYEx(4, 79, 24); }, [] { ConsoleMoveXY(79, 24); }, "", E + "[25;80H"},
      {"cursor on with flag 0", [] { ConsoleEnableCursorEx(1, 0); }, [] { ConsoleEnableCursorEx(3, 0); },
       [] { ConsoleEnableCursorEx(4, 0); }, [] { ConsoleEnableCursor(); }, "", E + "[?25h"},
      {"cursor on with flag 1", [] { ConsoleEnableCursorEx(1, 1); }, [] { ConsoleEnableCursorEx(3, 1); },
       [] { ConsoleEnableCursorEx(4, 1); }, [] { ConsoleEnableCursor(); }, "", E + "[?25h"},
  };
  for (auto& c : cases) {
    // The expected local screen: the channel-less export with the serial console configured off.
    Scene();
    // An empty operation records the scene itself, the state channel 4 has to preserve.
    const Outcome untouched = Observe([] {});
    // The setting is off just for the reference run and must be on again before the channel runs,
    // or channels 1 and 4 would send nothing.
    LoaderConfig().serial_console = 0;
    const Outcome local = Observe(c.local);
    LoaderConfig().serial_console = 1;
    EXPECT_EQ(local.serial, "") << c.what;

    // The scene is rebuilt before every run, because the run before it has changed the text or the
    // cursor.
    Scene();
    Outcome both = Observe(c.ch1);
    EXPECT_TRUE(SameScreen(both, local)) << c.what << ": channel 1 screen";
    EXPECT_EQ(both.serial, c.local_mirror + c.serial_alone) << c.what << ": channel 1 serial";

    Scene();
    Outcome screen = Observe(c.ch3);
    EXPECT_TRUE(SameScreen(screen, local)) << c.what << ": channel 3 screen";
    // For all cases but the current-line clear this expects an empty string.
    EXPECT_EQ(screen.serial, c.local_mirror) << c.what << ": channel 3 serial";

    Scene();
    Outcome serial = Observe(c.ch4);
    EXPECT_TRUE(SameScreen(serial, untouched)) << c.what << ": channel 4 screen";
    EXPECT_EQ(serial.serial, c.serial_alone) << c.what << ": channel 4 serial";
  }
}

// Screen and terminal keep separate positions. The screen receives "Hi" and " local", 8
// characters, so the ninth cell read is still blank; the terminal receives "Hi" and " serial", 9
// characters, which gives column 9.
TEST_F(Displayers, TextLandsInVideoMemoryAndOnTheTerminal) {
  ConsoleSetColor(14);
  ConsoleTextOutEx(1, "Hi");
  ConsoleTextOutEx(3, " local");
  ConsoleTextOutEx(4, " serial");
  EXPECT_EQ(VideoText(0, 0, 9), "Hi local ");
  // The high byte is the attribute, background 1 and foreground 14, and the low byte is the
  // character code 0x48.
  EXPECT_EQ(VideoCell(0, 0), 0x1E48);  // 'H' yellow on blue
  EXPECT_EQ(Sent(), "Hi serial");
  EXPECT_EQ(SerialConsoleColumn(), 9);
}

// Channels 1 and 3 check the position against the current resolution, and a refused move on
// channel 1 sends nothing to the terminal either. Channel 4 does no check: it adds 1 in 8 bits, so
// 100 becomes 101, while 255 becomes 0 and is sent as an empty number.
TEST_F(Displayers, MovesOutsideTheScreenAreIgnoredLocally) {
  struct {
    const char* what;
    // Mode 0 is 80x25 and mode 1 is 80x50. The values above 255 would turn into valid cells if cut
    // to 8 bits: 256 + 5 would become column 5.
    uint32_t mode, channel, column, row;
    bool moves;
    std::string serial;
  } cases[] = {
      {"column 80", 0, 1, 80, 0, false, ""},
      {"row 25 in 80x25", 0, 1, 0, 25, false, ""},
      {"row 25 on the screen alone", 0, 3, 0, 25, false, ""},
      {"100, 100 on the screen alone", 0, 3, 100, 100, false, ""},
      {"a column past 255 does not wrap to a small one", 0, 1, 256 + 5, 3, false, ""},
      {"a row past 255 does not wrap to a small one", 0, 3, 5, 256 + 3, false, ""},
      {"row 49 in 80x50", 1, 1, 10, 49, true, E + "[50;11H"},
      {"row 49 in 80x50 on the screen alone", 1, 3, 10, 49, true, ""},
      {"row 50 in 80x50", 1, 1, 10, 50, false, ""},
      {"100, 100 on the terminal alone, no range check", 0, 4, 100, 100, false, E + "[101;101H"},
      {"the terminal gets the numbers in 8 bits", 0, 4, 255, 255, false, E + "[;H"},
  };
  for (auto& c : cases) {
    ConsoleSetResolution(c.mode);
    ConsoleClear();
    // A starting point away from the home position tells an ignored move from one that went to 0,
    // 0.
    ConsoleMoveXY(1, 2);
    Sent();
    ConsoleMoveXYEx(c.channel, c.column, c.row);
    if (c.moves) {
      EXPECT_EQ(ConsoleCursorColumn(), c.column) << c.what;
      EXPECT_EQ(ConsoleCursorRow(), c.row) << c.what;
    } else {
      EXPECT_EQ(ConsoleCursorColumn(), 1) << c.what;
      EXPECT_EQ(ConsoleCursorRow(), 2) << c.what;
    }
    EXPECT_EQ(Sent(), c.serial) << c.what;
  }
  ConsoleSetResolution(0);
}

TEST_F(Displayers, TheHardwareCursorFollowsAMoveOnTheScreenChannels) {
  ConsoleEnableCursorEx(3, 0);
  EXPECT_EQ(ConsoleGetCursorStatus(), 1);
  EXPECT_EQ(SimCrtRegister(0x0A), 0x00);
  EXPECT_EQ(SimCrtRegister(0x0B), 0x0F);
  ConsoleMoveXYEx(1, 10, 2);
  // The controller holds the position in two 8-bit registers, high byte first, counted in cells
  // and not in bytes: row 2, column 10 is cell 170, or 0x00AA.
  uint16_t at = static_cast<uint16_t>(SimCrtRegister(0x0E) << 8 | SimCrtRegister(0x0F));
  EXPECT_EQ(at, 2 * 80 + 10);
  ConsoleMoveXYEx(4, 40, 20);  // the terminal alone: the screen's cursor stays
  at = static_cast<uint16_t>(SimCrtRegister(0x0E) << 8 | SimCrtRegister(0x0F));
  EXPECT_EQ(at, 2 * 80 + 10);
}

// The last CRT write has to come before the first COM1 data byte, which rules out interleaving per
// character as well as the reverse order.
TEST_F(Displayers, ChannelOneDoesTheLocalWorkBeforeTheSerialWork) {
  // With the hardware cursor on, the local part ends with CRT writes and the serial part writes
  // COM1's data register.
  struct {
    const char* what;
    void (*op)();
  } cases[] = {
      {"text", [] { ConsoleTextOutEx(1, "abc"); }},
      {"one character", [] { ConsolePutCharEx(1, 'q'); }},
      {"move", [] { ConsoleMoveXYEx(1, 7, 7); }},
      {"cursor on", [] { ConsoleEnableCursorEx(1, 1); }},
  };
  for (auto& c : cases) {
    ConsoleEnableCursor();
    Sent();
    // Cleared after the cursor is enabled, because enabling it writes the CRT ports too.
    SimClearPortWrites();
    c.op();
    const std::vector<SimPortWrite>& writes = SimPortWrites();
    // The log's size stands for "no COM1 write found". Index 0 is a valid place for a CRT write,
    // so that search needs its own flag.
    size_t last_crt = 0, first_uart = writes.size();
    bool crt = false;
    for (size_t i = 0; i < writes.size(); ++i) {
      if (writes[i].port == kCrtIndex || writes[i].port == kCrtData) {
        last_crt = i;
        crt = true;
      }
      if (writes[i].port == kCom1Data && first_uart == writes.size()) first_uart = i;
    }
    EXPECT_TRUE(crt) << c.what;
    // Without a COM1 write the order check below would pass on the size value alone, so the case
    // stops here.
    ASSERT_LT(first_uart, writes.size()) << c.what;
    EXPECT_LT(last_crt, first_uart) << c.what;
  }
}

// The cases build on each other, with no clearing between them. "hello" from channel 1 is still
// there when the characters are put, and only the 'x' of channel 1 joins it, giving "hellox" and
// not "helloxx".
TEST_F(Displayers, SerialConsoleSettingOffSilencesTheTerminal) {
  // The port stays open: the setting alone decides.
  LoaderConfig().serial_console = 0;
  struct {
    const char* what;
    void (*op)();
    std::string screen;  // row 0 afterwards: channel 1 still writes the local screen
  } cases[] = {
      {"text on channel 4", [] { ConsoleTextOutEx(4, "hello"); }, "      "},
      {"text on channel 1", [] { ConsoleTextOutEx(1, "hello"); }, "hello "},
      {"character", [] { ConsolePutCharEx(4, 'x'); ConsolePutCharEx(1, 'x'); }, "hellox"},
      {"clear", [] { ConsoleClearEx(4); ConsoleClearEx(1); }, "      "},
      {"clear line", [] { ConsoleClearCurrentLineEx(4); ConsoleClearCurrentLineEx(1); ConsoleClearCurrentLineEx(3); },
       "      "},
      {"move", [] { ConsoleMoveXYEx(4, 3, 3); ConsoleMoveXYEx(1, 3, 3); }, "      "},
      {"cursor", [] { ConsoleEnableCursorEx(4, 1); ConsoleEnableCursorEx(1, 1); }, "      "},
  };
  for (auto& c : cases) {
    c.op();
    EXPECT_EQ(Sent(), "") << c.what;
    EXPECT_EQ(VideoText(0, 0, 6), c.screen) << c.what;
  }
  // The local half of the last two cases took effect: the move reached row 3 and the cursor was
  // switched on.
  EXPECT_EQ(ConsoleCursorRow(), 3);
  EXPECT_EQ(ConsoleGetCursorStatus(), 1);
}

TEST_F(Displayers, ChannelsWithoutAnOutputDeviceDoNothing) {
  // Channel 5 has a device only on the models with an LCD.
  const uint32_t channels[] = {0, 2, 5, 6, 7, 0x101, 0xFFFFFFFFu};
  for (uint32_t model : {1u, 4u, 8u, 9u, 26u}) {
    LoaderConfig().model_id = model;
    for (uint32_t ch : channels) {
      if (ch == 5 && ModelHasLcd(model)) continue;
      // A visible cursor at 4, 4 makes a stray hide, clear or move to 1, 1 show up in the checks.
      ConsoleEnableCursor();
      ConsoleMoveXY(4, 4);
      Sent();
      SimClearPortWrites();
      const std::vector<uint16_t> before = VideoSnapshot();
      ConsoleTextOutEx(ch, "text");
      ConsolePutCharEx(ch, 'c');
      ConsoleClearEx(ch);
      ConsoleClearCurrentLineEx(ch);
      ConsoleMoveXYEx(ch, 1, 1);
      ConsoleEnableCursorEx(ch, 0);
      ConsoleEnableCursorEx(ch, 1);
      ConsoleEnableDisplayerEx(ch, 0);
      ConsoleEnableDisplayerEx(ch, 1);
      EXPECT_EQ(VideoSnapshot(), before) << "model " << model << " channel " << ch;
      EXPECT_EQ(Sent(), "") << "model " << model << " channel " << ch;
      // The strictest of the checks: not even a write that leaves the screen unchanged is allowed.
      EXPECT_TRUE(SimPortWrites().empty()) << "model " << model << " channel " << ch;
      EXPECT_EQ(ConsoleCursorColumn(), 4);
      EXPECT_EQ(ConsoleCursorRow(), 4);
    }
  }
}

TEST_F(Displayers, EnableDisplayerTouchesNeitherScreenNorTerminal) {
  for (uint32_t ch : {1u, 3u, 4u}) {
    // With the cursor hidden, enabling the display must not bring it back, which the status check
    // below confirms.
    ConsoleDisableCursor();
    Sent();
    SimClearPortWrites();
    const std::vector<uint16_t> before = VideoSnapshot();
    ConsoleEnableDisplayerEx(ch, 0);
    ConsoleEnableDisplayerEx(ch, 1);
    EXPECT_EQ(VideoSnapshot(), before) << ch;
    EXPECT_EQ(Sent(), "") << ch;
    EXPECT_TRUE(SimPortWrites().empty()) << ch;
    EXPECT_EQ(ConsoleGetCursorStatus(), 0) << ch;
  }
}

TEST_F(Displayers, NullTextIsIgnoredOnEveryChannel) {
  for (uint32_t ch = 0; ch <= 7; ++ch) ConsoleTextOutEx(ch, nullptr);
  EXPECT_EQ(Sent(), "");
  EXPECT_EQ(ConsoleCursorColumn(), 0);
  EXPECT_EQ(VideoCell(0, 0), kDefaultBlank);
}

// For channel 4 the setting decides, not the port: it answers even when the port is closed. A
// refused query returns 0 and leaves all fields as they were. The screen's row count follows the
// resolution, the terminal's stays at 25.
TEST_F(Displayers, CapabilitiesPerChannel) {
  struct {
    const char* what;
    uint32_t channel, serial_console, mode, model;
    bool open_port;
    int result;
    uint32_t columns, rows, flags;
  } cases[] = {
      {"screen 80x25", 3, 1, 0, 1, true, 1, 80, 25, 1},
      {"screen 80x50", 3, 1, 1, 1, true, 1, 80, 50, 1},
      {"screen with the serial console off", 3, 0, 0, 4, false, 1, 80, 25, 1},
      {"serial console on", 4, 1, 0, 1, true, 1, 80, 25, 0},
      {"serial console on in 80x50 is still 25 rows", 4, 1, 1, 1, true, 1, 80, 25, 0},
      {"serial console on with its port not open", 4, 1, 0, 1, false, 1, 80, 25, 0},
      {"serial console off", 4, 0, 0, 1, true, 0, kSentinel, kSentinel, kSentinel},
      {"channel 1", 1, 1, 0, 1, true, 0, kSentinel, kSentinel, kSentinel},
      {"key queue", 2, 1, 0, 1, true, 0, kSentinel, kSentinel, kSentinel},
      {"LCD on a model without one", 5, 1, 0, 4, true, 0, kSentinel, kSentinel, kSentinel},
      {"keypad", 6, 1, 0, 9, true, 0, kSentinel, kSentinel, kSentinel},
      {"channel 0", 0, 1, 0, 1, true, 0, kSentinel, kSentinel, kSentinel},
      {"channel 7", 7, 1, 0, 1, true, 0, kSentinel, kSentinel, kSentinel},
  };
  for (auto& c : cases) {
    LoaderConfig().serial_console = c.serial_console;
    LoaderConfig().model_id = c.model;
    // Closed for every case, so that a port opened for the previous one cannot count as open in
    // this one.
    SerialConsoleClose();
    if (c.open_port) {
      ASSERT_EQ(VT100_Init(0, 115200, 0, 3, 0, 0), 1);
    }
    ConsoleSetResolution(c.mode);
    // One element more than the record has, as a guard against a write past its end.
    uint32_t record[CAPS_FIELDS + 1] = {kSentinel, kSentinel, kSentinel, kSentinel, kSentinel};
    EXPECT_EQ(ConsoleGetCapabilities(c.channel, record), c.result) << c.what;
    EXPECT_EQ(record[CAPS_SIZE], kSentinel) << c.what << ": size is never written";
    EXPECT_EQ(record[CAPS_COLUMNS], c.columns) << c.what;
    EXPECT_EQ(record[CAPS_ROWS], c.rows) << c.what;
    EXPECT_EQ(record[CAPS_FLAGS], c.flags) << c.what;
    EXPECT_EQ(record[CAPS_FIELDS], kSentinel) << c.what << ": nothing past the record";
  }
  ConsoleSetResolution(0);
}

TEST_F(Displayers, CapabilitiesWithoutARecordAnswerZero) {
  // Channels 3 and 4 are included, which do answer when they are given a record.
  for (uint32_t ch = 0; ch <= 7; ++ch) EXPECT_EQ(ConsoleGetCapabilities(ch, nullptr), 0) << ch;
}

// The answer depends on channel and code alone, and is the same for models with and without a
// panel. Code 0x100 on channel 6 is refused although its low byte is a valid code.
TEST_F(Displayers, ControlCalls) {
  struct {
    uint32_t channel, code;
    int result;
  } cases[] = {
      {5, 0, 0}, {5, 1, 0}, {5, 2, 1}, {5, 3, 1}, {5, 4, 1}, {5, 5, 1}, {5, 6, 1}, {5, 7, 0},
      {5, 0xFFFFFFFFu, 0}, {6, 0, 1}, {6, 1, 1}, {6, 2, 0}, {6, 0x100, 0}, {1, 0, 0}, {1, 2, 0},
      {2, 0, 0}, {3, 2, 0}, {4, 4, 0}, {0, 0, 0}, {7, 1, 0},
  };
  for (uint32_t model : {1u, 4u, 8u, 9u, 12u, 26u}) {
    LoaderConfig().model_id = model;
    for (auto& c : cases) {
      uint32_t data = kSentinel;
      Sent();
      const std::vector<uint16_t> before = VideoSnapshot();
      // The further arguments are not read: the pointers lead nowhere.
      EXPECT_EQ(ConsoleIOCtl(c.channel, c.code, 0, 1, reinterpret_cast<void*>(4), 0, nullptr), c.result)
          << "model " << model << " channel " << c.channel << " code " << c.code;
      // The second call passes real memory, so that a write through either pointer would change
      // the sentinel.
      EXPECT_EQ(ConsoleIOCtl(c.channel, c.code, 0, 1, &data, 0, &data), c.result);
      EXPECT_EQ(data, kSentinel);
      EXPECT_EQ(VideoSnapshot(), before);
      EXPECT_EQ(Sent(), "");
    }
  }
}

TEST_F(Displayers, KeypadChannelIsQuietOnEveryModel) {
  for (uint32_t model : {1u, 8u, 9u, 13u, 27u}) {
    LoaderConfig().model_id = model;
    // A key waiting in the queue must not be taken for keypad input.
    KeyQueuePut('k');
    EXPECT_EQ(ConsoleKbhitEx(6), 0) << model;
    EXPECT_EQ(ConsoleGetKeyEx(6), KEY_NONE) << model;
    const uint32_t channels[] = {6, 2};
    // Channel 6 stands first in the array but has no input, so the wait passes on to channel 2. It
    // does not consume the key, which the next read still finds.
    EXPECT_EQ(ConsoleWaitMultipleInputEvents(channels, 2, 1), 2u) << model;
    EXPECT_EQ(ConsoleGetKeyEx(2), 'k') << model;
  }
}

}  // namespace
