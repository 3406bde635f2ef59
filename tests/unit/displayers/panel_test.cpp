// The front-panel driver on the simulated PC: the port writes of each wiring and backlight, the
// waits after them, the channel-5 and channel-6 console functions per model, and the keypad read
// through the simulated boards' status lines.
#include <string>
#include <vector>
#include "loader/boot/boot.h"
#include "loader/boot/exec.h"
#include "loader/console/displayers.h"
#include "loader/console/panel.h"
#include "loader/platform/sim/panel.h"
#include "tests/unit/input/input_fixture.h"

namespace {
// The status register is an input, so it takes no part in the write log; the others are the ports
// a panel write or a backlight switch can go to.
constexpr uint16_t kData = 0x378, kStatus = 0x379, kControl = 0x37A, kLatch = 0x440, kSioIndex = 0x2E,
                   kSioData = 0x2F;

// One port write in comparable and printable form, so that whole sequences can be checked with a
// single EXPECT_EQ and a mismatch lists its writes.
struct W {
  uint16_t port;
  uint8_t value;
  bool operator==(const W& o) const { return port == o.port && value == o.value; }
};
using Writes = std::vector<W>;

// The test framework prints failed comparisons through this. The longest text, four port digits, a
// colon and two value digits, fits the buffer.
std::ostream& operator<<(std::ostream& os, const W& w) {
  char text[16];
  snprintf(text, sizeof(text), "%03X:%02X", w.port, w.value);
  return os << text;
}

Writes& operator+=(Writes& a, const Writes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Keeps timer, interrupt, CRT and serial writes out of the comparison; those vary with waiting and
// with the screen.
bool PanelPort(uint16_t port) {
  return port == kData || port == kControl || port == kLatch || port == kSioIndex || port == kSioData;
}

// What the loader wrote to the panel's ports since the log was cleared.
Writes PanelWrites() {
  // The order of the log is kept, since the sequences below are compared write by write.
  Writes out;
  for (const SimPortWrite& w : SimPortWrites())
    if (PanelPort(w.port)) out.push_back({w.port, static_cast<uint8_t>(w.value)});
  return out;
}

// The sequences of each wiring.
Writes Command1(uint8_t b) { return {{kControl, 0x0B}, {kData, b}, {kControl, 0x0F}, {kControl, 0x0B}, {kControl, 0x03}}; }
// Bit 2 of the control register is the strobe: 0x09, 0x0D, 0x09 raises and lowers it while the
// character stands on the data port. Bit 1 tells the two kinds apart, set in a command (0x0B) and
// clear here, and the last write drops bit 3.
Writes Data1(uint8_t c) { return {{kControl, 0x09}, {kData, c}, {kControl, 0x0D}, {kControl, 0x09}, {kControl, 0x01}}; }
// Bit 3 marks a command and bit 1 is the strobe. Bit 0 is the backlight, where 0 means on; in a
// command just the last write carries it, the first two have it clear in both states.
Writes Command2(uint8_t b, bool light) {
  return {{kControl, 0x08}, {kData, b}, {kControl, 0x0A}, {kControl, static_cast<uint8_t>(light ? 0x00 : 0x01)}};
}
// From a control register with bits 2 and 3 clear, as every panel write leaves it.
Writes Data2(uint8_t c, bool light) {
  // No control write comes before the data, so a character relies on the previous write having
  // left bit 3 clear. The strobe is bit 1: with the light off the register goes 0x03, then 0x01.
  return {{kData, c}, {kControl, static_cast<uint8_t>(light ? 0x02 : 0x03)}, {kControl, static_cast<uint8_t>(light ? 0x00 : 0x01)}};
}

bool FirstWiring(uint32_t model) { return model >= 8 && model <= 11; }
// The light matters only to the second wiring; the first has its backlight on other ports, so its
// sequences are the same in both states.
Writes Command(uint32_t model, uint8_t b, bool light = false) { return FirstWiring(model) ? Command1(b) : Command2(b, light); }
Writes Data(uint32_t model, uint8_t c, bool light = false) { return FirstWiring(model) ? Data1(c) : Data2(c, light); }

// The count of panel writes at every timer tick: a wait shows as a tick between two writes.
std::vector<size_t> g_writes_at_tick;
// The call is passed on first, because ScheduleHook runs the actions set with At. Interrupt 0 is
// the timer, so the vector gets one entry per tick.
void TraceHook(uint32_t irq, uint32_t* entry) {
  ScheduleHook(irq, entry);
  if (irq == 0) g_writes_at_tick.push_back(PanelWrites().size());
}

class Panel : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    // The ticks are counted by the timer interrupt, so every wait in these tests depends on it
    // being let through.
    HwEnableInterrupts();
    LcdReset();
    // Set after the base fixture, so that this hook is the one in place when a test runs.
    SimSetIrqHook(TraceHook);
  }
  // The model in the settings and its board on the parallel port, the controller brought to rest
  // (the power-on control value has INIT high), and empty logs.
  void Model(uint32_t model) {
    // The settings come before the command because the model number selects the wiring the driver
    // uses. The setup command must run before Clear, or its writes would stand at the head of each
    // expected sequence.
    LoaderConfig().model_id = model;
    SimPanelSetup(SimPanelBoardOf(model));
    LcdReset();
    LcdWriteCommand(0x02, false);  // return home
    Clear();
  }
  void Clear() {
    SimClearPortWrites();
    g_writes_at_tick.clear();
    start_ = TickCount();
  }
  // Unsigned subtraction gives the right distance even if the counter wraps between the two
  // readings.
  uint32_t Ticks() const { return TickCount() - start_; }
  uint32_t start_ = 0;
};

