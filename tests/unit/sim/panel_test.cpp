// The simulated front panel: the LCD controller's instruction set, the two wirings decoded from
// the control pins (driven here in other orders than the loader's driver uses), the backlight
// switches, the keypad's status levels per board, and the panel control's texts.
#include <string>
#include "loader/platform/sim/hd44780.h"
#include "loader/platform/sim/panel.h"
#include "tests/unit/sim/sim_fixture.h"

namespace {
constexpr uint16_t kData = 0x378, kStatus = 0x379, kControl = 0x37A;

std::string Line(const sim::Hd44780& lcd, int line) {
  uint8_t chars[20];
  lcd.Line(line, chars);
  return std::string(reinterpret_cast<char*>(chars), 20);
}

void Commands(sim::Hd44780& lcd, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) lcd.Write(false, b);
}
void Text(sim::Hd44780& lcd, const std::string& text) {
  for (char c : text) lcd.Write(true, static_cast<uint8_t>(c));
}
std::string Pad(const std::string& s) { return s + std::string(20 - s.size(), ' '); }

TEST(Hd44780, PowerOnState) {
  sim::Hd44780 lcd;
  EXPECT_FALSE(lcd.display());
  EXPECT_FALSE(lcd.two_lines());
  EXPECT_TRUE(lcd.increment());
  EXPECT_EQ(lcd.address(), 0);
  Text(lcd, "one line");
  EXPECT_EQ(Line(lcd, 0), Pad("one line"));
  EXPECT_EQ(Line(lcd, 1), Pad("")) << "one-line mode shows nothing on the second line";
}

TEST(Hd44780, Instructions) {
  struct {
    const char* what;
    void (*run)(sim::Hd44780&);
    std::string line1, line2;
    int address;  // of the address counter afterwards
  } cases[] = {
      {"text from address 0", [](sim::Hd44780& l) { Text(l, "Hello"); }, "Hello", "", 5},
      {"line 2 at 0xC0", [](sim::Hd44780& l) { Commands(l, {0xC0}); Text(l, "two"); }, "", "two", 0x43},
      {"the last cell 0xD3", [](sim::Hd44780& l) { Commands(l, {0xD3}); Text(l, "z"); }, "", Pad("").substr(0, 19) + "z", 0x54},
      {"column 5 of line 1", [](sim::Hd44780& l) { Commands(l, {0x84}); Text(l, "ab"); }, "    ab", "", 6},
      {"line 1 runs on into line 2 after 0x27",
       [](sim::Hd44780& l) { Commands(l, {0xA6}); Text(l, "pqr"); }, "", "r", 0x41},
      {"line 2 runs on into line 1 after 0x67",
       [](sim::Hd44780& l) { Commands(l, {0xE7}); Text(l, "pq"); }, "q", "", 1},
      {"decrement", [](sim::Hd44780& l) { Commands(l, {0x04, 0x85}); Text(l, "ab"); }, "    ba", "", 3},
      {"decrement below 0 lands at 0x67", [](sim::Hd44780& l) { Commands(l, {0x04, 0x80}); Text(l, "a"); }, "a", "", 0x67},
      {"clear blanks and resets the entry mode",
       [](sim::Hd44780& l) { Text(l, "gone"); Commands(l, {0x04, 0x01}); Text(l, "ab"); }, "ab", "", 2},
      {"home keeps the text", [](sim::Hd44780& l) { Text(l, "keep"); Commands(l, {0x02}); Text(l, "K"); }, "Keep", "", 1},
      {"home with the low bit set", [](sim::Hd44780& l) { Text(l, "keep"); Commands(l, {0x03}); }, "keep", "", 0},
      {"character memory leaves the display alone",
       [](sim::Hd44780& l) { Commands(l, {0x48}); Text(l, "xy"); Commands(l, {0x80}); Text(l, "d"); }, "d", "", 1},
      {"0x7F is a character-memory address", [](sim::Hd44780& l) { Commands(l, {0x7F}); Text(l, "x"); }, "", "", 0},
      {"cursor moves right and left", [](sim::Hd44780& l) { Commands(l, {0x14, 0x14, 0x10}); Text(l, "c"); }, " c", "", 2},
      {"display shift left", [](sim::Hd44780& l) { Text(l, "abc"); Commands(l, {0x18}); }, "bc", "", 3},
      {"display shift right wraps the line",
       [](sim::Hd44780& l) { Commands(l, {0xA7}); Text(l, "e"); Commands(l, {0x80, 0x1C}); Text(l, "s"); }, "es", "", 1},
      {"entry shift moves the display with each character",
       [](sim::Hd44780& l) { Commands(l, {0x07}); Text(l, "abc"); }, "", "", 3},
      {"no instruction", [](sim::Hd44780& l) { Commands(l, {0x00}); Text(l, "n"); }, "n", "", 1},
  };
  for (auto& c : cases) {
    sim::Hd44780 lcd;
    Commands(lcd, {0x38});
    c.run(lcd);
    EXPECT_EQ(Line(lcd, 0), Pad(c.line1)) << c.what;
    EXPECT_EQ(Line(lcd, 1), Pad(c.line2)) << c.what;
    EXPECT_EQ(lcd.address(), c.address) << c.what;
  }
}

