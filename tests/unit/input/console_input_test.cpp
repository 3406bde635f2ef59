// The exported console input: single keys, the line editor and the channel waits with a time-out,
// fed by the local keyboard and by the serial console.
#include <string>
#include <vector>
#include "tests/unit/input/input_fixture.h"

namespace {
class ConsoleInput : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    HwEnableInterrupts();
    KeyboardInit();
    ConsoleClear();
  }
  // The serial console on COM1 with the mirror on.
  void SerialOn() {
    LoaderConfig().serial_console = 1;
    ASSERT_EQ(VT100_Init(0, 9600, 0, 3, 0, 0), 1);
    SimUartTakeTransmitted(0);
  }
};

std::string GetString(uint32_t size) {
  std::vector<char> buffer(size + 8, '#');
  ConsoleGetString(buffer.data(), size);
  return std::string(buffer.data());
}

std::string FirstScreenLine() {
  std::string text = SimScreenText();
  return text.substr(0, text.find('\n'));
}

TEST_F(ConsoleInput, EmptyQueueAnswersAtOnce) {
  EXPECT_EQ(ConsoleKbhit(), 0);
  EXPECT_EQ(ConsoleGetKey(), 0xFFFFu);
  EXPECT_EQ(ConsoleKbhitEx(2), 0);
  EXPECT_EQ(ConsoleGetKeyEx(2), 0xFFFFu);
  EXPECT_EQ(TickCount(), 0u);
}

TEST_F(ConsoleInput, WaitKeyTakesKeysFromBothKeyboardsInArrivalOrder) {
  SerialOn();
  At(5, [] { SimKeyboardType("k"); });
  At(9, [] { SimUartReceive(0, "s"); });
  EXPECT_EQ(ConsoleWaitKey(), static_cast<uint32_t>('k'));
  EXPECT_EQ(TickCount(), 5u);
  EXPECT_EQ(ConsoleKbhit(), 0);
  EXPECT_EQ(ConsoleWaitKey(), static_cast<uint32_t>('s'));
  EXPECT_EQ(TickCount(), 9u);
}

TEST_F(ConsoleInput, GetStringEditsTheLine) {
  struct {
    const char* what;
    uint32_t size;
    std::string typed;
    std::string line;
  } cases[] = {
      {"plain", 32, "hello\r", "hello"},
      {"backspace", 32, "ab\bc\r", "ac"},
      {"backspace on an empty line", 32, "\b\bx\r", "x"},
      {"Esc and Tab are characters", 32, "a\x1b\tb\r", "a\x1b\tb"},
      {"size 1 holds nothing", 1, "xyz\r", ""},
      {"size 10 holds nine", 10, "abcdefghijklmno\bZ\r", "abcdefghZ"},
  };
  for (auto& c : cases) {
    At(TickCount() + 1, [&] { SimKeyboardType(c.typed); });
    EXPECT_EQ(GetString(c.size), c.line) << c.what;
    EXPECT_EQ(ConsoleKbhit(), 0) << c.what;
  }
}

TEST_F(ConsoleInput, GetStringIgnoresKeysWithoutACharacterAndSizeZero) {
  KeyQueuePut(KEY_UP);
  KeyQueuePut('a');
  KeyQueuePut(KEY_F1);
  KeyQueuePut('\r');
  char untouched[4] = "xyz";
  ConsoleGetString(untouched, 0);
  EXPECT_STREQ(untouched, "xyz");
  EXPECT_EQ(KeyQueueCount(), 4u);
  EXPECT_EQ(GetString(8), "a");
}

TEST_F(ConsoleInput, LineLongerThanEveryLimitIsCut) {
  std::string typed(300, 'q');
  // 300 keys do not fit the queue at once: feed them in parts while the editor reads.
  for (int part = 0; part < 3; ++part)
    At(1 + part, [=] { for (int i = 0; i < 100; ++i) KeyQueuePut('q'); });
  At(4, [] { KeyQueuePut('\r'); });
  EXPECT_EQ(GetString(1000), std::string(255, 'q'));
}

TEST_F(ConsoleInput, GetStringEchoesOnTheScreenAndTheTerminal) {
  SerialOn();
  At(1, [] { SimUartReceive(0, "ab\b\bc\b\b\r"); });
  EXPECT_EQ(GetString(16), "");
  // a, b, two erasures, c and its erasure; the last BS finds the line empty and echoes nothing.
  EXPECT_EQ(SimUartTakeTransmitted(0), "ab\b \b\b \bc\b \b\r\x1b" "E");
  EXPECT_EQ(FirstScreenLine(), "");
  EXPECT_EQ(ConsoleCursorRow(), 1u);
  At(TickCount() + 1, [] { SimKeyboardType("typed\r"); });
  EXPECT_EQ(GetString(16), "typed");
  EXPECT_EQ(SimUartTakeTransmitted(0), "typed\r\x1b" "E");
  EXPECT_NE(SimScreenText().find("\ntyped"), std::string::npos);
}