const uint32_t kLcdModels[] = {8, 9, 10, 11, 12, 13, 25, 26, 27};
// Includes the neighbours of the panel ranges 8 to 13 and 25 to 27, namely 7, 14, 24 and 28, to
// catch a range that is one too wide.
const uint32_t kPlainModels[] = {1, 2, 3, 4, 7, 14, 21, 24, 28};

TEST_F(Panel, MovesAddressTheLinesOrSendNothing) {
  struct {
    uint32_t column, line;
    int command;  // -1: nothing sent
  } cases[] = {
      {1, 1, 0x80}, {20, 1, 0x93}, {1, 2, 0xC0}, {20, 2, 0xD3}, {7, 2, 0xC6},
      {0, 1, 0x7F}, {0, 2, 0xBF},  // column 0 is no position on the panel
      {21, 1, -1},  {21, 2, -1},   {1, 3, -1},   {5, 0, -1},   {0, 0, -1},   {0x101, 1, -1}, {1, 0x102, -1},
  };
  // One model of each wiring.
  for (uint32_t model : {8u, 25u}) {
    for (auto& c : cases) {
      Model(model);
      ConsoleMoveXYEx(5, c.column, c.line);
      if (c.command < 0) {
        EXPECT_EQ(PanelWrites(), Writes{}) << model << ": " << c.column << "," << c.line;
        EXPECT_EQ(Ticks(), 0u);
        continue;
      }
      EXPECT_EQ(PanelWrites(), Command(model, static_cast<uint8_t>(c.command)))
          << model << ": " << c.column << "," << c.line;
      EXPECT_EQ(Ticks(), 1u) << "one wait after the command";
    }
  }
}

TEST_F(Panel, TextOnTheFirstWiringWaitsAfterEveryCharacter) {
  Model(8);
  ConsoleMoveXYEx(5, 1, 1);
  // The move has used a wait and five writes of its own, which must not count towards the text.
  Clear();
  ConsoleTextOutEx(5, "Initializing");
  Writes want;
  std::vector<size_t> waits;
  for (char c : std::string("Initializing")) {
    want += Data1(static_cast<uint8_t>(c));
    // The running total after each character is what the hook should have seen at that tick: 5,
    // 10, 15 and so on up to 60.
    waits.push_back(want.size());
  }
  EXPECT_EQ(PanelWrites(), want);
  EXPECT_EQ(Ticks(), 12u);
  EXPECT_EQ(g_writes_at_tick, waits) << "each character's five writes, then its wait";
  EXPECT_EQ(SimPanelLine(SimPanelView(), 0), "Initializing        ");
}

