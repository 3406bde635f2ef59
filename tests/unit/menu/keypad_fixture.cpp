/*
 * Stands in for the LCD, the keypad and the wait for input while the real menus run on top. The
 * fixture puts the fakes into the host's export table and binds the menu to them, so the menu's
 * calls land here. Tests plan key presses as spans of ticks; the reading and waiting fakes halt
 * once per poll, which moves time on to those presses. What the menu draws or waits for collects
 * in ThePanel, which SetUp renews together with the presses and the cursor.
 */
#include "tests/unit/menu/keypad_fixture.h"

#include <algorithm>

#include "fake_host.h"
#include "loader/boot/exec.h"
#include "tests/unit/com1.h"
#include "tests/unit/input/input_fixture.h"

namespace keypad_test {
namespace {
constexpr uint32_t kNoKey = 0xFFFF;
constexpr uint32_t kLcd = 5, kKeypad = 6, kConsoleKeys = 2, kScreens = 1;
constexpr uint32_t kColumns = 20;

// The span is half open: a press from 100 to 105 is seen at ticks 100 to 104.
struct Press {
  uint32_t from, to;  // ticks, to excluded
  uint32_t code;
};
std::vector<Press> g_presses;
// End of the latest planned press, from which Tap measures the next gap.
uint32_t g_last_release = 0;
uint32_t g_column = 1, g_row = 1;

// The keypad is a level and not a queue: a held key is reported at every read, and a press that
// ends between two reads is lost.
uint32_t Level() {
  const uint32_t now = TickCount();
  for (const Press& p : g_presses)
    if (p.from <= now && now < p.to) return p.code;
  return kNoKey;
}

// For a line of blanks only, find_last_not_of gives npos, and adding 1 wraps to 0, so the result
// is empty.
std::string Trimmed(const std::string& s) { return s.substr(0, s.find_last_not_of(' ') + 1); }

void LcdText(uint32_t channel, const char* text) {
  if (channel != kLcd) return;
  ThePanel().calls.push_back(std::string("text ") + text);
  for (const char* p = text; *p; ++p, ++g_column) {
    // Characters outside the display are dropped, but the cursor still advances and does not wrap
    // to the next row. "abc" at column 19 leaves "ab".
    if (g_column < 1 || g_column > kColumns || g_row < 1 || g_row > 2) continue;
    std::string& line = ThePanel().line[g_row - 1];
    // Pads to full width first, so that a column beyond the trimmed text can be written.
    line.resize(kColumns, ' ');
    line[g_column - 1] = *p;
    line = Trimmed(line);
  }
}

void Clear(uint32_t channel) {
  if (channel == kScreens) ++ThePanel().screen_clears;
  if (channel != kLcd) return;
  ThePanel().calls.push_back("clear");
  ThePanel().line[0] = ThePanel().line[1] = "";
  g_column = g_row = 1;
}

void Move(uint32_t channel, uint32_t column, uint32_t row) {
  if (channel != kLcd) return;
  ThePanel().calls.push_back("move " + std::to_string(column) + " " + std::to_string(row));
  g_column = column;
  g_row = row;
}

void Display(uint32_t channel, uint32_t on) {
  if (channel != kLcd) return;
  ThePanel().calls.push_back("display " + std::to_string(on));
  // Keeps a picture of both rows whenever the display is switched on, so tests can check what was
  // visible at that moment.
  if (on) ThePanel().shown.push_back(ThePanel().line[0] + "|" + ThePanel().line[1]);
}

// A read of the keypad takes a tick here, so that time passes while the menu polls it.
uint32_t GetKey(uint32_t channel) {
  if (channel == kConsoleKeys) return ConsoleGetKey();
  if (channel != kKeypad) return kNoKey;
  ++ThePanel().keypad_reads;
  // Sampled before the halt, so the result belongs to the tick at which the read began.
  const uint32_t code = Level();
  HwHalt();
  return code;
}

uint32_t WaitKey(uint32_t, uint32_t) {
  ADD_FAILURE() << "the menus do not use ConsoleWaitKeyEx";
  return kNoKey;
}

// Each second is 100 polls of one halt each. Channels are tried in the order given, so the earlier
// one wins when both are ready, and the key itself is left for a later read. With 0 seconds it
// returns 0 without looking.
uint32_t WaitInput(const uint32_t* channels, uint32_t count, uint32_t seconds) {
  ThePanel().waits.push_back({std::vector<uint32_t>(channels, channels + count), seconds});
  for (uint32_t t = 0; t < seconds * 100; ++t) {
    for (uint32_t i = 0; i < count; ++i) {
      if (channels[i] == kConsoleKeys && ConsoleKbhit()) return kConsoleKeys;
      if (channels[i] == kKeypad && Level() != kNoKey) return kKeypad;
    }
    HwHalt();
  }
  return 0;
}
}  // namespace

Panel& ThePanel() {
  static Panel panel;
  return panel;
}

void OfferLoader(const std::vector<std::string>& left_out) {
  const std::pair<const char*, uint32_t> names[] = {
      {"User_FindFirstUser", Address(&User_FindFirstUser)},
      {"User_FindNextUser", Address(&User_FindNextUser)},
      {"User_Add", Address(&User_Add)},
      {"User_SaveDB", Address(&User_SaveDB)},
      {"User_Find", Address(&User_Find)},
      {"User_Modify", Address(&User_Modify)},
      {"User_SetPassword", Address(&User_SetPassword)},
      {"User_Remove", Address(&User_Remove)},
      {"ConsoleTextOutEx", Address(&LcdText)},
      {"ConsoleClearEx", Address(&Clear)},
      {"ConsoleMoveXYEx", Address(&Move)},
      {"ConsoleWaitKeyEx", Address(&WaitKey)},
      {"ConsoleGetKeyEx", Address(&GetKey)},
      {"ConsoleEnableDisplayerEx", Address(&Display)},
      {"ConsoleWaitMultipleInputEvents", Address(&WaitInput)},
  };
  for (const auto& n : names) {
    // The export table may still hold the name from an earlier offer, so leaving it out means
    // erasing it.
    if (std::find(left_out.begin(), left_out.end(), n.first) != left_out.end()) Host().exports.erase(n.first);
    else Host().exports[n.first] = n.second;
  }
  // Binding has to succeed even with names left out, so left_out suits only those the menu can do
  // without.
  ASSERT_TRUE(BindLoader(PeLdr_FindModule(HALDRUNE_MODULE_NAME)));
}

void KeypadTest::SetUp() {
  CertDbTest::SetUp();
  ThePanel() = Panel();
  g_presses.clear();
  g_last_release = 0;
  g_column = g_row = 1;
  ExecStateReset();
  OfferLoader();
}

void KeypadTest::TearDown() {
  g_presses.clear();
  CertDbTest::TearDown();
}

void KeypadTest::UseModel(const std::string& model) {
  // The file has to be in place before the settings are read again, since the model comes from it.
  PutFile("fwldr.cfg", "[fwldr]\r\nFirewallType=" + model + "\r\n");
  ReadMenuSettings();
}

void KeypadTest::Tap(uint32_t code, uint32_t hold, uint32_t gap) {
  // Queues presses one after another without waiting. At tick 100, two taps with hold 5 and gap 10
  // cover 100 to 105 and 115 to 120; the gap lets the menu see the key released in between.
  const uint32_t from = std::max(TickCount(), g_last_release + gap);
  g_presses.push_back({from, from + hold, code});
  g_last_release = from + hold;
}

void KeypadTest::TypeAt(uint32_t ticks, char key) {
  At(TickCount() + ticks, [key] { KeyQueuePut(uint8_t(key)); });
}

std::string KeypadTest::Com1() {
  return Com1Text();
}

std::string KeypadTest::RunMainMenu() {
  Com1();
  Type("");  // nothing to type: it only ends a menu that waits past its script
  MainMenu();
  // Drops what is still scheduled when the menu returns, so that a late key cannot reach a
  // following run.
  g_schedule.clear();
  return Com1();
}

}  // namespace keypad_test
