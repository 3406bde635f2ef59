// RunCommand against real modules built with the SDK: arguments, the ways a module ends, the
// cleanup after it, FwLdr_Exec chains with their fall-back, and the start decision.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include "loader/boot/boot.h"
#include "loader/boot/exec.h"
#include "loader/console/console.h"
#include "loader/log/log.h"
#include "loader/memory/memory.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/simtest.h"
#include "tests/unit/exec/exec_fixture.h"

namespace exec_test {
namespace {

std::vector<std::string> Split(const std::string& text) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back(0);
  char* vector[EXEC_MAX_ARGUMENTS + 1] = {};
  uint32_t n = SplitArguments(buffer.data(), vector, EXEC_MAX_ARGUMENTS);
  return std::vector<std::string>(vector, vector + n);
}

TEST(SplitArguments, Table) {
  typedef std::vector<std::string> V;
  const struct {
    const char* text;
    V expected;
  } cases[] = {
      {"", {}},
      {" \t  ", {}},
      {"one", {"one"}},
      {"  -ff\tbrevon.cfg  ", {"-ff", "brevon.cfg"}},
      {"a  b\t\tc", {"a", "b", "c"}},
      {"w0 w1 w2 w3 w4 w5 w6 w7 w8 w9 w10", {"w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9"}},
      {" -lcd -lcd", {"-lcd", "-lcd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.text), c.expected) << '"' << c.text << '"';
}

TEST(SplitArguments, BlanksEndingArgumentsBecomeNul) {
  char text[] = "-ff brevon.cfg";
  char* vector[EXEC_MAX_ARGUMENTS];
  ASSERT_EQ(SplitArguments(text, vector, EXEC_MAX_ARGUMENTS), 2u);
  EXPECT_EQ(memcmp(text, "-ff\0brevon.cfg", 15), 0);
  EXPECT_STREQ(text, "-ff");  // what the next run sees when nobody replaces the text
}

TEST(ArgumentText, AppendStopsAt253Characters) {
  ExecStateReset();
  const struct {
    size_t before;
    size_t after;
  } cases[] = {{0, 5}, {248, 253}, {250, 253}, {253, 253}};
  for (const auto& c : cases) {
    memset(ArgumentText(), 'x', c.before);
    ArgumentText()[c.before] = 0;
    ArgumentTextAppend(" -lcd");
    EXPECT_EQ(strlen(ArgumentText()), c.after) << c.before;
  }
  ExecStateReset();
  ArgumentTextAppend(" -lcd");
  ArgumentTextAppend(" -lcd");
  EXPECT_EQ(Split(ArgumentText()), (std::vector<std::string>{"-lcd", "-lcd"}));
}

class Run : public ExecTest {
 protected:
  void Args(const char* text) { snprintf(ArgumentText(), EXEC_ARGUMENT_SIZE, "%s", text); }
};

TEST_F(Run, ModuleGetsItsArgumentsAndEverythingIsCleanedUp) {
  PutModule("exectest", "exectest.lmd");
  Args("echo w1 w2 w3 w4 w5 w6 w7 w8 w9 w10");
  const uint32_t free_before = GetFreeMemoryHigh();
  const uint32_t handles_before = SystemHandles().count;
  const uint32_t slots_before = ModuleFreeSlots();
  EXPECT_EQ(RunCommand("exectest.lmd"), 1);
  const std::string s = Screen();
  EXPECT_NE(s.find("exectest: argc=10"), std::string::npos) << s;
  EXPECT_NE(s.find("exectest: [9] w9"), std::string::npos) << s;
  EXPECT_EQ(s.find("w10"), s.rfind("w10")) << "the eleventh word is no argument\n" << s;
  EXPECT_EQ(GetFreeMemoryHigh(), free_before);
  EXPECT_EQ(SystemHandles().count, handles_before);
  EXPECT_EQ(ModuleFreeSlots(), slots_before);
  EXPECT_FALSE(InModuleContext());
  EXPECT_FALSE(ModuleRunning());
  EXPECT_TRUE(SimInterruptsEnabled());
  EXPECT_EQ(PeLdr_FindModule("exectest.lmd"), nullptr);
}

TEST_F(Run, TheModuleRunsOnItsOwnStackInTheUserPool) {
  PutModule("exectest", "exectest.lmd");
  Args("echo");
  RunCommand("exectest.lmd");
  // The module printed the user pool's free figure while its image and stack were allocated.
  const std::string s = Screen();
  size_t at = s.find("exectest: free=");
  ASSERT_NE(at, std::string::npos) << s;
  uint32_t during = static_cast<uint32_t>(strtoul(s.c_str() + at + 15, nullptr, 10));
  EXPECT_LT(during + 0x10000, GetFreeMemoryHigh()) << "the 64 KiB stack comes from the user pool";
}

TEST_F(Run, EndingsAndTheAtExitCallback) {
  const struct {
    const char* arguments;
    size_t at_exit_lines;
    const char* absent;
  } cases[] = {
      {"atexit", 1, "replaced callback ran"},  // return from the entry runs the latest callback once
      {"noatexit", 0, nullptr},                // a null registration removes it
      {"deep 7", 1, "FwLdr_Exit returned"},    // FwLdr_Exit from 20 calls deep
      {"echo", 0, nullptr},
  };
  PutModule("exectest", "exectest.lmd");
  for (const auto& c : cases) {
    ConsoleClear();
    Args(c.arguments);
    const uint32_t free_before = GetFreeMemoryHigh();
    EXPECT_EQ(RunCommand("exectest.lmd"), 1) << c.arguments;
    const std::string s = Screen();
    EXPECT_EQ(Count(s, "exectest: at-exit"), c.at_exit_lines) << c.arguments << "\n" << s;
    if (c.absent) {
      EXPECT_EQ(s.find(c.absent), std::string::npos) << c.arguments << "\n" << s;
    }
    EXPECT_EQ(GetFreeMemoryHigh(), free_before) << c.arguments;
    EXPECT_FALSE(InModuleContext());
  }
}

TEST_F(Run, LeakedHandlesMemoryAndTimerAreTakenBack) {
  PutModule("exectest", "exectest.lmd");
  Args("leak");
  const uint32_t free_before = GetFreeMemoryHigh();
  const uint32_t handles_before = SystemHandles().count;
  EXPECT_EQ(RunCommand("exectest.lmd"), 1);
  ASSERT_NE(Screen().find("exectest: leaking"), std::string::npos) << Screen();
  EXPECT_EQ(SystemHandles().count, handles_before);
  EXPECT_EQ(GetFreeMemoryHigh(), free_before);
  // Nothing holds leak.txt any more: it opens for writing again.
  HandleHeader* h = FAT_Open(0x80, "leak.txt", FAT_OPEN_WRITE);
  EXPECT_NE(h, nullptr) << GetLastError();
  if (h) FAT_Close(h);
  // The module's timer callback is gone: the slot takes a new one and ticks run on.
  const uint32_t start = TickCount();
  while (TickCount() - start < 5) HwHalt();
}

TEST_F(Run, ExecChains) {
  // The fall-back clears the screen: of those runs only the message pair is left to see.
  const struct {
    const char* arguments;
    const char* expected[4];
    const char* failure;  // the command named in the fall-back message, or null
    const char* reason;
  } cases[] = {
      {"exec editor.lmd -ff brevon.cfg", {"editor: argc=2", "editor: [0] -ff", "editor: [1] brevon.cfg"}, nullptr, nullptr},
      {"exec plain.txt one two", {}, "plain.txt", "Reason: "},
      {"exec missing.lmd", {}, "missing.lmd", "Reason: File doesn't exist"},
      {"exec bigstack.lmd", {}, "bigstack.lmd", "Reason: Out Of memory"},
      {"execnull", {"exectest: exec returned 0 error 37", "exectest: at-exit"}, nullptr, nullptr},
      {"exec averyveryverylongname.lmd", {}, "averyveryverylo", "Reason: "},
  };
  PutModule("exectest", "shell.lmd");
  PutModule("chainedit", "editor.lmd");
  PutModule("bigstack", "bigstack.lmd");
  PutText("plain.txt", "no module here\r\n");
  char reason41[64];
  ErrorCodeToStr(reason41, sizeof(reason41), 41);
  for (const auto& c : cases) {
    ConsoleClear();
    Args(c.arguments);
    const uint32_t free_before = GetFreeMemoryHigh();
    EXPECT_EQ(RunCommand("shell.lmd"), 1) << c.arguments;
    const std::string s = Screen();
    for (const char* line : c.expected) {
      if (line) {
        EXPECT_NE(s.find(line), std::string::npos) << c.arguments << ": " << line << "\n" << s;
      }
    }
    EXPECT_LE(Count(s, "exectest: at-exit"), 1u) << c.arguments << "\n" << s;
    if (c.failure) {
      EXPECT_NE(s.find(std::string("Failed to execute '") + c.failure + "', falling back on default shell\nReason: "),
                std::string::npos) << c.arguments << "\n" << s;
      EXPECT_NE(s.find(c.reason), std::string::npos) << s;
    } else {
      EXPECT_EQ(s.find("Failed to execute"), std::string::npos) << c.arguments << "\n" << s;
    }
    EXPECT_EQ(PendingCommand()[0], 0) << c.arguments;
    EXPECT_EQ(GetFreeMemoryHigh(), free_before) << c.arguments;
  }
  // The plain image's reason line is the text of error 41.
  ConsoleClear();
  Args("exec plain.txt");
  RunCommand("shell.lmd");
  EXPECT_NE(Screen().find(std::string("Reason: ") + reason41), std::string::npos) << Screen();
}

TEST_F(Run, AfterTheEditorTheShellSeesMinusFf) {
  PutModule("exectest", "shell.lmd");
  PutModule("chainedit", "editor.lmd");
  Args("exec editor.lmd -ff brevon.cfg");
  ASSERT_EQ(RunCommand("shell.lmd"), 1);
  EXPECT_EQ(memcmp(ArgumentText(), "-ff\0brevon.cfg", 15), 0);
  ConsoleClear();
  ASSERT_EQ(RunCommand("shell.lmd"), 1);
  const std::string s = Screen();
  EXPECT_NE(s.find("exectest: argc=1\nexectest: [0] -ff\n"), std::string::npos) << s;
}

TEST_F(Run, ShellThatCannotStartEndsTheLoop) {
  const struct {
    const char* command;
    uint32_t error;
  } cases[] = {{"nothere.lmd", 49}, {"plain.txt", 41}};
  PutText("plain.txt", "text");
  for (const auto& c : cases) {
    ConsoleClear();
    EXPECT_EQ(RunCommand(c.command), 0) << c.command;
    EXPECT_EQ(GetLastError(), c.error) << c.command;
    EXPECT_EQ(Screen().find("Failed to execute"), std::string::npos);
  }
}

TEST_F(Run, LoadingDisplayAndProgressBar) {
  PutModule("exectest", "exectest.lmd");
  Args("echo");
  RunCommand("exectest.lmd");
  const std::string s = Screen();
  size_t at = s.find("Loading exectest.lmd");
  ASSERT_NE(at, std::string::npos) << s;
  const uint16_t row = static_cast<uint16_t>(std::count(s.begin(), s.begin() + static_cast<long>(at), '\n'));
  const uint8_t normal = static_cast<uint8_t>(ConsoleModelCell(0, row) >> 8);
  for (uint16_t column = EXEC_BAR_COLUMN; column < EXEC_BAR_COLUMN + EXEC_BAR_CELLS; ++column) {
    uint16_t cell = ConsoleModelCell(column, row);
    EXPECT_EQ(cell & 0xFF, ' ') << column;
    EXPECT_NE(cell >> 8, normal) << "cell " << column << " is drawn inverse";
  }
  EXPECT_NE(ConsoleModelCell(EXEC_BAR_COLUMN - 1, row) >> 8, ConsoleModelCell(EXEC_BAR_COLUMN, row) >> 8);
}

TEST_F(Run, LoadProgressDrawsSteps) {
  ConsoleClear();
  LoadingDisplay("x.lmd");
  for (uint16_t c = EXEC_BAR_COLUMN; c < EXEC_BAR_COLUMN + EXEC_BAR_CELLS; ++c) EXPECT_EQ(ConsoleModelCell(c, 1) & 0xFF, 0xB0) << c;
  LoadProgress(0, 0);
  LoadProgress(0, 0);
  EXPECT_EQ(ConsoleModelCell(EXEC_BAR_COLUMN + 1, 1) & 0xFF, ' ');
  EXPECT_EQ(ConsoleModelCell(EXEC_BAR_COLUMN + 2, 1) & 0xFF, 0xB0);
  const uint32_t start = TickCount();
  LoadProgress(0, 2);
  EXPECT_GE(TickCount() - start, 10u) << "the full bar stays 100 ms";
  for (uint16_t c = EXEC_BAR_COLUMN; c < EXEC_BAR_COLUMN + EXEC_BAR_CELLS; ++c) EXPECT_EQ(ConsoleModelCell(c, 1) & 0xFF, ' ') << c;
}

TEST_F(Run, StartDecision) {
  PutModule("exectest", "tolvanri.lmd");
  // Without the core on the disk: no countdown.
  Args("echo");
  EXPECT_EQ(RunCommand("TOLVANRI.LMD"), 1);
  EXPECT_EQ(Screen().find("Starting core"), std::string::npos) << Screen();
  // With it, the time runs out and the core starts, its name shown on the loading line.
  PutModule("chainedit", "fwcore.lmd");
  ConsoleClear();
  Args("");
  EXPECT_EQ(RunCommand("tolvanri.lmd"), 1);
  std::string s = Screen();
  EXPECT_NE(s.find("Starting core in 0 seconds."), std::string::npos) << s;
  EXPECT_NE(s.find("Loading fwcore.lmd"), std::string::npos) << s;
  EXPECT_NE(s.find("editor: argc=0"), std::string::npos) << s;
  // Another shell name never counts down, also with the core there.
  PutModule("exectest", "other.lmd");
  ConsoleClear();
  Args("echo");
  EXPECT_EQ(RunCommand("other.lmd"), 1);
  EXPECT_EQ(Screen().find("Starting core"), std::string::npos) << Screen();
  // A key during the countdown starts the shell unchanged.
  ConsoleClear();
  Args("echo");
  TypeAt(TickCount() + 50, 0x1E);  // 'a'
  EXPECT_EQ(RunCommand("tolvanri.lmd"), 1);
  s = Screen();
  EXPECT_NE(s.find("Loading tolvanri.lmd"), std::string::npos) << s;
  EXPECT_NE(s.find("exectest: [0] echo"), std::string::npos) << s;
}

// Every line of the diagnostic log with its importance.
std::vector<std::pair<std::string, uint32_t>> LogLines() {
  std::vector<std::pair<std::string, uint32_t>> lines;
  uint32_t key = DCon_Open();
  if (!key) return lines;
  char line[512];
  do {
    if (DCon_GetEntry(key, line, sizeof(line))) lines.push_back({line, DCon_GetEntryImportance(key)});
  } while (DCon_NextEntry(key));
  DCon_Close(key);
  return lines;
}

TEST_F(Run, CoreThatCannotStartFallsBackOnTheShell) {
  // A core that fails every time: after the countdown and the failure the shell starts at once, below
  // the message, which stays for the pause (a key ends the pause early and does not reach the shell).
  PutModule("exectest", "tolvanri.lmd");
  PutText("fwcore.lmd", "not a container");
  char reason41[64];
  ErrorCodeToStr(reason41, sizeof(reason41), 41);
  ClockInit();
  ASSERT_TRUE(DConInit());
  const struct {
    bool key;
    uint32_t min_ticks, max_ticks;
  } cases[] = {{false, 400 + 1000, 400 + 1100}, {true, 400 + 300, 400 + 400}};
  for (const auto& c : cases) {
    ConsoleClear();
    Args("echo");
    const uint32_t start = TickCount();
    if (c.key) TypeAt(start + 400 + 300, 0x1E);  // 'a', during the pause
    EXPECT_EQ(RunCommand("tolvanri.lmd"), 1);
    const uint32_t ticks = TickCount() - start;
    EXPECT_GE(ticks, c.min_ticks) << c.key;
    EXPECT_LE(ticks, c.max_ticks) << c.key;
    const std::string s = Screen();
    const size_t failed = s.find("Failed to execute 'fwcore.lmd', falling back on default shell\nReason: " +
                                 std::string(reason41));
    ASSERT_NE(failed, std::string::npos) << s;
    const size_t shell = s.find("Loading tolvanri.lmd");
    ASSERT_NE(shell, std::string::npos) << s;
    EXPECT_GT(shell, failed) << s;
    EXPECT_NE(s.find("exectest: [0] echo", shell), std::string::npos) << s;
    EXPECT_EQ(Count(s, "Loading fwcore.lmd"), 0u) << "no second countdown and core start\n" << s;
  }
  size_t logged = 0;
  for (const auto& line : LogLines()) {
    if (line.first.find("Failed to execute 'fwcore.lmd', falling back on default shell: " + std::string(reason41)) !=
        std::string::npos) {
      ++logged;
      EXPECT_GE(line.second, 2u) << line.first;
    }
  }
  EXPECT_EQ(logged, 2u);
  DCon_WipeAll();
}

uint32_t g_abort_at = 0;
bool g_seen_in_module = false;
// Ends the module from its interrupt handler, on the module's stack, as the crash path does.
void AbortHook(uint32_t irq, uint32_t* entry) {
  IrqEntry(irq, entry);
  if (irq == 0 && InModuleContext()) {
    g_seen_in_module = true;
    if (TickCount() >= g_abort_at) ModuleAbort();
  }
}

TEST_F(Run, ModuleAbortFromAnInterruptHandler) {
  PutModule("exectest", "exectest.lmd");
  Args("spin");
  const uint32_t free_before = GetFreeMemoryHigh();
  g_abort_at = TickCount() + 30;
  g_seen_in_module = false;
  SimSetIrqHook(AbortHook);
  SimStartClock();
  EXPECT_EQ(RunCommand("exectest.lmd"), 1);
  SimStopClock();
  EXPECT_TRUE(g_seen_in_module);
  const std::string s = Screen();
  EXPECT_NE(s.find("exectest: spinning"), std::string::npos) << s;
  EXPECT_EQ(s.find("exectest: at-exit"), std::string::npos) << "no at-exit callback on an abort\n" << s;
  EXPECT_EQ(GetFreeMemoryHigh(), free_before);
  EXPECT_FALSE(InModuleContext());
  EXPECT_TRUE(SimInterruptsEnabled());
}

TEST(ExecOutsideAModule, ExitAndAbortReturn) {
  ExecStateReset();
  SetLastError(0);
  FwLdr_Exit(3);
  EXPECT_EQ(GetLastError(), 59u);
  ModuleAbort();
  EXPECT_EQ(FwLdr_AtExit(nullptr), nullptr);
  SetLastError(0);
  EXPECT_EQ(FwLdr_Exec(nullptr, "x"), 0u);
  EXPECT_EQ(GetLastError(), 37u);
}

}  // namespace
}  // namespace exec_test
