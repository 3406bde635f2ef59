#include <gtest/gtest.h>
#include "loader/platform/clock_internal.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/simtest.h"
#include "tests/unit/machine.h"

namespace {
class Timer : public ::testing::Test {
 protected:
  void SetUp() override {
    StartPlatform();
    TimerInstall();
  }
  void TearDown() override {
    UnregisterHiResTimer();
    HwDisableInterrupts();
  }
};
int g_hits;
void* g_arg;
void Count(void* a) { ++g_hits; g_arg = a; }
void Other(void*) { g_hits += 1000; }
}  // namespace

TEST_F(Timer, ProgramsChannelZeroForOneHundredHertz) {
  EXPECT_EQ(SimPitMode(), 0x36);
  EXPECT_EQ(SimPitDivisor(), 0x2E9B);
  EXPECT_EQ(TickCount(), 0u);
  EXPECT_EQ(GetHiResTimerFreq(), 100u);
}

TEST_F(Timer, EachTickAdvancesTheCountAndCallsTheCallback) {
  g_hits = 0;
  int tag;
  EXPECT_EQ(RegisterHiResTimer(Count, &tag), 1);
  for (int i = 0; i < 100; ++i) SimRaiseIrq(0);
  HwEnableInterrupts();
  HwDisableInterrupts();
  EXPECT_EQ(TickCount(), 100u);
  EXPECT_EQ(g_hits, 100);
  EXPECT_EQ(g_arg, &tag);
}

TEST_F(Timer, SlotRules) {
  g_hits = 0;
  EXPECT_EQ(RegisterHiResTimer(nullptr, nullptr), 0);
  ASSERT_EQ(RegisterHiResTimer(Count, nullptr), 1);
  EXPECT_EQ(RegisterHiResTimer(nullptr, nullptr), 0);  // keeps Count
  TimerTick(0);
  EXPECT_EQ(g_hits, 1);
  ASSERT_EQ(RegisterHiResTimer(Other, nullptr), 1);
  TimerTick(0);
  EXPECT_EQ(g_hits, 1001);
  UnregisterHiResTimer();
  TimerTick(0);
  EXPECT_EQ(g_hits, 1001);
}

TEST_F(Timer, ModuleHandlerOnIrqZeroIsAcceptedButNeverRuns) {
  static int runs;
  runs = 0;
  ASSERT_NE(IRQ_Register(0, 0, [](uint32_t) { ++runs; return 1; }, 1, 0), nullptr);
  IrqDispatch(0, true);
  EXPECT_EQ(runs, 0);
}

TEST_F(Timer, DelayWaitsWholeTicks) {
  SimStartClock();
  HwEnableInterrupts();
  struct { uint32_t ms, ticks; } cases[] = {{0, 1}, {5, 1}, {10, 1}, {25, 2}, {1000, 100}};
  for (auto c : cases) {
    uint32_t start = TickCount();
    DelayMs(c.ms);
    uint32_t waited = TickCount() - start;
    EXPECT_GE(waited, c.ticks) << c.ms;
    EXPECT_LE(waited, c.ticks + 1) << c.ms;
  }
  SimStopClock();
}

TEST_F(Timer, SoftwareClockAdvancesOneSecondPerHundredTicks) {
  SimSetRtc({2009, 5, 20, 12, 0, 0, 4});
  ClockInit();
  for (int i = 0; i < 100; ++i) TimerTick(0);
  EXPECT_EQ(GetUTCTime()->second, 1);
  EXPECT_EQ(GetUTCTime()->minute, 0);
}

TEST(Clock, CalendarCarries) {
  SimInit();
  struct { SimRtcTime from; uint16_t y, mo, d, h, mi, s; } cases[] = {
      {{2008, 2, 28, 23, 59, 59, 1}, 2008, 2, 29, 0, 0, 0},
      {{2100, 2, 28, 23, 59, 59, 1}, 2100, 3, 1, 0, 0, 0},
      {{2000, 2, 28, 23, 59, 59, 1}, 2000, 2, 29, 0, 0, 0},
      {{2009, 12, 31, 23, 59, 59, 1}, 2010, 1, 1, 0, 0, 0},
      {{2009, 4, 30, 23, 59, 59, 1}, 2009, 5, 1, 0, 0, 0},
      {{2009, 4, 30, 22, 59, 59, 1}, 2009, 4, 30, 23, 0, 0},
  };
  for (auto& c : cases) {
    SimSetRtc(c.from);
    ClockInit();
    ClockTickSecond();
    const ClockTime* t = GetUTCTime();
    EXPECT_EQ(t->year, c.y);
    EXPECT_EQ(t->month, c.mo);
    EXPECT_EQ(t->day, c.d);
    EXPECT_EQ(t->hour, c.h);
    EXPECT_EQ(t->minute, c.mi);
    EXPECT_EQ(t->second, c.s);
    EXPECT_EQ(t->weekday, 1);
  }
}

TEST(Clock, RtcCenturyRules) {
  SimInit();
  ClockTime t;
  SimSetRtc({2009, 5, 20, 12, 30, 45, 4});
  ASSERT_TRUE(RtcRead(&t));
  EXPECT_EQ(t.year, 2009);
  EXPECT_EQ(t.hour, 12);
  EXPECT_EQ(t.minute, 30);
  EXPECT_EQ(t.second, 45);
  EXPECT_EQ(t.weekday, 4);
  SimSetRtc({1999, 1, 1, 0, 0, 0, 1});
  ASSERT_TRUE(RtcRead(&t));
  EXPECT_EQ(t.year, 1999);
  // A century register of 19 with a two-digit year below 80 is taken as 20xx.
  SimSetRtc({1905, 1, 1, 0, 0, 0, 1});
  ASSERT_TRUE(RtcRead(&t));
  EXPECT_EQ(t.year, 2005);
}
