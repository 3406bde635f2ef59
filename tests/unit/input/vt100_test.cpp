// The VT100 serial console: every screen operation mirrored as bytes on COM1, the terminal's input
// decoded into the key queue, VT100_Init's port handling, and the mirror rendered by an outside
// terminal emulator (pyte) against the VGA text.
#include <stdio.h>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "tests/unit/input/input_fixture.h"

namespace {
const std::string E = "\x1b";

class Vt100 : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    HwEnableInterrupts();
    LoaderConfig().serial_console = 1;
    ASSERT_EQ(VT100_Init(0, 115200, 0, 3, 0, 0), 1);
    ConsoleClear();
    SimUartTakeTransmitted(0);
  }
  static std::string Sent() { return SimUartTakeTransmitted(0); }
};

TEST_F(Vt100, ScreenOperationsAreMirroredAsBytes) {
  struct {
    const char* what;
    void (*op)();
    std::string bytes;
  } cases[] = {
      {"text with CR LF", [] { ConsoleTextOut("ab\r\n"); }, "ab\r" + E + "E"},
      {"one character", [] { ConsolePutChar('z'); }, "z"},
      {"empty and null text", [] { ConsoleTextOut(""); SerialConsoleTextOut(nullptr); }, ""},
      {"home", [] { ConsoleMoveXY(0, 0); }, E + "[1;1H"},
      {"bottom right", [] { ConsoleMoveXY(79, 24); }, E + "[25;80H"},
      {"column 80 is ignored", [] { ConsoleMoveXY(80, 0); }, ""},
      {"row 25 is ignored in 80x25", [] { ConsoleMoveXY(0, 25); }, ""},
      {"clear", [] { ConsoleClear(); }, E + "[2J" + E + "[0;0H"},
      {"inverse on, off", [] { ConsoleInvMode(1); ConsoleInvMode(0); }, E + "[7m" + E + "[0m"},
      {"inverse off twice is sent twice", [] { ConsoleInvMode(0); ConsoleInvMode(0); }, E + "[0m" + E + "[0m"},
      {"clear row 3", [] { ConsoleClearLine(3); }, E + "7" + E + "[4;1H" + E + "[2K" + E + "8"},
      {"clear a reserved row is still sent",
       [] { ConsoleReserveRows(0, 2); ConsoleClearLine(1); ConsoleReserveRows(0, 0); },
       E + "7" + E + "[2;1H" + E + "[2K" + E + "8"},
      {"cursor on, off", [] { ConsoleEnableCursor(); ConsoleDisableCursor(); }, E + "[?25h" + E + "[?25l"},
      {"erase the current line", [] { SerialConsoleEraseLine(); }, E + "[2K"},
      {"two backspaces after one character", [] { ConsoleTextOut("x\b\b"); }, "x\b \b"},
      {"backspace at column 0", [] { ConsoleTextOut("\b"); }, ""},
      {"up 5 from row 2", [] { ConsoleMoveXY(0, 2); Sent(); ConsoleRelativeMoveCursor(0, 5); }, E + "[2A"},
      {"down 10 from row 20", [] { ConsoleMoveXY(0, 20); Sent(); ConsoleRelativeMoveCursor(1, 10); }, E + "[4B"},
      {"down 3 from row 20", [] { ConsoleMoveXY(0, 20); Sent(); ConsoleRelativeMoveCursor(1, 3); }, E + "[3B"},
      {"right 20 from column 70", [] { ConsoleMoveXY(70, 0); Sent(); ConsoleRelativeMoveCursor(2, 20); }, E + "[9C"},
      {"left 9 from column 4", [] { ConsoleMoveXY(4, 0); Sent(); ConsoleRelativeMoveCursor(3, 9); }, E + "[4D"},
      {"left 12 from column 40", [] { ConsoleMoveXY(40, 0); Sent(); ConsoleRelativeMoveCursor(3, 12); }, E + "[12D"},
      {"a move by 0 sends nothing", [] { ConsoleRelativeMoveCursor(2, 0); }, ""},
      {"up at row 0 sends nothing", [] { ConsoleRelativeMoveCursor(0, 3); }, ""},
      {"an unknown direction sends nothing", [] { ConsoleRelativeMoveCursor(4, 3); }, ""},
      {"cursor to 100, 100 without range check", [] { SerialConsoleCursorTo(100, 100); }, E + "[101;101H"},
      {"coordinates computed in 8 bits", [] { SerialConsoleCursorTo(255, 255); }, E + "[;H"},
      {"full line then CR LF", [] { ConsoleTextOut((std::string(80, '=') + "\r\n").c_str()); },
       std::string(80, '=') + E + "E\r" + E + "E"},
      {"full line then more text wraps by itself", [] { ConsoleTextOut((std::string(80, '-') + "x").c_str()); },
       std::string(80, '-') + "x"},
  };
  for (auto& c : cases) {
    ConsoleClear();
    Sent();
    c.op();
    EXPECT_EQ(Sent(), c.bytes) << c.what;
  }
}