TEST_F(ConsoleInput, WaitKeyExWithZeroSecondsDoesNotPoll) {
  KeyQueuePut('z');
  EXPECT_EQ(ConsoleWaitKeyEx(2, 0), 0xFFFFu);
  EXPECT_EQ(KeyQueueCount(), 1u);
}

TEST_F(ConsoleInput, WaitKeyExReturnsTheFirstKeyOrTimesOut) {
  struct {
    const char* what;
    uint32_t channel, seconds;
    int key_at;  // -1: no key
    uint32_t result, ticks;
  } cases[] = {
      {"key queue, key after 0.5 s", 2, 3, 50, 'w', 50},
      {"key queue, no key", 2, 1, -1, 0xFFFF, 100},
      {"serial console output channel reads nothing", 4, 5, 30, 0xFFFF, 500},
      {"keypad on a model without one", 6, 1, 30, 0xFFFF, 100},
  };
  for (auto& c : cases) {
    KeyQueueFlush();
    uint32_t start = TickCount();
    if (c.key_at >= 0) At(start + c.key_at, [] { SimKeyboardType("w"); });
    EXPECT_EQ(ConsoleWaitKeyEx(c.channel, c.seconds), c.result) << c.what;
    uint32_t waited = TickCount() - start;
    EXPECT_GE(waited, c.ticks) << c.what;
    EXPECT_LE(waited, c.ticks + 1) << c.what;
  }
}

int g_foreign_calls;
void Foreign(void*) { ++g_foreign_calls; }

TEST_F(ConsoleInput, TimedWaitsLeaveNoTimerCallbackBehind) {
  g_foreign_calls = 0;
  ASSERT_EQ(RegisterHiResTimer(Foreign, nullptr), 1);
  ConsoleWaitKeyEx(2, 1);
  uint32_t channels[] = {2};
  ConsoleWaitMultipleInputEvents(channels, 1, 1);
  WaitTicks(10);
  EXPECT_EQ(g_foreign_calls, 0);
}

TEST_F(ConsoleInput, WaitMultipleInputEventsNamesTheChannelAndLeavesTheKey) {
  uint32_t channels[] = {6, 2};
  At(20, [] { SimUartReceive(0, "u"); });
  SerialOn();
  EXPECT_EQ(ConsoleWaitMultipleInputEvents(channels, 2, 3), 2u);
  EXPECT_EQ(TickCount(), 20u);
  EXPECT_EQ(ConsoleGetKeyEx(2), static_cast<uint32_t>('u'));

  uint32_t start = TickCount();
  EXPECT_EQ(ConsoleWaitMultipleInputEvents(channels, 2, 2), 0u);
  EXPECT_EQ(TickCount() - start, 200u);

  // Channel 0 and channels without input never end the wait.
  uint32_t others[] = {0, 4, 1, 3};
  KeyQueuePut('k');
  start = TickCount();
  EXPECT_EQ(ConsoleWaitMultipleInputEvents(others, 4, 1), 0u);
  EXPECT_EQ(TickCount() - start, 100u);
  EXPECT_EQ(ConsoleWaitMultipleInputEvents(nullptr, 3, 0), 0u);
}

TEST_F(ConsoleInput, ChannelsOtherThanTheKeyQueueHaveNoKeys) {
  KeyQueuePut('k');
  for (uint32_t channel : {0u, 1u, 3u, 4u, 5u, 6u, 7u, 0xFFFFFFFFu}) {
    EXPECT_EQ(ConsoleKbhitEx(channel), 0) << channel;
    EXPECT_EQ(ConsoleGetKeyEx(channel), 0xFFFFu) << channel;
  }
  EXPECT_EQ(ConsoleKbhitEx(2), 1);
  EXPECT_EQ(ConsoleGetKeyEx(2), static_cast<uint32_t>('k'));
}

TEST_F(ConsoleInput, FlushEmptiesTheQueue) {
  SimKeyboardType("abc");
  EXPECT_EQ(KeyQueueCount(), 3u);
  KeyQueueFlush();
  EXPECT_EQ(ConsoleKbhit(), 0);
  EXPECT_EQ(ConsoleGetKey(), 0xFFFFu);
}
}  // namespace