TEST_F(Panel, SecondWiringCarriesTheBacklightInEveryWrite) {
  for (bool light : {true, false}) {
    Model(25);
    // Code 0 of channel 6 switches the backlight on and code 1 switches it off.
    EXPECT_EQ(ConsoleIOCtl(6, light ? 0 : 1, 0, 1, nullptr, 0, nullptr), 1);
    Clear();
    ConsolePutCharEx(5, 'A');
    EXPECT_EQ(PanelWrites(), Data2('A', light)) << light;
    EXPECT_EQ(Ticks(), 0u) << "a put character does not wait";
    // Both control writes of a character have to hold bit 0, otherwise the light would flicker
    // with each one.
    for (const W& w : PanelWrites())
      if (w.port == kControl) {
        EXPECT_EQ(w.value & 1, light ? 0 : 1) << w;
      }
    Clear();
    ConsoleClearEx(5);
    EXPECT_EQ(PanelWrites(), Command2(0x01, light)) << light;
    // The board's own view confirms that the clear command ended in the state it started with.
    EXPECT_EQ(SimPanelView().backlight, light);
  }
}

TEST_F(Panel, InitialisationPerModel) {
  for (uint32_t model : kLcdModels) {
    Model(model);
    // Bit 4 set means backlight off on models 10 and 11, so the switch at the end of the
    // initialisation has something to change.
    SimPanelSetSuperIoRegister(0x10);
    LcdInit();
    Writes want;
    // In the controller's command set these are 8-bit bus with two lines, display on without
    // cursor, move right after each character, return home and clear.
    std::vector<uint8_t> commands = {0x38, 0x0C, 0x06, 0x02, 0x01};
    if (model == 13) commands.push_back(0x40);
    // The light is still off during these commands, so on the second wiring each ends with 0x01,
    // until the final 0x00 turns it on.
    for (uint8_t c : commands) want += Command(model, c);
    if (model == 8 || model == 9) {
      want += Writes{{kLatch, 0x0F}};
    } else if (model == 10 || model == 11) {
      // 0x87 written twice opens the configuration registers, register 0x07 selects device 7,
      // register 0xF1 gets the old value with bit 4 cleared (0x10 becomes 0x00), and 0xAA closes
      // them again.
      want += Writes{{kSioIndex, 0x87}, {kSioIndex, 0x87}, {kSioIndex, 0x07}, {kSioData, 0x07},
                     {kSioIndex, 0xF1}, {kSioData, 0x00}, {kSioIndex, 0xAA}};
    } else {
      want += Writes{{kControl, 0x00}};
    }
    EXPECT_EQ(PanelWrites(), want) << model;
    // One tick per command, six on model 13 and five on the others. Switching the backlight takes
    // none.
    EXPECT_EQ(Ticks(), commands.size()) << model;
    const SimLcdView view = SimPanelView();
    EXPECT_TRUE(view.display && view.backlight && !view.cursor) << model;
    EXPECT_TRUE(SimPanelController().two_lines()) << model;
    EXPECT_EQ(SimPanelController().cgram_selected(), model == 13) << model << ": 0x40 selects character memory";
  }
}

TEST_F(Panel, InitialisationOnModel13EndsInCharacterMemory) {
  Model(13);
  LcdInit();
  EXPECT_EQ(SimPanelController().address(), 0);
  // The next characters land in CGRAM until a move addresses the display again.
  ConsolePutCharEx(5, 0x1F);
  // The character went into the first row of the first user-defined pattern, so the visible line
  // stays blank.
  EXPECT_EQ(SimPanelController().cgram(0), 0x1F);
  EXPECT_EQ(SimPanelLine(SimPanelView(), 0), std::string(20, ' '));
}