TEST(Hd44780, CharacterMemoryAndEntryShift) {
  sim::Hd44780 lcd;
  Commands(lcd, {0x38, 0x7E});
  Text(lcd, "ab");  // 0x3E, 0x3F, then round to 0
  EXPECT_EQ(lcd.cgram(0x3E), 'a');
  EXPECT_EQ(lcd.cgram(0x3F), 'b');
  EXPECT_EQ(lcd.address(), 0);
  EXPECT_TRUE(lcd.cgram_selected());
  Commands(lcd, {0x91, 0x07});
  Text(lcd, "abc");
  EXPECT_EQ(Line(lcd, 0), Pad(std::string(14, ' ') + "abc")) << "written at 17-19, shifted three to the left";
  EXPECT_EQ(lcd.CursorCell(), 17) << "the cursor stays where it was on the panel";
}

TEST(Hd44780, DisplayCursorAndCursorCell) {
  struct {
    uint8_t command;
    bool display, cursor, blink;
  } cases[] = {{0x0C, true, false, false}, {0x0F, true, true, true}, {0x08, false, false, false},
               {0x0E, true, true, false}, {0x09, false, false, true}};
  for (auto& c : cases) {
    sim::Hd44780 lcd;
    Commands(lcd, {c.command});
    EXPECT_EQ(lcd.display(), c.display) << int(c.command);
    EXPECT_EQ(lcd.cursor(), c.cursor) << int(c.command);
    EXPECT_EQ(lcd.blink(), c.blink) << int(c.command);
  }
  sim::Hd44780 lcd;
  Commands(lcd, {0x38, 0xC5});
  EXPECT_EQ(lcd.CursorCell(), 25);
  Commands(lcd, {0x94});
  EXPECT_EQ(lcd.CursorCell(), -1) << "0x14 is past the 20 shown";
  Commands(lcd, {0x40});
  EXPECT_EQ(lcd.CursorCell(), -1) << "in character memory";
}

using Panel = SimTest;

// The pins as the wirings use them, driven with levels of their own choosing for the other lines.
void Control(uint8_t v) { PortWrite8(kControl, v); }

TEST_F(Panel, ParallelPortLatchesAfterReset) {
  EXPECT_EQ(PortRead8(kControl), 0xEC) << "INIT high and SELECTIN active, bits 5-7 read high";
  PortWrite8(kData, 0x5A);
  EXPECT_EQ(PortRead8(kData), 0x5A);
  PortWrite8(kControl, 0xFF);
  EXPECT_EQ(PortRead8(kControl), 0xFF);
  PortWrite8(kControl, 0x03);
  EXPECT_EQ(PortRead8(kControl), 0xE3);
  EXPECT_EQ(PortRead8(kStatus), 0x7F) << "nothing on the status lines";
  EXPECT_EQ(PortRead8(0x440), 0xFF) << "no latch without a panel board";
}

TEST_F(Panel, FirstWiringLatchesOnTheFallingEdgeOfInit) {
  SimPanelSetup(SimPanelBoardOf(9));
  Control(0x02);  // INIT falls from its power-on level with AUTOFD low: data 0 is no instruction
  // Instructions with AUTOFD low (bit 1 set); data on the pins may change while INIT is high.
  auto instruction = [](uint8_t b) {
    Control(0x06);
    PortWrite8(kData, 0xFF);
    PortWrite8(kData, b);
    Control(0x02);
  };
  auto character = [](uint8_t c, uint8_t others) {
    PortWrite8(kData, c);
    Control(static_cast<uint8_t>(0x04 | others));  // STROBE and SELECTIN levels do not matter
    Control(others);
  };
  instruction(0x38);
  instruction(0x0F);
  instruction(0x85);
  character('h', 0x00);
  character('i', 0x09);
  // No edge: nothing happens, whatever the data and the other lines do.
  PortWrite8(kData, 'X');
  Control(0x0B);
  Control(0x08);
  Control(0x03);
  const SimLcdView v = SimPanelView();
  EXPECT_EQ(SimPanelLine(v, 0), "     hi             ");
  EXPECT_TRUE(v.display && v.cursor && v.blink);
  EXPECT_EQ(v.cursor_cell, 7);
}

