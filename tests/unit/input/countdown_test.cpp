// The start-up countdown and the warning pause, on a model without the front panel, with keys from
// the local keyboard and the serial terminal.
#include <string>
#include <vector>
#include "tests/unit/input/input_fixture.h"

namespace {
class Waits : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    HwEnableInterrupts();
    KeyboardInit();
    LoaderConfig().serial_console = 1;
    ASSERT_EQ(VT100_Init(0, 115200, 0, 3, 0, 0), 1);
    ConsoleClear();
    SimUartTakeTransmitted(0);
  }
};

std::string Row(int row) {
  std::string text = SimScreenText() + "\n";
  size_t at = 0;
  for (int r = 0; r < row; ++r) at = text.find('\n', at) + 1;
  return text.substr(at, text.find('\n', at) - at);
}

// Row 0 of the screen at the given ticks, recorded while the wait runs.
std::vector<std::string>* RecordRowAt(std::vector<std::string>* rows, std::vector<uint32_t> ticks, int row) {
  for (uint32_t t : ticks) At(t, [=] { rows->push_back(Row(row)); });
  return rows;
}

TEST_F(Waits, CountdownRunsOutAndAnswersZero) {
  std::vector<std::string> shown;
  RecordRowAt(&shown, {1, 101, 201, 301}, 0);
  EXPECT_EQ(BootCountdown(), 0);
  EXPECT_GE(TickCount(), 396u);
  EXPECT_LE(TickCount(), 400u);
  EXPECT_EQ(shown, (std::vector<std::string>{"Starting core in 3 seconds.", "Starting core in 2 seconds.",
                                             "Starting core in 1 seconds.", "Starting core in 0 seconds."}));
  EXPECT_EQ(Row(0), "Starting core in 0 seconds.");
  EXPECT_EQ(Row(1), "Press any key to abort and load boot menu");
  std::string sent = SimUartTakeTransmitted(0);
  EXPECT_EQ(sent.substr(0, 28), "Starting core in 4 seconds.\r");
  EXPECT_NE(sent.find("\x1b[1;18H3 seconds. "), std::string::npos);
  EXPECT_EQ(sent.substr(sent.size() - 22), "\x1b[1;18H0 seconds.     ");
}

TEST_F(Waits, CountdownStopsAtAKeyAndConsumesIt) {
  struct {
    const char* what;
    void (*type)();
  } cases[] = {
      {"serial terminal", [] { SimUartReceive(0, "q"); }},
      {"local keyboard", [] { SimKeyboardType("q"); }},
      {"several keys", [] { SimKeyboardType("abc"); SimUartReceive(0, "\x1b[A"); }},
  };
  for (auto& c : cases) {
    uint32_t start = TickCount();
    At(start + 150, c.type);
    EXPECT_EQ(BootCountdown(), 1) << c.what;
    EXPECT_EQ(TickCount() - start, 150u) << c.what;
    EXPECT_EQ(KeyQueueCount(), 0u) << c.what;
    EXPECT_EQ(Row(0), "Starting core in 2 seconds.") << c.what;
    ConsoleClear();
  }
}

TEST_F(Waits, CountdownAndPauseReleaseTheTimerSlot) {
  static int calls;
  calls = 0;
  At(TickCount() + 20, [] { KeyQueuePut('k'); });
  ASSERT_EQ(RegisterHiResTimer([](void*) { ++calls; }, nullptr), 1);
  EXPECT_EQ(BootCountdown(), 1);
  int after = calls;
  WaitTicks(5);
  EXPECT_EQ(calls, after);
  EXPECT_EQ(after, 0) << "the countdown replaced the callback";
}

TEST_F(Waits, WarningPauseCountsDownTenSeconds) {
  std::vector<std::string> shown;
  RecordRowAt(&shown, {50, 150, 550, 950}, 2);
  uint32_t start = TickCount();
  WarningPause("Unable to initialize the diagnose console.", 10);
  EXPECT_EQ(TickCount() - start, 1000u);
  EXPECT_EQ(shown, (std::vector<std::string>{"The initializing process will continue in 10 seconds,",
                                             "The initializing process will continue in 9 seconds,",
                                             "The initializing process will continue in 5 seconds,",
                                             "The initializing process will continue in 1 seconds,"}));
  EXPECT_EQ(Row(0), "Warning: Unable to initialize the diagnose console.");
  EXPECT_EQ(Row(1), "");
  EXPECT_EQ(Row(2), "The initializing process will continue in 0 seconds,");
  EXPECT_EQ(Row(3), "press any key to continue without waiting.");
  EXPECT_EQ(ConsoleCursorRow(), 4u);
  EXPECT_EQ(ConsoleCursorColumn(), 0u);
  EXPECT_EQ(SerialConsoleRow(), 4u);
  EXPECT_EQ(SerialConsoleColumn(), 0u);
}

TEST_F(Waits, WarningPauseStartingOnAWholeSecondStillEndsAtZero) {
  WaitTicks(1200 - TickCount());
  std::vector<std::string> shown;
  RecordRowAt(&shown, {1201, 2150}, 2);
  WarningPause("aligned", 10);
  EXPECT_EQ(TickCount(), 2200u);
  EXPECT_EQ(shown, (std::vector<std::string>{"The initializing process will continue in 9 seconds,",
                                             "The initializing process will continue in 0 seconds,"}));
  EXPECT_EQ(Row(2), "The initializing process will continue in 0 seconds,");
}

TEST_F(Waits, WarningPauseEndsAtAKey) {
  At(350, [] { SimUartReceive(0, "xy"); });
  WarningPause("Failed to read time zone information from fwldr.cfg.", 10);
  EXPECT_EQ(TickCount(), 350u);
  EXPECT_EQ(KeyQueueCount(), 0u);
  EXPECT_EQ(Row(2), "The initializing process will continue in 7 seconds,");
  EXPECT_EQ(ConsoleCursorRow(), 4u);
  ConsoleTextOut("next");
  EXPECT_EQ(Row(4), "next");
}
}  // namespace