TEST_F(Panel, BacklightPerModel) {
  for (uint32_t model : kLcdModels) {
    for (bool on : {true, false}) {
      Model(model);
      // The starting value is the opposite state, so the write must flip bit 4 alone: 0x5A becomes
      // 0x4A for on, and 0x4A becomes 0x5A for off.
      SimPanelSetSuperIoRegister(on ? 0x5A : 0x4A);  // the other bits stay as they are
      Clear();
      EXPECT_EQ(ConsoleIOCtl(6, on ? 0 : 1, 0, 1, nullptr, 0, nullptr), 1);
      Writes want;
      if (model == 8 || model == 9) {
        want = {{kLatch, static_cast<uint8_t>(on ? 0x0F : 0x00)}};
      } else if (model == 10 || model == 11) {
        want = {{kSioIndex, 0x87}, {kSioIndex, 0x87}, {kSioIndex, 0x07}, {kSioData, 0x07},
                {kSioIndex, 0xF1}, {kSioData, static_cast<uint8_t>(on ? 0x4A : 0x5A)}, {kSioIndex, 0xAA}};
      } else {
        want = {{kControl, static_cast<uint8_t>(on ? 0x00 : 0x01)}};
      }
      EXPECT_EQ(PanelWrites(), want) << model << (on ? " on" : " off");
      EXPECT_EQ(SimPanelView().backlight, on) << model;
      EXPECT_EQ(Ticks(), 0u);
    }
  }
  for (uint32_t model : kPlainModels) {
    Model(model);
    // The call answers 1 even where there is no light to switch, so a caller cannot use the answer
    // to detect a panel.
    EXPECT_EQ(ConsoleIOCtl(6, 0, 0, 1, nullptr, 0, nullptr), 1) << model;
    EXPECT_EQ(ConsoleIOCtl(6, 1, 0, 1, nullptr, 0, nullptr), 1) << model;
    EXPECT_EQ(PanelWrites(), Writes{}) << model;
  }
}

TEST_F(Panel, SecondWiringBacklightKeepsTheControlBits) {
  Model(26);
  // The driver reads the register back and changes bit 0 alone: 0x0E becomes 0x0F for off and
  // returns to 0x0E for on.
  PortWrite8(kControl, 0x0E);  // bits 1-3 set, as no panel write leaves them
  Clear();
  LcdBacklight(false);
  EXPECT_EQ(PanelWrites(), (Writes{{kControl, 0x0F}}));
  LcdBacklight(true);
  // The log is not cleared between the two calls, so it holds both writes.
  EXPECT_EQ(PanelWrites(), (Writes{{kControl, 0x0F}, {kControl, 0x0E}}));
}

// Codes 2 to 6 send a single command and answer 1; other codes answer 0 and send nothing. Code
// 0x102 is not cut to 2. Unlike the console functions with the same effect, these do not wait for
// the controller.
TEST_F(Panel, ControlCodesSendWithoutWaiting) {
  struct {
    uint32_t code;
    int command;
  } cases[] = {{2, 0x0C}, {3, 0x08}, {4, 0x01}, {5, 0x80}, {6, 0xC0}, {0, -1}, {1, -1}, {7, -1}, {0x102, -1}};
  for (uint32_t model : {8u, 10u, 13u, 27u}) {
    for (auto& c : cases) {
      Model(model);
      EXPECT_EQ(ConsoleIOCtl(5, c.code, 0, 1, nullptr, 0, nullptr), c.command < 0 ? 0 : 1) << model << " " << c.code;
      EXPECT_EQ(PanelWrites(), c.command < 0 ? Writes{} : Command(model, static_cast<uint8_t>(c.command)))
          << model << " code " << c.code;
      EXPECT_EQ(Ticks(), 0u);
    }
  }
  // Without a panel the answers stay; nothing goes out on the parallel port.
  for (uint32_t model : kPlainModels) {
    for (auto& c : cases) {
      Model(model);
      EXPECT_EQ(ConsoleIOCtl(5, c.code, 0, 1, nullptr, 0, nullptr), c.command < 0 ? 0 : 1) << model;
      EXPECT_EQ(PanelWrites(), Writes{}) << model << " code " << c.code;
    }
  }
}