TEST_F(Panel, SecondWiringLatchesOnTheFallingEdgeOfAutoFd) {
  SimPanelSetup(SimPanelBoardOf(26));
  Control(0x00);
  // Register select is SELECTIN: an instruction has bit 3 set at the edge.
  auto strobe = [](bool rs, uint8_t b) {
    PortWrite8(kData, b);
    const uint8_t select = rs ? 0x00 : 0x08;
    Control(select);
    Control(static_cast<uint8_t>(select | 0x02));
    Control(0x00);
  };
  strobe(false, 0x38);
  strobe(false, 0x0C);
  strobe(false, 0xC2);
  strobe(true, 'o');
  strobe(true, 'k');
  // INIT edges mean nothing on this wiring.
  PortWrite8(kData, 'X');
  Control(0x04);
  Control(0x00);
  SimLcdView v = SimPanelView();
  EXPECT_EQ(SimPanelLine(v, 1), "  ok                ");
  EXPECT_TRUE(v.display);
  EXPECT_TRUE(v.backlight) << "STROBE high";
  Control(0x01);
  EXPECT_FALSE(SimPanelView().backlight) << "STROBE low";
}

TEST_F(Panel, WithoutAPanelTheStrobesGoNowhere) {
  Control(0x00);
  for (uint8_t c : {0x0B, 0x0F, 0x0B, 0x08, 0x0A, 0x00}) Control(c);
  const SimLcdView v = SimPanelView();
  EXPECT_EQ(SimPanelLine(v, 0), std::string(20, ' '));
  EXPECT_FALSE(v.display || v.backlight);
  EXPECT_EQ(SimPanelReply(), std::string(20, ' ') + "|" + std::string(20, ' ') + "|backlight=off|display=off|cursor=off");
}

TEST_F(Panel, BacklightLatchAt440) {
  SimPanelSetup(SimPanelBoardOf(8));
  struct {
    uint8_t value;
    bool lit;
  } cases[] = {{0x0F, true}, {0x00, false}, {0x01, true}, {0x0E, false}};
  for (auto& c : cases) {
    PortWrite8(0x440, c.value);
    EXPECT_EQ(PortRead8(0x440), c.value);
    EXPECT_EQ(SimPanelView().backlight, c.lit) << int(c.value);
  }
  SimPanelSetup(SimPanelBoardOf(25));
  EXPECT_EQ(PortRead8(0x440), 0xFF) << "the second wiring's boards have no latch";
}

TEST_F(Panel, BacklightSuperIo) {
  SimPanelSetup(SimPanelBoardOf(11));
  auto reg = [](uint8_t device, uint8_t value, bool write) {
    PortWrite8(0x2E, 0x07);
    PortWrite8(0x2F, device);
    PortWrite8(0x2E, 0xF1);
    if (write) PortWrite8(0x2F, value);
    return PortRead8(0x2F);
  };
  EXPECT_FALSE(SimPanelView().backlight) << "dark after power-on";
  // Outside configuration mode the data port is deaf.
  reg(7, 0x00, true);
  EXPECT_EQ(SimPanelSuperIoRegister(), 0x10);
  EXPECT_EQ(PortRead8(0x2F), 0xFF);
  // One 0x87 is no entry key, nor two with another byte between them.
  PortWrite8(0x2E, 0x87);
  PortWrite8(0x2E, 0x55);
  PortWrite8(0x2E, 0x87);
  reg(7, 0x00, true);
  EXPECT_EQ(SimPanelSuperIoRegister(), 0x10);
  PortWrite8(0x2E, 0x87);
  PortWrite8(0x2E, 0x87);
  EXPECT_EQ(reg(7, 0x06, true), 0x06);
  EXPECT_TRUE(SimPanelView().backlight);
  EXPECT_EQ(reg(6, 0x10, true), 0x00) << "another logical device's register";
  EXPECT_TRUE(SimPanelView().backlight);
  EXPECT_EQ(reg(7, 0x16, true), 0x16);
  EXPECT_FALSE(SimPanelView().backlight);
  PortWrite8(0x2E, 0xAA);
  reg(7, 0x00, true);
  EXPECT_EQ(SimPanelSuperIoRegister(), 0x16) << "left configuration mode";
  SimPanelSetup(SimPanelBoardOf(9));
  EXPECT_EQ(PortRead8(0x2F), 0xFF) << "no chip on the other boards";
}