TEST_F(Vt100, TrackedCursorFollowsTheTerminal) {
  struct {
    const char* what;
    void (*op)();
    uint8_t column, row;
  } cases[] = {
      {"text", [] { ConsoleTextOut("abc"); }, 3, 0},
      {"line feeds stop at the last row", [] { for (int i = 0; i < 40; ++i) ConsoleTextOut("\n"); }, 0, 24},
      {"a full line waits at column 80", [] { ConsoleTextOut(std::string(80, 'w').c_str()); }, 80, 0},
      {"and wraps with the next character", [] { ConsoleTextOut(std::string(81, 'w').c_str()); }, 1, 1},
      {"cursor to", [] { ConsoleMoveXY(12, 7); }, 12, 7},
      {"cursor beyond the screen clamps", [] { SerialConsoleCursorTo(100, 100); }, 79, 24},
      {"cursor parameter 0 is the first cell", [] { SerialConsoleCursorTo(255, 255); }, 0, 0},
      {"row clear keeps the cursor", [] { ConsoleMoveXY(5, 6); ConsoleClearLine(20); }, 5, 6},
      {"clear homes", [] { ConsoleMoveXY(5, 6); ConsoleClear(); }, 0, 0},
      {"left from column 80", [] { ConsoleTextOut(std::string(80, 'w').c_str()); ConsoleRelativeMoveCursor(3, 1); }, 78, 0},
  };
  for (auto& c : cases) {
    ConsoleClear();
    c.op();
    EXPECT_EQ(SerialConsoleColumn(), c.column) << c.what;
    EXPECT_EQ(SerialConsoleRow(), c.row) << c.what;
  }
}

TEST_F(Vt100, NothingIsSentWithTheSettingOffOrWithoutAPort) {
  LoaderConfig().serial_console = 0;
  ConsoleTextOut("local only");
  ConsoleClear();
  ConsoleMoveXY(3, 3);
  EXPECT_EQ(Sent(), "");
  LoaderConfig().serial_console = 1;
  SerialConsoleClose();
  EXPECT_EQ(SerialConsolePort(), -1);
  ConsoleTextOut("no port");
  ConsoleInvMode(1);
  ConsoleClearLine(2);
  SerialConsoleEraseLine();
  EXPECT_EQ(Sent(), "");
  EXPECT_EQ(SerialConsoleColumn(), 0) << "the tracker stays while nothing is sent";
}

TEST_F(Vt100, TerminalInputBecomesKeys) {
  struct {
    const char* what;
    std::string bytes;
    std::vector<uint32_t> keys;
  } cases[] = {
      {"printable", "Az~", {'A', 'z', '~'}},
      {"Enter and DEL", "\r\x7f", {0x0D, 0x7F}},
      {"Backspace and control bytes", "\b\x01\t", {0x08, 0x01, 0x09}},
      {"NUL is dropped", std::string("a\0b", 3), {'a', 'b'}},
      {"high bytes", "\x81\xFF", {0x81, 0xFF}},
      {"arrows", E + "[A" + E + "[B" + E + "[C" + E + "[D", {KEY_UP, KEY_DOWN, KEY_RIGHT, KEY_LEFT}},
      {"ESC A without the bracket", E + "A", {KEY_UP}},
      {"parameters are collected and dropped", E + "[5A" + E + "[1;2B", {KEY_UP, KEY_DOWN}},
      {"application cursor keys give nothing", E + "OA" + "x", {'x'}},
      {"ESC x gives nothing", E + "xy", {'y'}},
      {"unknown final byte", E + "[?25h" + "k", {'k'}},
      {"intermediate then parameter", E + "(5" + "k", {'k'}},
      {"intermediate after CSI", E + "[#" + "k", {'k'}},
      {"ESC # A", E + "#A" + "k", {'k'}},
      {"a second ESC restarts the sequence", E + E + "[B", {KEY_DOWN}},
      {"overlong parameters", E + "[" + std::string(100, '9') + "C", {KEY_RIGHT}},
  };
  for (auto& c : cases) {
    SimUartReceive(0, c.bytes);
    EXPECT_EQ(DrainKeys(), c.keys) << c.what;
  }
}