TEST_F(Panel, ChannelFiveConsoleFunctions) {
  struct {
    const char* what;
    void (*op)();
    std::vector<uint8_t> commands;  // then data
    std::string data;
    // Where it is set, one tick is expected per byte sent; where nothing is sent, as for empty
    // text, that comes to none. A single put character is the operation that does not wait. The
    // NUL case needs the counted string constructor, as a literal would end at its first zero;
    // here the zero is sent as data, while on the screen channels it counts as empty text.
    bool waits;
  } cases[] = {
      {"text", [] { ConsoleTextOutEx(5, "ok!"); }, {}, "ok!", true},
      {"empty text", [] { ConsoleTextOutEx(5, ""); }, {}, "", true},
      {"put character", [] { ConsolePutCharEx(5, 'x'); }, {}, "x", false},
      {"put character: the low byte", [] { ConsolePutCharEx(5, 0x17E); }, {}, "~", false},
      {"put NUL", [] { ConsolePutCharEx(5, 0); }, {}, std::string(1, '\0'), false},
      {"clear", [] { ConsoleClearEx(5); }, {0x01}, "", true},
      {"clear line does nothing", [] { ConsoleClearCurrentLineEx(5); }, {}, "", true},
      {"move", [] { ConsoleMoveXYEx(5, 3, 2); }, {0xC2}, "", true},
      {"cursor on", [] { ConsoleEnableCursorEx(5, 1); }, {0x0F}, "", true},
      {"cursor on with any flag", [] { ConsoleEnableCursorEx(5, 0x100); }, {0x0F}, "", true},
      {"cursor off", [] { ConsoleEnableCursorEx(5, 0); }, {0x0C}, "", true},
      {"display off", [] { ConsoleEnableDisplayerEx(5, 0); }, {0x08}, "", true},
      {"display on", [] { ConsoleEnableDisplayerEx(5, 7); }, {0x0C}, "", true},
  };
  for (uint32_t model : {8u, 9u, 12u, 26u}) {
    for (auto& c : cases) {
      Model(model);
      c.op();
      // Commands come before data, and each case has just one of the two.
      Writes want;
      for (uint8_t b : c.commands) want += Command(model, b);
      for (char ch : c.data) want += Data(model, static_cast<uint8_t>(ch));
      EXPECT_EQ(PanelWrites(), want) << model << ": " << c.what;
      const uint32_t bytes = static_cast<uint32_t>(c.commands.size() + c.data.size());
      EXPECT_EQ(Ticks(), c.waits ? bytes : 0u) << model << ": " << c.what;
    }
  }
  for (uint32_t model : kPlainModels) {
    for (auto& c : cases) {
      Model(model);
      c.op();
      EXPECT_EQ(PanelWrites(), Writes{}) << model << ": " << c.what;
    }
  }
}

TEST_F(Panel, CapabilitiesOfTheLcd) {
  for (uint32_t model : kLcdModels) {
    Model(model);
    // The first field is filled in by the caller and must survive; the fifth element is a guard
    // behind the record.
    uint32_t record[5] = {16, 0, 0, 0, 0xA5};
    EXPECT_EQ(ConsoleGetCapabilities(5, record), 1) << model;
    EXPECT_EQ(record[0], 16u);
    EXPECT_EQ(record[1], 20u);
    EXPECT_EQ(record[2], 2u);
    // Flag value 2 appears on the panel models that have a keypad, which leaves out model 8.
    EXPECT_EQ(record[3], model == 8 ? 0u : 2u) << model;
    EXPECT_EQ(record[4], 0xA5u);
    uint32_t keypad[4] = {16, 7, 7, 7};
    EXPECT_EQ(ConsoleGetCapabilities(6, keypad), 0) << model;
    // A refused query leaves the caller's values alone, even on models whose keypad works.
    EXPECT_EQ(keypad[1], 7u);
  }
  for (uint32_t model : kPlainModels) {
    Model(model);
    uint32_t record[4] = {16, 7, 7, 7};
    EXPECT_EQ(ConsoleGetCapabilities(5, record), 0) << model;
    EXPECT_EQ(record[1], 7u);
  }
}

TEST_F(Panel, KeypadButtonsPerModel) {
  const struct {
    uint8_t button;
    uint16_t key;
  } buttons[] = {{SIM_BUTTON_UP, KEY_UP}, {SIM_BUTTON_DOWN, KEY_DOWN}, {SIM_BUTTON_LEFT, KEY_LEFT},
                 {SIM_BUTTON_RIGHT, KEY_RIGHT}};
  // The panel models without number 8, which has no keypad.
  for (uint32_t model : {9u, 10u, 11u, 12u, 13u, 25u, 26u, 27u}) {
    Model(model);
    EXPECT_EQ(ConsoleKbhitEx(6), 0) << model;
    EXPECT_EQ(ConsoleGetKeyEx(6), KEY_NONE) << model;
    for (auto& b : buttons) {
      SimPanelHold(b.button);
      EXPECT_EQ(ConsoleKbhitEx(6), 1) << model << " button " << int(b.button);
      EXPECT_EQ(ConsoleGetKeyEx(6), b.key) << model << " button " << int(b.button);
      // The driver's own read and channel 6 must agree, since the button is still held.
      EXPECT_EQ(KeypadRead(), b.key) << model;
      SimPanelHold(0);
      EXPECT_EQ(ConsoleKbhitEx(6), 0) << model;
      EXPECT_EQ(ConsoleGetKeyEx(6), KEY_NONE) << model;
    }
    // Covers the whole loop above: the buttons are found by reading the status register, so a
    // panel text on display is not disturbed.
    EXPECT_EQ(PanelWrites(), Writes{}) << "reading the keypad writes nothing";
  }
}