TEST_F(Panel, KeypadLevelsPerBoard) {
  // Status bytes read with nothing, up, down, left, right held.
  struct {
    uint32_t model;
    uint8_t idle, up, down, left, right;
  } cases[] = {
      {9, 0x7F, 0x3F, 0xFF, 0x5F, 0x6F},  {10, 0x7F, 0x3F, 0xFF, 0x5F, 0x6F}, {11, 0x7F, 0x3F, 0xFF, 0x5F, 0x6F},
      {12, 0xFF, 0xCF, 0xC7, 0xEF, 0xE7}, {25, 0xFF, 0xCF, 0xC7, 0xEF, 0xE7}, {13, 0xFF, 0xCF, 0xEF, 0xC7, 0xE7},
      {26, 0xFE, 0xCE, 0xEE, 0xE6, 0xC6}, {27, 0xFE, 0xCE, 0xEE, 0xE6, 0xC6}, {8, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F},
      {4, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F},
  };
  for (auto& c : cases) {
    SimPanelSetup(SimPanelBoardOf(c.model));
    const struct {
      uint8_t buttons, status;
    } reads[] = {{0, c.idle}, {SIM_BUTTON_UP, c.up}, {SIM_BUTTON_DOWN, c.down}, {SIM_BUTTON_LEFT, c.left},
                 {SIM_BUTTON_RIGHT, c.right}};
    for (auto& r : reads) {
      SimPanelHold(r.buttons);
      EXPECT_EQ(PortRead8(kStatus), r.status) << "model " << c.model << " buttons " << int(r.buttons);
      EXPECT_EQ(PortRead8(kStatus), r.status) << "levels: the same at the next read";
    }
  }
  SimPanelSetup(SimPanelBoardOf(9));
  SimPanelHold(SIM_BUTTON_UP | SIM_BUTTON_DOWN);
  EXPECT_EQ(PortRead8(kStatus), 0xBF) << "two lines pulled at once";
  SimPanelSetup(SimPanelBoardOf(25));
  SimPanelHold(SIM_BUTTON_LEFT | SIM_BUTTON_UP);
  EXPECT_EQ(PortRead8(kStatus), 0xCF) << "the codes' low lines pull together";
  SimPanelHold(0);
}

TEST_F(Panel, ResetClearsThePanelButKeepsNoButton) {
  SimPanelSetup(SimPanelBoardOf(25));
  SimPanelHold(SIM_BUTTON_UP);
  SimInit();
  EXPECT_EQ(SimPanelHeld(), 0);
  EXPECT_EQ(SimPanelCurrentBoard().wiring, SimLcdWiring::kNone);
}

TEST_F(Panel, ControlTexts) {
  SimPanelSetup(SimPanelBoardOf(13));
  Control(0x00);
  auto strobe = [](bool rs, uint8_t b) {
    PortWrite8(kData, b);
    Control(rs ? 0x00 : 0x08);
    Control(rs ? 0x02 : 0x0A);
    Control(0x00);
  };
  for (uint8_t b : {0x38, 0x0F, 0x80}) strobe(false, b);
  for (uint8_t c : std::string("a|b\x7F\x01")) strobe(true, c);
  EXPECT_EQ(SimPanelReply(), "a|b??" + std::string(15, ' ') + "|" + std::string(20, ' ') +
                                 "|backlight=on|display=on|cursor=on");
  char text[256];
  const size_t n = SimPanelTextTo(text, sizeof(text));
  EXPECT_EQ(std::string(text, n), "+--------------------+\n|a|b??               |\n|                    |\n"
                                  "+--------------------+ backlight=on display=on cursor=on");
  EXPECT_EQ(SimPanelTextTo(text, 5), 5u) << "cut to the buffer";
  strobe(false, 0x08);
  EXPECT_EQ(std::string(text, SimPanelTextTo(text, sizeof(text))).substr(23, 22), "|                    |")
      << "a dark display shows nothing in the box";
}

TEST(PanelBoards, Names) {
  struct {
    const char* name;
    bool ok;
    uint32_t id;
  } cases[] = {{"HWT25", true, 25}, {"hwt08", true, 8}, {"13", true, 13}, {"HWT", false, 0},
               {"HWT2x", false, 0}, {"", false, 0},     {"HWT100", false, 0}};
  for (auto& c : cases) {
    uint32_t id = 0;
    EXPECT_EQ(SimPanelBoardByName(c.name, &id), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(id, c.id) << c.name;
    }
  }
}

}  // namespace
