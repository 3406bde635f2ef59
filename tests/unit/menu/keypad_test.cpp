// The front-panel menu of the keypad models: its transitions and LCD texts, presses read as levels,
// the actions it answers carried out by the main and login menus, and the loader functions it needs.
#include <gtest/gtest.h>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>
#include "fake_host.h"
#include "loader/boot/exec.h"
#include "tests/unit/input/input_fixture.h"
#include "tests/unit/menu/keypad_fixture.h"

extern "C" uint32_t ModuleMain(ModuleArgs* args);

namespace keypad_test {
namespace {

const char* const kLines[7][2] = {
    {"<  Start Firewall  >", ""},
    {"<  Reset Firewall  >", ""},
    {"   Reset Firewall", "<       NO         >"},
    {"   Reset Firewall", "<       YES        >"},
    {"<  Restore Config  >", ""},
    {"   Restore Config", "<       NO         >"},
    {"   Restore Config", "<       YES        >"},
};
// How the LCD shows a state: the fake panel cuts trailing blanks.
std::string Shown(int state) {
  std::string a = kLines[state][0], b = kLines[state][1];
  return a.substr(0, a.find_last_not_of(' ') + 1) + "|" + b.substr(0, b.find_last_not_of(' ') + 1);
}
// The way from the start state to each state.
const std::vector<uint32_t> kPaths[7] = {
    {}, {kRight}, {kRight, kDown}, {kRight, kDown, kRight}, {kLeft}, {kLeft, kDown}, {kLeft, kDown, kLeft}};

const std::string kMenu =
    "\r\n" MENU_RULE " Brevon serial console menu v2.02.01\r\n" MENU_RULE
    " 1. Start firewall\r\n 2. Reset unit to factory defaults\r\n 3. Revert to default configuration\r\n"
    " 4. Set console password\r\n\r\nSelect menu item: ";
const std::string kLogin =
    "\r\n" MENU_RULE " Brevon login\r\n" MENU_RULE " 1. Start firewall\r\n 2. Login\r\n\nSelect menu item: ";

const char* ButtonName(uint32_t code) {
  switch (code) {
    case kUp: return "Up";
    case kDown: return "Down";
    case kLeft: return "Left";
    case kRight: return "Right";
    default: return "other";
  }
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A factory archive made by GNU tar from these files.
std::string TarArchive(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  const std::string src = dir + "/tar_src";
  Shell("rm -rf " + Quote(src) + " && mkdir -p " + Quote(src));
  std::string names;
  for (const auto& f : files) {
    std::ofstream(src + "/" + f.first, std::ios::binary) << f.second;
    names += " " + Quote(f.first);
  }
  const std::string archive = dir + "/factory.def";
  EXPECT_EQ(Shell("tar --format=ustar -cf " + Quote(archive) + " -C " + Quote(src) + names), 0);
  std::ifstream in(archive, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class KeypadMenuTest : public KeypadTest {
 protected:
  void SetUp() override {
    KeypadTest::SetUp();
    UseModel("HWT12");
    KeypadMenuReset();
    ThePanel().calls.clear();
    ThePanel().shown.clear();
  }
  void Walk(const std::vector<uint32_t>& path) {
    KeypadMenuReset();
    for (uint32_t code : path) ASSERT_EQ(KeypadMenuKey(code), KEYPAD_NO_ACTION);
    ThePanel().shown.clear();
    ThePanel().calls.clear();
  }
};

TEST_F(KeypadMenuTest, EveryTransitionWithItsLcdAndAnswer) {
  struct Row {
    int from;
    uint32_t button;
    int to;
    uint32_t answer;
  };
  // The actions keep the state and leave the LCD alone; every other key redraws it.
  const Row rows[] = {
      {0, kUp, 0, 0}, {0, kDown, 0, 1}, {0, kLeft, 4, 0}, {0, kRight, 1, 0},
      {1, kUp, 1, 0}, {1, kDown, 2, 0}, {1, kLeft, 0, 0}, {1, kRight, 4, 0},
      {2, kUp, 1, 0}, {2, kDown, 1, 0}, {2, kLeft, 3, 0}, {2, kRight, 3, 0},
      {3, kUp, 1, 0}, {3, kDown, 3, 2}, {3, kLeft, 2, 0}, {3, kRight, 2, 0},
      {4, kUp, 4, 0}, {4, kDown, 5, 0}, {4, kLeft, 1, 0}, {4, kRight, 0, 0},
      {5, kUp, 4, 0}, {5, kDown, 4, 0}, {5, kLeft, 6, 0}, {5, kRight, 6, 0},
      {6, kUp, 4, 0}, {6, kDown, 6, 3}, {6, kLeft, 5, 0}, {6, kRight, 5, 0},
      // Codes that are no button leave the state and redraw it.
      {0, 0x0D, 0, 0}, {3, 0x105, 3, 0}, {6, 0x100, 6, 0},
  };
  printf("state button -> state | LCD line 1           | LCD line 2           | answer\n");
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.from) + " " + ButtonName(r.button));
    Walk(kPaths[r.from]);
    const uint32_t answer = KeypadMenuKey(r.button);
    EXPECT_EQ(answer, r.answer);
    if (r.answer) {
      EXPECT_TRUE(ThePanel().calls.empty()) << "an action must not redraw the LCD";
      // Still in the same state: Down answers the same again.
      EXPECT_EQ(KeypadMenuKey(kDown), r.answer);
    } else {
      ASSERT_EQ(ThePanel().shown.size(), 1u);
      EXPECT_EQ(ThePanel().shown[0], Shown(r.to));
    }
    printf("  %d   %-6s ->   %d   | %-20s | %-20s | %s\n", r.from, ButtonName(r.button), r.to,
           r.answer ? "(not redrawn)" : kLines[r.to][0], r.answer ? "" : kLines[r.to][1],
           r.answer == 1 ? "start firewall" : r.answer == 2 ? "factory reset" : r.answer == 3 ? "restore config" : "-");
  }
}

TEST_F(KeypadMenuTest, ConfirmationWalksFromTheStart) {
  struct Case {
    const char* what;
    std::vector<uint32_t> keys;
    uint32_t answer;  // of the last key
    std::string lcd;  // after the last redraw
  };
  const Case cases[] = {
      {"reset YES", {kRight, kDown, kRight, kDown}, KEYPAD_FACTORY_RESET, Shown(3)},
      {"restore YES", {kLeft, kDown, kLeft, kDown}, KEYPAD_RESTORE_CONFIG, Shown(6)},
      {"Up on the restore YES", {kLeft, kDown, kLeft, kUp}, KEYPAD_NO_ACTION, "<  Restore Config  >|"},
      {"Up on the reset NO", {kRight, kDown, kUp}, KEYPAD_NO_ACTION, "<  Reset Firewall  >|"},
      {"NO confirmed is no action", {kRight, kDown, kDown}, KEYPAD_NO_ACTION, "<  Reset Firewall  >|"},
      {"round the top entries", {kRight, kRight, kRight}, KEYPAD_NO_ACTION, Shown(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KeypadMenuReset();
    uint32_t answer = 99;
    for (uint32_t code : c.keys) answer = KeypadMenuKey(code);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(ThePanel().shown.back(), c.lcd);
  }
}

TEST_F(KeypadMenuTest, LcdShowSendsItsCallsInOrderAndOnlyWithAllFour) {
  LcdShow("abc", "de");
  const std::vector<std::string> want = {"clear", "display 0", "move 1 1", "text abc", "move 1 2", "text de",
                                         "display 1"};
  EXPECT_EQ(ThePanel().calls, want);
  ThePanel().calls.clear();
  LcdAppend(" DONE");
  EXPECT_EQ(ThePanel().calls, std::vector<std::string>{"text  DONE"});
  EXPECT_EQ(ThePanel().line[1], "de DONE");

  for (const char* missing : {"ConsoleClearEx", "ConsoleEnableDisplayerEx", "ConsoleTextOutEx", "ConsoleMoveXYEx"}) {
    SCOPED_TRACE(missing);
    OfferLoader({missing});
    ThePanel().calls.clear();
    LcdShow("abc", "de");
    KeypadMenuReset();
    EXPECT_TRUE(ThePanel().calls.empty());
    LcdAppend("x");
    if (std::string(missing) == "ConsoleTextOutEx") EXPECT_TRUE(ThePanel().calls.empty());
    else EXPECT_EQ(ThePanel().calls, std::vector<std::string>{"text x"});
  }
}

TEST_F(KeypadMenuTest, KeypadWaitNeedsAKeypadModelAndThreeFunctions) {
  struct Case {
    const char* model;
    const char* missing;
    bool available;
  };
  const Case cases[] = {
      {"HWT12", "", true},
      {"hwt13", "", true},
      {"HWT26", "", true},
      {"HWT27", "", true},
      {"HWT14", "", false},  // restricted, but no keypad
      {"HWT09", "", false},  // a keypad the loader knows, the menu does not
      {"SOFTWARE", "", false},
      {"HWT12", "ConsoleWaitMultipleInputEvents", false},
      {"HWT12", "ConsoleGetKeyEx", false},
      {"HWT12", "ConsoleClearEx", false},
      {"HWT12", "ConsoleMoveXYEx", true},  // only the LCD goes without it
      {"HWT12", "ConsoleWaitKeyEx", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " without " + c.missing);
    UseModel(c.model);
    OfferLoader({c.missing});
    EXPECT_EQ(KeypadWaitAvailable(), c.available);
    // Either way a console key is a choice; only the keypad wait asks the loader's wait function.
    ThePanel().waits.clear();
    TypeAt(5, '7');
    const MenuChoice choice = WaitMenuChoice();
    EXPECT_FALSE(choice.keypad);
    EXPECT_EQ(choice.value, uint32_t('7'));
    EXPECT_EQ(ThePanel().waits.empty(), !c.available);
  }
}

// A press acted on counts once however long it is held, and a flicker shorter than the two reads of
// one press is no press.
TEST_F(KeypadMenuTest, AHeldButtonCountsOnce) {
  struct Case {
    uint32_t hold;  // ticks
    uint32_t presses;
  };
  const Case cases[] = {{1, 0}, {2, 1}, {25, 1}, {40, 1}, {300, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("held " + std::to_string(c.hold) + " ticks");
    KeypadMenuReset();
    ThePanel().shown.clear();
    Tap(kRight, c.hold, 0);
    Tap(kDown, 25, 30);  // on "<  Reset Firewall  >" this opens NO; on the start entry it starts the core
    std::vector<uint32_t> answers;
    for (int i = 0; i < 2; ++i) {
      const MenuChoice choice = KeypadWait();
      ASSERT_TRUE(choice.keypad);
      answers.push_back(choice.value);
      if (choice.value) break;
    }
    if (c.presses == 0) {
      EXPECT_EQ(answers, std::vector<uint32_t>{KEYPAD_START_FIREWALL});
      EXPECT_TRUE(ThePanel().shown.empty());
    } else {
      EXPECT_EQ(answers, (std::vector<uint32_t>{KEYPAD_NO_ACTION, KEYPAD_NO_ACTION}));
      EXPECT_EQ(ThePanel().shown, (std::vector<std::string>{Shown(1), Shown(2)}));
    }
    WaitTicks(40);  // the last press let go
  }
}

}  // namespace
}  // namespace keypad_test