TEST_F(Panel, ModelsWithoutAKeypadNeverReportOne) {
  // Model 8's LCD has no keypad: a keypad board's held button is not looked at.
  for (uint32_t model : {8u, 1u, 4u, 21u}) {
    LoaderConfig().model_id = model;
    // The board is one with a keypad whatever model is set, so the held button is really on the
    // status lines and the model number alone keeps it from being reported.
    SimPanelSetup(SimPanelBoardOf(9));
    SimPanelHold(SIM_BUTTON_DOWN);
    EXPECT_EQ(ConsoleKbhitEx(6), 0) << model;
    EXPECT_EQ(ConsoleGetKeyEx(6), KEY_NONE) << model;
    EXPECT_EQ(ConsoleWaitKeyEx(6, 1), KEY_NONE) << model;
    SimPanelHold(0);
  }
}

TEST_F(Panel, OnePatternTwoModels) {
  // Left on a pattern-set-1 board puts 0xEF on the status lines: v = 0x97.
  SimPanelSetup(SimPanelBoardOf(25));
  SimPanelHold(SIM_BUTTON_LEFT);
  // The driver decodes the status byte with bits 3 to 6 inverted: 0xEF ^ 0x78 = 0x97.
  EXPECT_EQ(PortRead8(kStatus) ^ 0x78, 0x97);
  struct {
    uint32_t model;
    uint16_t key;
  } cases[] = {{25, KEY_LEFT}, {12, KEY_LEFT}, {13, KEY_DOWN}, {26, KEY_NONE}, {27, KEY_NONE}};
  for (auto& c : cases) {
    // Only the setting changes, the board and the held button stay. The same byte is Left for one
    // group of models, Down for model 13 and no key for 26 and 27.
    LoaderConfig().model_id = c.model;
    EXPECT_EQ(ConsoleGetKeyEx(6), c.key) << c.model;
    // On these models a byte that matches no key counts as not pressed, unlike on the status-bit
    // models in the next test.
    EXPECT_EQ(ConsoleKbhitEx(6), c.key == KEY_NONE ? 0 : 1) << c.model;
  }
}

// Each of these buttons has its own bit, so two together give 0x30, which is no single button's
// value. The hit test looks for any bit and the key lookup for an exact value, so a caller can see
// a press and still get no key.
TEST_F(Panel, TwoButtonsOnTheStatusBitModels) {
  for (uint32_t model : {9u, 10u, 11u}) {
    Model(model);
    SimPanelHold(SIM_BUTTON_RIGHT | SIM_BUTTON_LEFT);
    EXPECT_EQ((PortRead8(kStatus) ^ 0x78) & 0xF0, 0x30);
    EXPECT_EQ(ConsoleGetKeyEx(6), KEY_NONE) << model;
    EXPECT_EQ(ConsoleKbhitEx(6), 1) << model << ": pressed, though no key";
    SimPanelHold(0);
  }
}

// Reading does not consume a keypad press as it does a queued key; the state of the button is read
// afresh on each call, so it repeats until release.
TEST_F(Panel, AHeldButtonReadsAgainAndAgain) {
  for (uint32_t model : {9u, 25u}) {
    Model(model);
    SimPanelHold(SIM_BUTTON_UP);
    EXPECT_EQ(ConsoleGetKeyEx(6), KEY_UP);
    EXPECT_EQ(ConsoleGetKeyEx(6), KEY_UP);
    EXPECT_EQ(ConsoleWaitKeyEx(6, 1), KEY_UP);
    EXPECT_EQ(Ticks(), 0u) << "a held key answers at once";
    SimPanelHold(0);
  }
}