TEST_F(Vt100, LoneEscBecomesAKeyAfterItsTimeOut) {
  SimUartReceive(0, E);
  uint32_t start = TickCount();
  WaitTicks(10);
  EXPECT_EQ(KeyQueueCount(), 0u);
  WaitTicks(1);
  EXPECT_EQ(DrainKeys(), (std::vector<uint32_t>{KEY_ESC}));
  EXPECT_EQ(TickCount() - start, 11u);
  // The parser is back to plain bytes.
  SimUartReceive(0, "A");
  EXPECT_EQ(DrainKeys(), (std::vector<uint32_t>{'A'}));
}

TEST_F(Vt100, EscapeThatStartsASequenceIsNoKey) {
  struct {
    const char* what;
    std::string start, rest;
    std::vector<uint32_t> keys;
  } cases[] = {
      {"after ESC [", E + "[", "A", {KEY_UP}},
      {"after ESC O", E + "O", "A", {}},
      {"after a parameter", E + "5", "A", {KEY_UP}},
  };
  for (auto& c : cases) {
    SimUartReceive(0, c.start);
    WaitTicks(50);
    EXPECT_EQ(KeyQueueCount(), 0u) << c.what;
    SimUartReceive(0, c.rest);
    EXPECT_EQ(DrainKeys(), c.keys) << c.what;
  }
}

TEST_F(Vt100, EscTimeOutNeedsTheConsolePort) {
  SimUartReceive(0, E);
  SerialConsoleClose();
  WaitTicks(20);
  EXPECT_EQ(KeyQueueCount(), 0u);
}

TEST_F(Vt100, InitTwiceWithTheSameSettingsLeavesThePortRunning) {
  SerialPort* p = SerialPortRecord(0);
  HandleHeader* registration = p->registration;
  SimClearPortWrites();
  EXPECT_EQ(VT100_Init(0, 115200, 0, 3, 0, 0), 1);
  EXPECT_TRUE(SimPortWrites().empty());
  EXPECT_EQ(p->registration, registration);
  SimUartReceive(0, "still");
  EXPECT_EQ(DrainKeys().size(), 5u);
}

TEST_F(Vt100, InitWithOtherSettingsOrPortsReopens) {
  EXPECT_EQ(VT100_Init(0, 9600, 3, 2, 1, 0), 1);
  EXPECT_EQ(SimUartDivisor(0), 12);
  EXPECT_EQ(SimUartLcr(0), 0x1E);
  EXPECT_EQ(VT100_Init(1, 19200, 1, 3, 0, 2), 1);
  EXPECT_EQ(SerialConsolePort(), 1);
  EXPECT_EQ(SimUartIer(0), 0x00) << "the previous port is closed";
  EXPECT_EQ(SerialPortRecord(0)->open, 0);
  EXPECT_EQ(SimUartDivisor(1), 6);
  EXPECT_EQ(SimUartLcr(1), 0x0B);
  ConsoleTextOut("on two");
  EXPECT_EQ(SimUartTakeTransmitted(1), "on two");
  EXPECT_EQ(Sent(), "");
  SimUartReceive(1, "k");
  EXPECT_EQ(DrainKeys(), (std::vector<uint32_t>{'k'}));
}

TEST_F(Vt100, InitFailsOnAPortItCannotOpen) {
  struct {
    const char* what;
    uint32_t port;
  } cases[] = {{"not present", 2}, {"no such port", 9}, {"open by another client", 1}};
  for (auto& c : cases) {
    ASSERT_EQ(VT100_Init(0, 115200, 0, 3, 0, 0), 1);
    if (c.port == 1) {
      ASSERT_EQ(SerialOpen(1, 19200, 0, 3, 0, 0, 0), 1);
    }
    EXPECT_EQ(VT100_Init(c.port, 9600, 0, 3, 0, 0), 0) << c.what;
    EXPECT_EQ(SerialConsolePort(), -1) << c.what;
    ConsoleTextOut("lost");
    EXPECT_EQ(Sent(), "") << c.what;
    SimUartReceive(0, "x");
    EXPECT_EQ(KeyQueueCount(), 0u) << c.what;
    SerialClose(1);
  }
}

