// The front-panel menu of the keypad models: its transitions and LCD texts, presses read as levels,
// the actions it answers carried out by the main and login menus, and the loader functions it needs.
#include <gtest/gtest.h>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>
#include "fake_host.h"
#include "loader/boot/exec.h"
#include "loader/users/users.h"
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
    Tap(kRight, c.hold);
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


// The keypad's reset entries run from the main menu: the texts on the console and the LCD, the pause
// that shows the result, and the files on the disk afterwards. Each run ends with a keypad start of
// the core, which fails here (no fwcore.lmd) and so ends the menu.
const char* const kModelCfg = "[fwldr]\r\nFirewallType=HWT12\r\n";
struct ResetCase {
  const char* what;
  std::vector<uint32_t> keys;                               // the walk to the YES entry and its Down
  std::vector<std::pair<std::string, std::string>> archive; // no archive when empty
  std::string console;                                       // between the menus
  std::string lcd_line1;                                     // as shown, trailing blanks cut
  std::string result;                                        // " DONE" or " FAILED"
  uint32_t pause;                                            // seconds
  std::vector<std::pair<std::string, std::string>> after;    // name and content; "" for gone
  std::vector<std::string> shown_after;                      // LCD after the action, to the end
  std::vector<uint32_t> then;                                // after the pause, ending with the start
  uint32_t confirm_hold = 25;                                // ticks the confirming Down is held
  std::vector<uint32_t> pause_on = {2};                      // the pause's channels
};

class KeypadActions : public KeypadMenuTest {
 protected:
  void Run(const ResetCase& c) {
    std::vector<std::pair<std::string, std::string>> files = {
        {"fwldr.cfg", kModelCfg},     {"fwcore.cfg", "old core\r\n"}, {"certdb.dat", "certs"},
        {"lease.dat", "leases"},      {"idpsigs.dat", "signatures"},  {"hacfg.tmp", "ha"},
        {"core.cfg", "old elements"}, {"keep.txt", "mine"}, {"certdb.new", "certs left by a save"}};
    std::string archive;
    if (!c.archive.empty()) files.push_back({"factory.def", archive = TarArchive(Dir(), c.archive)});
    MakeDisk(files);
    ReadMenuSettings();
    ASSERT_TRUE(IsKeypadModel());
    KeypadMenuReset();
    ThePanel() = Panel();
    for (size_t i = 0; i + 1 < c.keys.size(); ++i) Tap(c.keys[i]);
    Tap(c.keys.back(), c.confirm_hold);
    Tap(c.then[0], 25, c.pause * 100 + 100);  // after the pause
    for (size_t i = 1; i < c.then.size(); ++i) Tap(c.then[i]);
    const std::string out = RunMainMenu();
    EXPECT_STREQ(PendingCommand(), "fwcore.lmd");

    const size_t moves = c.keys.size() - 1;
    std::string want;
    for (size_t i = 0; i <= moves; ++i) want += kMenu;
    want += c.console + c.result + "\r\n";
    for (size_t i = 0; i < c.then.size(); ++i) want += kMenu;
    EXPECT_EQ(out, want);
    EXPECT_EQ(ThePanel().screen_clears, moves + c.then.size());

    // The LCD: the walk, the reset's two lines with the result added to line 2, then the redraws.
    ASSERT_GE(ThePanel().shown.size(), moves + 1);
    EXPECT_EQ(ThePanel().shown[moves], c.lcd_line1 + "|Defaults...");
    std::vector<std::string> rest(ThePanel().shown.begin() + moves + 1, ThePanel().shown.end());
    EXPECT_EQ(rest, c.shown_after);
    const std::vector<std::string>& calls = ThePanel().calls;
    auto text = std::find(calls.begin(), calls.end(), "text Defaults...");
    ASSERT_NE(text, calls.end());
    EXPECT_EQ(*(text + 2), "text " + c.result);  // after the display went on again

    // One pause of the given length, on the console alone while the confirming press is still down,
    // else on the console and the keypad.
    std::vector<Wait> pauses;
    for (const Wait& w : ThePanel().waits)
      if (w.seconds != 10) pauses.push_back(w);
    ASSERT_EQ(pauses.size(), 1u);
    EXPECT_EQ(pauses[0].seconds, c.pause);
    EXPECT_EQ(pauses[0].channels, c.pause_on);

    for (const auto& f : c.after) {
      std::string content;
      const bool there = ReadFile(f.first, &content);
      if (f.second.empty()) EXPECT_FALSE(there) << f.first;
      else EXPECT_EQ(content, f.second) << f.first;
    }
    if (!archive.empty()) {
      std::string kept;
      ASSERT_TRUE(ReadFile("factory.def", &kept));
      EXPECT_EQ(kept, archive);
    }
    std::string report;
    EXPECT_EQ(Fsck(&report), 0) << report;
  }
};