TEST_F(Panel, WaitingForTheKeypad) {
  Model(13);
  uint32_t start = TickCount();
  // The action runs from the timer interrupt while the wait below is in progress, and the wait
  // must return on that same tick.
  At(start + 30, [] { SimPanelHold(SIM_BUTTON_RIGHT); });
  EXPECT_EQ(ConsoleWaitKeyEx(6, 2), KEY_RIGHT);
  EXPECT_EQ(TickCount() - start, 30u);
  SimPanelHold(0);

  // The first channel in array order with input; the key stays for the caller.
  start = TickCount();
  // Both inputs arrive in one tick, so the order of the array decides which is reported, not the
  // order of arrival.
  At(start + 20, [] {
    SimPanelHold(SIM_BUTTON_DOWN);
    KeyQueuePut('k');
  });
  const uint32_t channels[] = {0, 6, 2};
  EXPECT_EQ(ConsoleWaitMultipleInputEvents(channels, 3, 2), 6u);
  EXPECT_EQ(ConsoleGetKeyEx(6), KEY_DOWN);
  const uint32_t queue_first[] = {2, 6};
  // The same two inputs with the array turned round give the other channel.
  EXPECT_EQ(ConsoleWaitMultipleInputEvents(queue_first, 2, 2), 2u);
  EXPECT_EQ(ConsoleGetKeyEx(2), 'k');
  SimPanelHold(0);
  EXPECT_EQ(ConsoleWaitKeyEx(6, 1), KEY_NONE);
  const uint32_t keypad[] = {6};
  // With the button released and no other channel in the list, the wait runs out and answers 0.
  EXPECT_EQ(ConsoleWaitMultipleInputEvents(keypad, 1, 1), 0u);
}

TEST_F(Panel, CountdownOnThePanel) {
  Model(25);
  LcdInit();
  std::vector<std::string> lines;
  // The samples fall in the middle of each second, at 100 ticks to the second, well away from the
  // moments when the number changes.
  for (uint32_t t : {50u, 150u, 250u, 350u})
    At(TickCount() + t, [&lines] { lines.push_back(SimPanelLine(SimPanelView(), 1)); });
  // An answer of 0 means the time ran out with no key.
  EXPECT_EQ(BootCountdown(), 0);
  // The panel's text takes a tick per character while the counter runs, so the loop starts past
  // tick 0: the number stays at 4 for the first second and shows 1 in the last.
  EXPECT_EQ(lines, (std::vector<std::string>{"Enter Setup      (4)", "Enter Setup      (3)", "Enter Setup      (2)",
                                             "Enter Setup      (1)"}));
  const SimLcdView view = SimPanelView();
  EXPECT_EQ(SimPanelLine(view, 0), "Press keypad to     ");
  // After the end the number has reached 0, which none of the four samples sees.
  EXPECT_EQ(SimPanelLine(view, 1), "Enter Setup      (0)");
  EXPECT_TRUE(view.display && view.backlight);
}

TEST_F(Panel, KeypadStopsTheCountdownAndStaysUnread) {
  for (uint32_t model : {9u, 12u, 26u}) {
    Model(model);
    LcdInit();
    // Switched off here so that the backlight check at the end proves the countdown turned it on.
    ConsoleIOCtl(6, 1, 0, 1, nullptr, 0, nullptr);  // the countdown switches it on again
    const uint32_t start = TickCount();
    At(start + 140, [] { SimPanelHold(SIM_BUTTON_LEFT); });
    // The answer 2 stands for a stop by the keypad.
    EXPECT_EQ(BootCountdown(), 2) << model;
    // The keypad is polled when the countdown's tick counter stands at 5 past a quarter second.
    const uint32_t took = TickCount() - start;
    EXPECT_GE(took, 140u) << model;
    // The polls are 25 ticks apart, so a press can go unnoticed for about that long; one more tick
    // is allowed for.
    EXPECT_LE(took, 140u + 26u) << model;
    // The countdown tests for a press without consuming it, and the button is still held, so the
    // caller can read which key it was.
    EXPECT_EQ(ConsoleGetKeyEx(6), KEY_LEFT) << model;
    EXPECT_TRUE(SimPanelView().backlight) << model;
    SimPanelHold(0);
  }
  // Model 8 has no keypad: the countdown runs out.
  LoaderConfig().model_id = 8;
  // A board with a keypad and a held button, so that only the model number can be the reason for
  // ignoring it.
  SimPanelSetup(SimPanelBoardOf(9));
  SimPanelHold(SIM_BUTTON_LEFT);
  EXPECT_EQ(BootCountdown(), 0);
  SimPanelHold(0);
}

