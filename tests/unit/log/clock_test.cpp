// The clock: the hourly RTC re-read from the tick, an RTC that never leaves its update, setting the
// time (RTC registers written in BCD, limits of what the RTC can hold), and the log's timestamps
// before the software clock runs.
#include <gtest/gtest.h>

#include "loader/base/errors.h"
#include "loader/log/log.h"
#include "loader/platform/clock_internal.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/simtest.h"
#include "loader/time/timezone.h"
#include "tests/unit/log/log_fixture.h"
#include "tests/unit/machine.h"

namespace log_test {
namespace {

bool Same(const ClockTime& a, const ClockTime& b) {
  return a.second == b.second && a.minute == b.minute && a.hour == b.hour && a.weekday == b.weekday &&
         a.day == b.day && a.month == b.month && a.year == b.year;
}

std::string Show(const ClockTime& t) {
  char b[64];
  snprintf(b, sizeof(b), "%04u-%02u-%02u %02u:%02u:%02u wd%u", t.year, t.month, t.day, t.hour, t.minute, t.second,
           t.weekday);
  return b;
}

ClockTime Time(int y, int mo, int d, int h, int mi, int s, int wd = 0) {
  return ClockTime{static_cast<uint16_t>(s), static_cast<uint16_t>(mi), static_cast<uint16_t>(h),
                   static_cast<uint16_t>(wd), static_cast<uint16_t>(d), static_cast<uint16_t>(mo),
                   static_cast<uint16_t>(y)};
}

class ClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartPlatform();
    ClockReset();
  }
  void TearDown() override { SimSetRtcUpdateInProgress(false); }
};

TEST_F(ClockTest, TheTickReadsTheRtcAgainEveryHour) {
  SimSetRtc({2009, 5, 20, 12, 0, 0, 4});
  ClockInit();
  SimSetRtc({2011, 1, 2, 3, 4, 5, 1});
  // The tick's counters are where earlier tests left them: find the first re-read.
  uint32_t ticks = 0;
  while (GetUTCTime()->year != 2011 && ticks <= 360100) {
    TimerTick(0);
    ++ticks;
  }
  ASSERT_LE(ticks, 360100u);
  ASSERT_TRUE(Same(*GetUTCTime(), Time(2011, 1, 2, 3, 4, 5, 1))) << Show(*GetUTCTime());
  SimSetRtc({2012, 6, 7, 8, 9, 10, 5});
  for (uint32_t i = 0; i < 359999; ++i) TimerTick(0);
  // 3599 seconds counted by the tick, the weekday as the last read left it.
  EXPECT_TRUE(Same(*GetUTCTime(), Time(2011, 1, 2, 4, 4, 4, 1))) << Show(*GetUTCTime());
  TimerTick(0);
  EXPECT_TRUE(Same(*GetUTCTime(), Time(2012, 6, 7, 8, 9, 10, 5))) << Show(*GetUTCTime());
}

TEST_F(ClockTest, ABusyRtcGivesZeroAndMinusOne) {
  SimSetRtc({2009, 5, 20, 12, 34, 56, 4});
  SimSetRtcUpdateInProgress(true);
  SetLastError(0);
  ClockTime t = Time(1, 2, 3, 4, 5, 6, 7);
  EXPECT_FALSE(RtcRead(&t));
  EXPECT_EQ(GetLastError(), 0xFFFFFFFFu);
  EXPECT_TRUE(Same(t, ClockTime{}));
  ClockInit();  // copies the failed read: the clock runs from zero
  EXPECT_TRUE(ClockIsSet());
  EXPECT_TRUE(Same(*GetUTCTime(), ClockTime{}));
}

TEST_F(ClockTest, AHourlyReadOfABusyRtcKeepsTheRunningClock) {
  SimSetRtc({2009, 5, 20, 12, 34, 56, 4});
  ClockInit();
  SimSetRtcUpdateInProgress(true);
  SetLastError(49);  // the main flow's, which the interrupt must not touch
  ClockResync();
  EXPECT_TRUE(Same(*GetUTCTime(), Time(2009, 5, 20, 12, 34, 56, 4))) << Show(*GetUTCTime());
  EXPECT_EQ(GetLastError(), 49u);
  SimSetRtcUpdateInProgress(false);
  SimSetRtc({2009, 5, 20, 13, 0, 0, 4});
  ClockResync();
  EXPECT_TRUE(Same(*GetUTCTime(), Time(2009, 5, 20, 13, 0, 0, 4)));
}