const std::vector<std::pair<std::string, std::string>> kArchive = {
    {"fwldr.cfg", "[fwldr]\r\nFirewallType=HWT12\r\n;factory\r\n"},
    {"core.cfg", "factory elements"},
    {"fwcore.cfg", "factory core\r\n"}};

TEST_F(KeypadActions, FactoryResetFromTheKeypad) {
  // After the pause: Up shows the reset entry again, Left the start entry, Down starts the core.
  const std::vector<std::string> kRedraws = {Shown(1), Shown(0)};
  const std::vector<uint32_t> kThen = {kUp, kLeft, kDown};
  const ResetCase cases[] = {
      {"done",
       {kRight, kDown, kRight, kDown},
       kArchive,
       "Resetting to Factory Defaults...",
       "Resetting to Factory",
       " DONE",
       2,
       {{"fwcore.cfg", "factory core\r\n"},
        {"core.cfg", "factory elements"},
        {"fwldr.cfg", "[fwldr]\r\nFirewallType=HWT12\r\n;factory\r\n"},
        {"certdb.dat", ""},
        {"certdb.new", ""},
        {"lease.dat", ""},
        {"idpsigs.dat", ""},
        {"hacfg.tmp", ""},
        {"keep.txt", "mine"}},
       kRedraws,
       kThen},
      {"no archive",
       {kRight, kDown, kRight, kDown},
       {},
       "Resetting to Factory Defaults...Tar_Extract: unable to open tar file \"factory.def\"\r\n",
       "Resetting to Factory",
       " FAILED",
       5,
       // Nothing is rolled back: the deletions stay.
       {{"fwcore.cfg", ""}, {"certdb.dat", ""}, {"core.cfg", "old elements"}, {"keep.txt", "mine"}},
       kRedraws,
       kThen},
      {"done, the confirming press let go at once",
       {kRight, kDown, kRight, kDown},
       kArchive,
       "Resetting to Factory Defaults...",
       "Resetting to Factory",
       " DONE",
       2,
       {{"fwcore.cfg", "factory core\r\n"}, {"certdb.dat", ""}, {"keep.txt", "mine"}},
       kRedraws,
       kThen,
       2,
       {2, 6}},
  };
  for (const ResetCase& c : cases) {
    SCOPED_TRACE(c.what);
    Run(c);
  }
}

TEST_F(KeypadActions, ConfigRestoreFromTheKeypadGoesBackToTheStartEntry) {
  // The restore puts the menu back on the start entry: Up only redraws it, Down starts the core.
  const std::vector<std::string> kRedraws = {Shown(0), Shown(0)};
  const std::vector<uint32_t> kThen = {kUp, kDown};
  const ResetCase cases[] = {
      {"done",
       {kLeft, kDown, kLeft, kDown},
       kArchive,
       "Resetting config to Factory Defaults...",
       "Resetting config to",
       " DONE",
       2,
       {{"core.cfg", "factory elements"},
        {"fwcore.cfg", "old core\r\n"},
        {"certdb.dat", "certs"},
        {"fwldr.cfg", kModelCfg}},
       kRedraws,
       kThen},
      {"archive without core.cfg",
       {kLeft, kDown, kLeft, kDown},
       {{"fwcore.cfg", "factory core\r\n"}},
       "Resetting config to Factory Defaults...",
       "Resetting config to",
       " FAILED",
       5,
       {{"core.cfg", "old elements"}, {"fwcore.cfg", "old core\r\n"}},
       kRedraws,
       kThen},
  };
  for (const ResetCase& c : cases) {
    SCOPED_TRACE(c.what);
    Run(c);
  }
}

// The release of one button may go unseen while the menu is busy; another button pressed straight
// after it is a press of its own.
TEST_F(KeypadMenuTest, AnotherButtonRightAfterTheReleaseCounts) {
  KeypadMenuReset();
  ThePanel().shown.clear();
  Tap(kRight, 30);
  Tap(kDown, 30, 0);
  Tap(kLeft, 30, 0);
  for (int i = 0; i < 3; ++i) {
    const MenuChoice choice = KeypadWait();
    ASSERT_TRUE(choice.keypad);
    EXPECT_EQ(choice.value, KEYPAD_NO_ACTION);
  }
  EXPECT_EQ(ThePanel().shown, (std::vector<std::string>{Shown(1), Shown(2), Shown(3)}));
  WaitTicks(40);
}