TEST_F(Vt100, StartsFromTheSettingsRecord) {
  LoaderSettings& s = LoaderConfig();
  s.console_port = 1;
  s.baud_rate = 19200;
  s.word_length = 2;
  s.parity = 3;
  s.stop_bits = 1;
  s.flow_control = 1;
  EXPECT_TRUE(SerialConsoleStart());
  EXPECT_EQ(SerialConsolePort(), 1);
  EXPECT_EQ(SimUartDivisor(1), 6);
  EXPECT_EQ(SimUartLcr(1), 0x1E);
  EXPECT_EQ(SimUartMcr(1), 0x0B);
}

TEST_F(Vt100, BootStepWarnsWhenThePortCannotBeOpened) {
  LoaderConfig().console_port = 2;  // COM3: no UART
  At(TickCount() + 5, [] { KeyQueuePut('x'); });
  uint32_t start = TickCount();
  BootStartSerialConsole();
  EXPECT_LT(TickCount() - start, 10u) << "the key ends the pause";
  std::string screen = SimScreenText();
  EXPECT_NE(screen.find("Warning: Failed to initialize serial console support. Verify that the\n"
                        "selected communications port is not in use by something else."),
            std::string::npos)
      << screen;
  EXPECT_EQ(KeyQueueCount(), 0u);
}

// The terminal's screen after the bytes, as pyte renders it: 25 lines of 80 characters.
std::vector<std::string> RenderWithPyte(const std::string& bytes) {
  const std::string path = "/tmp/vt100_pyte_" + std::to_string(getpid()) + ".bin";
  std::ofstream(path, std::ios::binary) << bytes;
  // pyte takes ESC E for a bare line feed unless LNM is set; a VT100 returns to the first column.
  std::string cmd = std::string("/usr/bin/python3 -c \"import pyte,sys\n"
                                "s=pyte.Screen(80,25); s.set_mode(pyte.modes.LNM)\n"
                                "pyte.ByteStream(s).feed(open(sys.argv[1],'rb').read())\n"
                                "print('\\n'.join(s.display))\" ") + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char chunk[4096];
  size_t n;
  while (p && (n = fread(chunk, 1, sizeof(chunk), p)) > 0) out.append(chunk, n);
  if (p) pclose(p);
  unlink(path.c_str());
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    line.erase(line.find_last_not_of(' ') + 1);
    lines.push_back(line);
  }
  return lines;
}

std::vector<std::string> VgaLines() {
  std::vector<std::string> lines;
  std::istringstream in(SimScreenText());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  lines.resize(25);
  return lines;
}

void ExpectSameScreen(const std::string& bytes, const char* when) {
  std::vector<std::string> terminal = RenderWithPyte(bytes);
  ASSERT_EQ(terminal.size(), 25u) << "python3-pyte missing?";
  std::vector<std::string> vga = VgaLines();
  for (int row = 0; row < 25; ++row) EXPECT_EQ(terminal[row], vga[row]) << when << ", row " << row;
}

TEST_F(Vt100, TerminalShowsWhatTheScreenShows) {
  ConsoleClear();
  std::string bytes = Sent();
  ConsoleTextOut(" Core Loader Version 2.00.12 (May 20 2009)\r\n");
  ConsoleTextOut((std::string(80, '=') + "\r\n").c_str());
  ConsoleTextOut("Password: secret\b\b\b\b\b\b******\r\n");
  ConsoleMoveXY(10, 5);
  ConsoleInvMode(1);
  ConsoleTextOut("[ inverse ]");
  ConsoleInvMode(0);
  ConsoleMoveXY(0, 7);
  ConsoleTextOut("a line to be cleared");
  ConsoleClearLine(7);
  ConsoleMoveXY(0, 8);
  ConsoleTextOut("up and over");
  ConsoleRelativeMoveCursor(0, 1);
  ConsoleRelativeMoveCursor(2, 3);
  ConsoleTextOut("^");
  ConsoleMoveXY(0, 10);
  ConsoleTextOut("wrapped: ");
  ConsoleTextOut(std::string(100, 'w').c_str());
  ConsoleTextOut("\b\bend\r\n");
  bytes += Sent();
  ExpectSameScreen(bytes, "before scrolling");
  for (int i = 0; i < 30; ++i) ConsoleTextOut(("scrolled line " + std::to_string(i) + "\r\n").c_str());
  ConsoleTextOut("last");
  bytes += Sent();
  ExpectSameScreen(bytes, "after scrolling");
}
}  // namespace