TEST_F(ClockTest, RtcReadsBcdWithTheCenturyRule) {
  struct {
    SimRtcTime rtc;
    uint16_t year;
  } cases[] = {
      {{2009, 5, 20, 12, 0, 0, 4}, 2009}, {{1999, 12, 31, 23, 59, 59, 6}, 1999}, {{1905, 1, 1, 0, 0, 0, 1}, 2005},
      {{1980, 1, 1, 0, 0, 0, 3}, 1980},   {{2099, 12, 31, 23, 59, 59, 5}, 2099}, {{2150, 6, 1, 0, 0, 0, 1}, 2150},
      {{5, 1, 1, 0, 0, 0, 1}, 2005},  // century 0
  };
  for (const auto& c : cases) {
    SimSetRtc(c.rtc);
    ClockTime t;
    ASSERT_TRUE(RtcRead(&t));
    EXPECT_EQ(t.year, c.year) << c.rtc.year;
    EXPECT_EQ(t.month, c.rtc.month);
    EXPECT_EQ(t.day, c.rtc.day);
    EXPECT_EQ(t.hour, c.rtc.hour);
    EXPECT_EQ(t.second, c.rtc.second);
    EXPECT_EQ(t.weekday, c.rtc.weekday);
  }
}

TEST_F(ClockTest, SetUtcTimeWritesTheClockAndTheRtc) {
  ClockTime cases[] = {Time(1980, 1, 1, 0, 0, 0, 2), Time(2008, 2, 29, 23, 59, 59, 6),
                       Time(2099, 12, 31, 23, 59, 59, 5),
                       Time(2000, 2, 29, 12, 30, 0, 3), Time(9999, 12, 31, 23, 59, 59, 1)};
  SimSetRtc({2009, 5, 20, 12, 0, 0, 4});
  ClockInit();
  for (const ClockTime& c : cases) {
    ASSERT_EQ(SetUTCTime(&c), 1) << Show(c);
    EXPECT_TRUE(Same(*GetUTCTime(), c));
    SimRtcTime rtc = SimRtc();
    EXPECT_EQ(rtc.year, c.year);
    EXPECT_EQ(rtc.month, c.month);
    EXPECT_EQ(rtc.day, c.day);
    EXPECT_EQ(rtc.hour, c.hour);
    EXPECT_EQ(rtc.minute, c.minute);
    EXPECT_EQ(rtc.second, c.second);
    EXPECT_EQ(rtc.weekday, 4);  // the weekday is not written
    ClockTime back;
    ASSERT_TRUE(RtcRead(&back));
    back.weekday = c.weekday;
    EXPECT_TRUE(Same(back, c)) << Show(back);
  }
}

TEST_F(ClockTest, TimesTheRtcCannotHoldAreRefused) {
  ClockTime cases[] = {Time(1979, 12, 31, 23, 59, 59), Time(1900, 1, 1, 0, 0, 0), Time(10000, 1, 1, 0, 0, 0),
                       Time(2009, 0, 1, 0, 0, 0),      Time(2009, 13, 1, 0, 0, 0), Time(2009, 1, 0, 0, 0, 0),
                       Time(2009, 1, 32, 0, 0, 0),     Time(2009, 2, 29, 0, 0, 0), Time(2100, 2, 29, 0, 0, 0),
                       Time(2009, 4, 31, 0, 0, 0),     Time(2009, 1, 1, 24, 0, 0), Time(2009, 1, 1, 0, 60, 0),
                       Time(2009, 1, 1, 0, 0, 60),     Time(65535, 65535, 65535, 65535, 65535, 65535)};
  SimSetRtc({2009, 5, 20, 12, 0, 0, 4});
  ClockInit();
  const ClockTime before = *GetUTCTime();
  for (const ClockTime& c : cases) {
    SetLastError(0);
    SimClearPortWrites();
    EXPECT_EQ(SetUTCTime(&c), 0) << Show(c);
    EXPECT_EQ(GetLastError(), 37u);
    EXPECT_FALSE(RtcWrite(&c));
    EXPECT_TRUE(SimPortWrites().empty());
    EXPECT_TRUE(Same(*GetUTCTime(), before));
  }
  SetLastError(0);
  EXPECT_EQ(SetUTCTime(nullptr), 0);
  EXPECT_EQ(GetLastError(), 37u);
  SetLastError(0);
  EXPECT_FALSE(RtcRead(nullptr));
  EXPECT_EQ(GetLastError(), 37u);
  SimRtcTime rtc = SimRtc();
  EXPECT_EQ(rtc.year, 2009);
  EXPECT_EQ(rtc.hour, 12);
}