// A key typed on the console while the menu waits on the keypad is a menu choice, also while a button
// is held down.
TEST_F(KeypadMenuTest, ConsoleKeyDuringTheKeypadWaitIsAMenuChoice) {
  struct Case {
    const char* what;
    char key;
    uint32_t at;        // tick of the key
    uint32_t up_hold;   // ticks Up is held from the start, 0 for none
    std::string between;  // the console between the first and the next menus
    uint32_t menus;     // printed in all
  };
  const Case cases[] = {
      {"invalid choice", '9', 5, 0, MENU_INVALID, 2},
      {"start without fwcore.lmd", '1', 5, 0, "1\r\n", 2},
      {"while Up is held", '9', 100, 300, MENU_INVALID, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExecStateReset();
    ThePanel() = Panel();
    KeypadMenuReset();
    TypeAt(c.at, c.key);
    if (c.up_hold) Tap(kUp, c.up_hold);
    Tap(kDown, 25, c.up_hold ? 20 : 50);
    const std::string out = RunMainMenu();
    std::string want = kMenu;
    if (c.up_hold) want += kMenu;  // Up: the LCD redrawn, the screen cleared, the menu again
    want += c.between;
    want += kMenu;
    EXPECT_EQ(out, want);
    EXPECT_EQ(ThePanel().screen_clears, c.up_hold ? 1u : 0u);
    EXPECT_STREQ(PendingCommand(), "fwcore.lmd");
  }
}

// The login menu waits on the keypad as well: a move there prints it again, the keypad's start of
// the core ends the boot menu from it, a login from the console leads on to the main menu, and so
// does a factory reset from the keypad that took the password away.
TEST_F(KeypadMenuTest, LoginMenuTakesTheKeypad) {
  UsersReset();
  ASSERT_EQ(User_ChangePassword(User_GetDefaultUser(), "secret"), 1);
  ASSERT_EQ(User_SecurityEnabled(), 1);
  ASSERT_EQ(User_GetCurrent(nullptr), 0);

  KeypadMenuReset();
  Tap(kRight);
  Tap(kLeft);
  Tap(kDown);  // from the login menu
  EXPECT_EQ(RunMainMenu(), kLogin + kLogin + kLogin);
  EXPECT_EQ(ThePanel().shown, (std::vector<std::string>{Shown(0), Shown(1), Shown(0)}));
  EXPECT_EQ(User_GetCurrent(nullptr), 0);

  ExecStateReset();
  for (char key : std::string("2secret\r")) TypeAt(20, key);
  Tap(kDown, 25, 200);  // from the main menu
  EXPECT_EQ(RunMainMenu(), kLogin + "2\r\n\nPassword: ******\r\n" + kMenu);
  EXPECT_EQ(User_GetCurrent(nullptr), 1);
  EXPECT_STREQ(PendingCommand(), "fwcore.lmd");
  User_Logout();

  // A factory reset from the login menu removes passwd: the protection ends, the main menu follows.
  PutFile("factory.def", TarArchive(Dir(), {{"core.cfg", "factory elements"}}));
  UsersReset();
  ASSERT_EQ(User_SecurityEnabled(), 1);
  ExecStateReset();
  ThePanel() = Panel();
  KeypadMenuReset();
  for (uint32_t code : {kRight, kDown, kRight, kDown}) Tap(code);
  Tap(kUp, 25, 300);
  Tap(kLeft);
  Tap(kDown);
  EXPECT_EQ(RunMainMenu(), kLogin + kLogin + kLogin + kLogin + "Resetting to Factory Defaults... DONE\r\n" + kMenu +
                               kMenu + kMenu);
  EXPECT_EQ(User_SecurityEnabled(), 0);
  std::string passwd;
  EXPECT_FALSE(ReadFile("passwd", &passwd));
  UsersReset();
}

// The module's start on a keypad model shows the start entry; a button still down from the countdown
// does nothing until it is let go.
TEST_F(KeypadMenuTest, ModuleStartShowsTheStartEntryAndWaitsOutAHeldButton) {
  for (const char* name : {"FAT_Open", "FAT_Delete", "FAT_Rename", "FAT_Close", "FAT_Read", "FAT_ReadS",
                           "FAT_Write", "FAT_Seek", "FAT_Tell", "FAT_AtEOF", "FAT_FileSize"})
    ASSERT_NE(Host().exports.count(name), 0u);
  KeypadMenuKey(kLeft);  // somewhere else first: the start goes back
  ThePanel() = Panel();
  Tap(kRight, 60, 0);  // held from before the start
  Tap(kLeft);
  Tap(kRight);
  Tap(kDown);
  Com1();
  Type("");
  EXPECT_EQ(ModuleMain(nullptr), 0u);
  g_schedule.clear();
  EXPECT_EQ(Com1(), kMenu + kMenu + kMenu);
  EXPECT_EQ(ThePanel().shown, (std::vector<std::string>{Shown(0), Shown(4), Shown(0)}));
  EXPECT_STREQ(PendingCommand(), "fwcore.lmd");
}
}  // namespace
}  // namespace keypad_test