TEST_F(Panel, StartUpText) {
  for (uint32_t model : kLcdModels) {
    Model(model);
    SimPanelSetSuperIoRegister(0x10);
    PanelStartText();
    std::vector<uint8_t> init = {0x38, 0x0C, 0x06, 0x02, 0x01};
    if (model == 13) init.push_back(0x40);
    Writes want;
    for (uint8_t c : init) want += Command(model, c, false);
    const size_t init_end = want.size();
    const Writes all = PanelWrites();
    // Guards the iterator range below, which would run past the end of a shorter log.
    ASSERT_GT(all.size(), init_end) << model;
    EXPECT_EQ(Writes(all.begin(), all.begin() + static_cast<long>(init_end)), want) << model;
    // After the backlight: display off, the two lines, display on.
    Writes text = Command(model, 0x08, true);
    text += Command(model, 0x80, true);
    for (char c : std::string("Initializing")) text += Data(model, static_cast<uint8_t>(c), true);
    text += Command(model, 0xC0, true);
    for (char c : std::string("System...")) text += Data(model, static_cast<uint8_t>(c), true);
    text += Command(model, 0x0C, true);
    ASSERT_GE(all.size(), text.size());
    // Head and tail are compared separately, which leaves the model's own backlight writes between
    // them to the initialisation test.
    EXPECT_EQ(Writes(all.end() - static_cast<long>(text.size()), all.end()), text) << model;
    // Each byte costs one tick: the initialisation, then four commands, 12 characters and 9
    // characters. That is 30 on model 8 and 31 on model 13 with its extra command.
    EXPECT_EQ(Ticks(), init.size() + 4 + 12 + 9) << model;
    const SimLcdView v = SimPanelView();
    EXPECT_EQ(SimPanelLine(v, 0), "Initializing        ") << model;
    EXPECT_EQ(SimPanelLine(v, 1), "System...           ") << model;
    EXPECT_TRUE(v.display && v.backlight && !v.cursor) << model;
  }
  for (uint32_t model : kPlainModels) {
    Model(model);
    PanelStartText();
    EXPECT_EQ(PanelWrites(), Writes{}) << model;
  }
}

// The command name has to match in full but in any letter case: one letter less or more already
// counts as another program. Other programs leave the text, the display and the tick count
// untouched.
TEST_F(Panel, LoadingTheCoreShowsOnThePanel) {
  struct {
    const char* command;
    bool core;
  } cases[] = {{"fwcore.lmd", true}, {"FWCORE.LMD", true}, {"FwCore.Lmd", true}, {"fwcore.lm", false},
               {"fwcore.lmdx", false}, {"tolvanri.lmd", false}, {"editor.lmd", false}};
  for (auto& c : cases) {
    for (uint32_t model : {8u, 13u, 25u}) {
      Model(model);
      LcdInit();
      // The move is needed on model 13, where the initialisation leaves character memory selected;
      // without it the text would not reach the display.
      ConsoleMoveXYEx(5, 1, 1);
      ConsoleTextOutEx(5, "before");
      Clear();
      LoadingDisplay(c.command);
      const SimLcdView v = SimPanelView();
      EXPECT_EQ(SimPanelLine(v, 0), c.core ? "Starting            " : "before              ") << c.command << " " << model;
      EXPECT_EQ(SimPanelLine(v, 1), c.core ? "System...           " : std::string(20, ' ')) << c.command << " " << model;
      EXPECT_TRUE(v.display) << c.command << " " << model;
      // Clear, display off, 8 characters, a move, 9 characters and display on, each with its wait.
      EXPECT_EQ(Ticks(), c.core ? 21u : 0u) << c.command << " " << model;
      if (c.core) {
        Writes head = Command(model, 0x01, true);
        head += Command(model, 0x08, true);
        head += Data(model, 'S', true);
        const Writes all = PanelWrites();
        ASSERT_GE(all.size(), head.size());
        EXPECT_EQ(Writes(all.begin(), all.begin() + static_cast<long>(head.size())), head) << model;
      }
    }
  }
  // A model without a panel: nothing on the port.
  Model(4);
  LoadingDisplay("fwcore.lmd");
  EXPECT_EQ(PanelWrites(), Writes{});
}

}  // namespace