// Register order and encoding: second, minute, hour, day, month, year, century; a wait on the
// update bit before each but the century.
TEST_F(ClockTest, RtcWriteOrderAndEncoding) {
  ClockTime t = Time(2010, 11, 28, 19, 47, 36, 1);
  SimClearPortWrites();
  ASSERT_TRUE(RtcWrite(&t));
  std::vector<std::pair<uint8_t, uint8_t>> data;  // (register, value) of the data-port writes
  std::vector<int> waits;                         // register 0x0A reads before each
  uint8_t index = 0;
  int since = 0;
  for (const auto& w : SimPortWrites()) {
    if (w.port == 0x70) {
      index = static_cast<uint8_t>(w.value);
      if (index == 0x0A) ++since;
    } else if (w.port == 0x71) {
      data.push_back({index, static_cast<uint8_t>(w.value)});
      waits.push_back(since);
      since = 0;
    }
  }
  std::vector<std::pair<uint8_t, uint8_t>> want = {{0x00, 0x36}, {0x02, 0x47}, {0x04, 0x19}, {0x07, 0x28},
                                                   {0x08, 0x11}, {0x09, 0x10}, {0x32, 0x20}};
  EXPECT_EQ(data, want);
  EXPECT_EQ(waits, (std::vector<int>{1, 1, 1, 1, 1, 1, 0}));
}

TEST_F(ClockTest, RtcWriteGivesUpWhenTheRtcStaysBusy) {
  SimSetRtc({2009, 5, 20, 12, 0, 0, 4});
  SimSetRtcUpdateInProgress(true);
  ClockTime t = Time(2010, 1, 1, 0, 0, 0);
  SimClearPortWrites();
  SetLastError(0);
  EXPECT_FALSE(RtcWrite(&t));
  EXPECT_EQ(GetLastError(), 0xFFFFFFFFu);
  for (const auto& w : SimPortWrites()) EXPECT_NE(w.port, 0x71);
  // SetUTCTime has set the software clock before the write fails.
  EXPECT_EQ(SetUTCTime(&t), 0);
  EXPECT_TRUE(Same(*GetUTCTime(), t));
  SimSetRtcUpdateInProgress(false);
  EXPECT_EQ(SimRtc().year, 2009);
}

// Timestamps of log entries before ClockInit come from the RTC, and are zero while it cannot be read.
class EarlyLogTest : public LogTest {};

TEST_F(EarlyLogTest, EntriesBeforeTheClockRunsReadTheRtc) {
  Boot();
  uint32_t s = DCon_RegisterSysName("System");
  ClockReset();
  SimSetRtc({2009, 5, 20, 11, 59, 58, 4});
  SetLastError(41);
  ASSERT_NE(DCon_Log(s, 1, 0, "early"), nullptr);
  SimSetRtcUpdateInProgress(true);
  ASSERT_NE(DCon_Log(s, 1, 0, "no clock"), nullptr);
  EXPECT_EQ(GetLastError(), 41u);
  SimSetRtcUpdateInProgress(false);
  EXPECT_EQ(ReadTexts(), (std::vector<std::string>{Line("2009-05-20 11:59:58", "System", "early"),
                                                   Line("0000-00-00 00:00:00", "System", "no clock")}));
}

}  // namespace
}  // namespace log_test
