// The time zone: reading section "time" of fwldr.cfg, changing it through the TZ_ functions (the file
// checked with mtools), the daylight-saving rule at its start and end, and UtcToLocal.
#include <string.h>

#include "loader/platform/clock_internal.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/time/timezone.h"
#include "tests/unit/log/log_fixture.h"

namespace log_test {
namespace {

ClockTime Date(int month, int day, int hour = 0) {
  ClockTime t{};
  t.month = static_cast<uint16_t>(month);
  t.day = static_cast<uint16_t>(day);
  t.hour = static_cast<uint16_t>(hour);
  return t;
}

ClockTime Time(int y, int mo, int d, int h, int mi, int s, int wd = 0) {
  return ClockTime{static_cast<uint16_t>(s), static_cast<uint16_t>(mi), static_cast<uint16_t>(h),
                   static_cast<uint16_t>(wd), static_cast<uint16_t>(d), static_cast<uint16_t>(mo),
                   static_cast<uint16_t>(y)};
}

std::string Show(const ClockTime& t) {
  char b[64];
  snprintf(b, sizeof(b), "%04u-%02u-%02u %02u:%02u:%02u wd%u", t.year, t.month, t.day, t.hour, t.minute, t.second,
           t.weekday);
  return b;
}

struct Zone {
  int start_month, start_day, end_month, end_day;
  int32_t dst, tz;
  uint32_t mode;
};

Zone Current() {
  ClockTime s, e;
  Zone z{};
  TZ_GetZone(&s, &e, &z.dst, &z.tz);
  z.start_month = s.month;
  z.start_day = s.day;
  z.end_month = e.month;
  z.end_day = e.day;
  z.mode = TZ_GetDSTFlag();
  return z;
}

bool operator==(const Zone& a, const Zone& b) {
  return a.start_month == b.start_month && a.start_day == b.start_day && a.end_month == b.end_month &&
         a.end_day == b.end_day && a.dst == b.dst && a.tz == b.tz && a.mode == b.mode;
}
std::ostream& operator<<(std::ostream& os, const Zone& z) {
  return os << z.start_month << "-" << z.start_day << ".." << z.end_month << "-" << z.end_day << " dst " << z.dst
            << " tz " << z.tz << " mode " << z.mode;
}

class TimeZoneTest : public LogTest {
 protected:
  void BootWith(const std::string& cfg) {
    if (cfg.empty()) Boot();
    else Boot({{"fwldr.cfg", Bytes(cfg)}});
  }
  std::string Cfg() {
    std::vector<uint8_t> d;
    return GetFile("fwldr.cfg", &d) ? Text(d) : "(none)";
  }
  void SetToday(int month, int day, int hour = 0, int minute = 0, int second = 0) {
    *GetUTCTime() = Time(2009, month, day, hour, minute, second);
  }
};

struct ReadCase {
  const char* label;
  std::string cfg;
  bool ok;
  Zone zone;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.label; }

std::string TimeSection(const std::string& lines) { return "[core]\r\nShell=tolvanri.lmd\r\n\r\n[time]\r\n" + lines; }

std::vector<ReadCase> ReadCases() {
  return {
      {"no_file", "", true, {0, 0, 0, 0, 0, 0, 1}},
      {"empty_section", TimeSection(""), true, {0, 0, 0, 0, 0, 0, 1}},
      {"full", TimeSection("dststart=03-27\r\ndstend=10-30\r\ntzoffset=3600\r\ndstoffset=3600\r\ndstflag=DST_ON\r\n"),
       true, {3, 27, 10, 30, 3600, 3600, 2}},
      {"short_month", TimeSection("dststart=3-27\r\ndstend= \t10-5\r\n"), true, {3, 27, 10, 5, 0, 0, 1}},
      {"tail_ignored", TimeSection("dststart=03-27 02:00\r\ndstend=10-30xyz\r\n"), true, {3, 27, 10, 30, 0, 0, 1}},
      {"tab_before_dash", TimeSection("dststart=03\t-27\r\n"), true, {3, 27, 0, 0, 0, 0, 1}},
      {"negative_offset", TimeSection("tzoffset= \t-18000\r\ndstoffset=+1800\r\n"), true,
       {0, 0, 0, 0, 1800, -18000, 1}},
      {"flag_lower_case", TimeSection("dstflag=dst_on\r\n"), true, {0, 0, 0, 0, 0, 0, 2}},
      {"flag_always", TimeSection("dstflag=Dst_AlwaysOn\r\n"), true, {0, 0, 0, 0, 0, 0, 3}},
      {"flag_unknown", TimeSection("dstflag=yes\r\n"), true, {0, 0, 0, 0, 0, 0, 1}},
      {"offset_trailing_text", TimeSection("tzoffset=7200s\r\n"), true, {0, 0, 0, 0, 0, 7200, 1}},
      // Bad values: 0, with what was read before kept.
      {"slash_date", TimeSection("dststart=03/27\r\ntzoffset=60\r\n"), false, {0, 0, 0, 0, 0, 0, 1}},
      {"month_13", TimeSection("dststart=03-27\r\ndstend=13-01\r\ntzoffset=60\r\n"), false, {3, 27, 0, 0, 0, 0, 1}},
      {"month_0", TimeSection("dststart=00-05\r\n"), false, {0, 0, 0, 0, 0, 0, 1}},
      {"day_32", TimeSection("dststart=03-32\r\n"), false, {0, 0, 0, 0, 0, 0, 1}},
      {"no_day", TimeSection("dststart=03-\r\n"), false, {0, 0, 0, 0, 0, 0, 1}},
      {"three_digit_month", TimeSection("dststart=123-4\r\n"), false, {0, 0, 0, 0, 0, 0, 1}},
      {"tz_not_a_number", TimeSection("dststart=04-01\r\ntzoffset=abc\r\ndstoffset=60\r\n"), false,
       {4, 1, 0, 0, 0, 0, 1}},
      {"dst_not_a_number", TimeSection("tzoffset=-3600\r\ndstoffset=+\r\ndstflag=DST_ON\r\n"), false,
       {0, 0, 0, 0, 0, -3600, 1}},
  };
}

class ReadZoneTest : public TimeZoneTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadZoneTest, ReadsSectionTime) {
  BootWith(GetParam().cfg);
  EXPECT_EQ(TimeZoneInit(), GetParam().ok);
  EXPECT_EQ(Current(), GetParam().zone);
  ClockTime s;
  TZ_GetZone(&s, nullptr, nullptr, nullptr);
  EXPECT_EQ(s.year, 0);
  EXPECT_EQ(s.hour, 0);
}

INSTANTIATE_TEST_SUITE_P(Settings, ReadZoneTest, ::testing::ValuesIn(ReadCases()),
                         [](const ::testing::TestParamInfo<ReadCase>& i) { return std::string(i.param.label); });

TEST_F(TimeZoneTest, SetZoneWritesSectionTimeAndKeepsTheRest) {
  BootWith(TimeSection("dststart=3-27\r\n"));
  ASSERT_TRUE(TimeZoneInit());
  ClockTime start = Date(3, 27, 2), end = Date(10, 30, 3);
  int32_t dst = 3600, tz = -18000;
  ASSERT_EQ(TZ_SetZone(&start, &end, &dst, &tz), 1);
  EXPECT_EQ(Cfg(),
            "[core]\r\nShell=tolvanri.lmd\r\n\r\n[time]\r\ndststart=03-27\r\ndstend=10-30\r\ndstoffset=3600\r\n"
            "tzoffset=-18000\r\n");
  EXPECT_EQ(Current(), (Zone{3, 27, 10, 30, 3600, -18000, 1}));
  ClockTime got;
  TZ_GetZone(nullptr, &got, nullptr, nullptr);
  EXPECT_EQ(got.hour, 3);  // all seven fields become current
  Restart();
  ASSERT_TRUE(TimeZoneInit());
  EXPECT_EQ(Current(), (Zone{3, 27, 10, 30, 3600, -18000, 1}));
}

TEST_F(TimeZoneTest, UnchangedValuesWriteNothing) {
  BootWith(TimeSection("dststart=03-27\r\ndstend=10-30\r\ntzoffset=60\r\n"));
  ASSERT_TRUE(TimeZoneInit());
  ASSERT_EQ(Shell("mdel -i " + Target() + " ::fwldr.cfg"), 0);
  Remount();
  ClockTime start = Date(3, 27, 5), end = Date(10, 30, 23);
  int32_t tz = 60;
  EXPECT_EQ(TZ_SetZone(&start, &end, nullptr, &tz), 1);
  EXPECT_EQ(TZ_SetZone(nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(TZ_SetDSTFlag(1), 1);
  EXPECT_EQ(Cfg(), "(none)");  // no write created the file again
}

TEST_F(TimeZoneTest, AnInvalidDateStopsTheChangeWithEarlierValuesSaved) {
  BootWith("[time]\r\ndstend=09-01\r\n");
  ASSERT_TRUE(TimeZoneInit());
  struct {
    ClockTime end;
  } bad[] = {{Date(13, 1)}, {Date(0, 1)}, {Date(5, 0)}, {Date(5, 32)}};
  for (auto& b : bad) {
    ClockTime start = Date(4, 2);
    int32_t tz = 120;
    EXPECT_EQ(TZ_SetZone(&start, &b.end, nullptr, &tz), 0);
    EXPECT_EQ(Current(), (Zone{4, 2, 9, 1, 0, 0, 1}));
    EXPECT_EQ(Cfg(), "[time]\r\ndstend=09-01\r\ndststart=04-02\r\n");
  }
}

TEST_F(TimeZoneTest, DstFlagIsSavedByName) {
  BootWith(TimeSection("dstflag=DST_OFF\r\n"));
  ASSERT_TRUE(TimeZoneInit());
  EXPECT_EQ(TZ_SetDSTFlag(4), 0);
  EXPECT_EQ(TZ_SetDSTFlag(0), 0);
  EXPECT_EQ(TZ_GetDSTFlag(), 1u);
  EXPECT_NE(Cfg().find("dstflag=DST_OFF\r\n"), std::string::npos);
  const struct {
    uint32_t mode;
    const char* text;
  } modes[] = {{3, "DST_ALWAYSON"}, {2, "DST_ON"}, {1, "DST_OFF"}};
  for (const auto& m : modes) {
    EXPECT_EQ(TZ_SetDSTFlag(m.mode), 1);
    EXPECT_EQ(TZ_GetDSTFlag(), m.mode);
    EXPECT_EQ(Cfg(), TimeSection("dstflag=" + std::string(m.text) + "\r\n"));
  }
}

TEST_F(TimeZoneTest, AFileThatCannotBeWrittenFailsWithTheValuesInUse) {
  BootWith(TimeSection("tzoffset=0\r\n"));
  ASSERT_TRUE(TimeZoneInit());
  SimDiskSetWriteProtect(kDrive, true);
  int32_t tz = 3600;
  EXPECT_EQ(TZ_SetZone(nullptr, nullptr, nullptr, &tz), 0);
  EXPECT_EQ(TZ_SetDSTFlag(3), 0);
  SimDiskSetWriteProtect(kDrive, false);
  EXPECT_EQ(Current(), (Zone{0, 0, 0, 0, 0, 3600, 3}));
  EXPECT_EQ(Cfg(), TimeSection("tzoffset=0\r\n"));
}

// Daylight-saving time by date begins at 00:00 UTC of the start day and ends at 00:00 UTC of the
// end day; the year and the time of day play no part.
TEST_F(TimeZoneTest, DaylightSavingTimeStartsAndEndsAtMidnightUtc) {
  BootWith(TimeSection("dstflag=DST_ON\r\ndststart=03-27\r\ndstend=10-30\r\n"));
  ASSERT_TRUE(TimeZoneInit());
  struct {
    int month, day, hour, minute, second;
    int dst;
  } cases[] = {{3, 26, 23, 59, 59, 0}, {3, 27, 0, 0, 0, 1}, {7, 1, 12, 0, 0, 1},   {10, 29, 23, 59, 59, 1},
               {10, 30, 0, 0, 0, 0},   {12, 31, 0, 0, 0, 0}, {1, 1, 0, 0, 0, 0},   {2, 28, 0, 0, 0, 0}};
  for (const auto& c : cases) {
    SetToday(c.month, c.day, c.hour, c.minute, c.second);
    EXPECT_EQ(TZ_IsDST(), c.dst) << c.month << "-" << c.day << " " << c.hour;
  }
  // The tick carries the date over midnight and the rule follows.
  SetToday(3, 26, 23, 59, 59);
  ClockTickSecond();
  EXPECT_EQ(TZ_IsDST(), 1);
  SetToday(10, 29, 23, 59, 59);
  ClockTickSecond();
  EXPECT_EQ(TZ_IsDST(), 0);
}

TEST_F(TimeZoneTest, SouthernRuleRunsAcrossTheNewYear) {
  BootWith(TimeSection("dstflag=DST_ON\r\ndststart=10-05\r\ndstend=04-05\r\n"));
  ASSERT_TRUE(TimeZoneInit());
  struct {
    int month, day;
    int dst;
  } cases[] = {{10, 4, 0}, {10, 5, 1}, {12, 31, 1}, {1, 1, 1}, {4, 4, 1}, {4, 5, 0}, {7, 1, 0}};
  for (const auto& c : cases) {
    SetToday(c.month, c.day, 23, 59, 59);
    EXPECT_EQ(TZ_IsDST(), c.dst) << c.month << "-" << c.day;
  }
}

TEST_F(TimeZoneTest, ModesOffAndAlwaysIgnoreTheDates) {
  BootWith(TimeSection("dststart=03-27\r\ndstend=10-30\r\n"));
  ASSERT_TRUE(TimeZoneInit());
  for (int month = 1; month <= 12; ++month) {
    SetToday(month, 15);
    ASSERT_EQ(TZ_SetDSTFlag(1), 1);
    EXPECT_EQ(TZ_IsDST(), 0) << month;
    ASSERT_EQ(TZ_SetDSTFlag(3), 1);
    EXPECT_EQ(TZ_IsDST(), 1) << month;
  }
  // By date with no dates set: never.
  TimeZoneReset();
  ASSERT_EQ(TZ_SetDSTFlag(2), 1);
  SetToday(6, 1);
  EXPECT_EQ(TZ_IsDST(), 0);
}

struct LocalCase {
  const char* label;
  ClockTime utc;
  int32_t tz, dst;
  uint32_t mode;
  ClockTime local;
};

void PrintTo(const LocalCase& c, std::ostream* os) { *os << c.label; }

std::vector<LocalCase> LocalCases() {
  return {
      {"east", Time(2009, 5, 20, 12, 0, 0, 4), 3600, 0, 1, Time(2009, 5, 20, 13, 0, 0, 4)},
      {"west_over_new_year", Time(2009, 1, 1, 0, 30, 0, 5), -3600, 0, 1, Time(2008, 12, 31, 23, 30, 0, 5)},
      {"into_leap_day", Time(2008, 2, 28, 23, 0, 0), 7200, 0, 1, Time(2008, 2, 29, 1, 0, 0)},
      {"over_february", Time(2009, 2, 28, 23, 0, 0), 7200, 0, 1, Time(2009, 3, 1, 1, 0, 0)},
      {"century_not_leap", Time(2100, 2, 28, 23, 0, 0), 7200, 0, 1, Time(2100, 3, 1, 1, 0, 0)},
      {"dst_always", Time(2009, 7, 1, 22, 0, 0), 3600, 3600, 3, Time(2009, 7, 2, 0, 0, 0)},
      {"dst_off_ignores_offset", Time(2009, 7, 1, 22, 0, 0), 3600, 3600, 1, Time(2009, 7, 1, 23, 0, 0)},
      {"before_1970_is_1970", Time(1969, 6, 1, 12, 0, 0), 5400, 0, 1, Time(1970, 1, 1, 1, 30, 0)},
      {"before_1970_west", Time(1969, 6, 1, 12, 0, 0), -3600, 0, 1, Time(1969, 12, 31, 23, 0, 0)},
      {"month_13_is_1970", Time(2009, 13, 1, 12, 0, 0), 0, 0, 1, Time(1970, 1, 1, 0, 0, 0)},
      {"day_0_is_last_of_month_before", Time(2009, 3, 0, 12, 0, 0), 0, 0, 1, Time(2009, 2, 28, 12, 0, 0)},
      {"hour_25_is_next_day", Time(2009, 12, 31, 25, 0, 0), 0, 0, 1, Time(2010, 1, 1, 1, 0, 0)},
      {"past_32_bits", Time(2106, 2, 7, 6, 28, 16), 3600, 0, 1, Time(2106, 2, 7, 7, 28, 16)},
      {"year_9999", Time(9999, 12, 31, 23, 0, 0), 3600, 0, 1, Time(10000, 1, 1, 0, 0, 0)},
  };
}

class LocalTimeTest : public TimeZoneTest, public ::testing::WithParamInterface<LocalCase> {};

TEST_P(LocalTimeTest, UtcPlusTheOffsets) {
  const LocalCase& c = GetParam();
  char cfg[256];
  snprintf(cfg, sizeof(cfg), "tzoffset=%d\r\ndstoffset=%d\r\ndstflag=%s\r\n", c.tz, c.dst,
           c.mode == 3 ? "DST_ALWAYSON" : "DST_OFF");
  BootWith(TimeSection(cfg));
  ASSERT_TRUE(TimeZoneInit());
  ClockTime t = c.utc;
  ASSERT_TRUE(UtcToLocal(&t));
  EXPECT_EQ(Show(t), Show(c.local));
}

INSTANTIATE_TEST_SUITE_P(Times, LocalTimeTest, ::testing::ValuesIn(LocalCases()),
                         [](const ::testing::TestParamInfo<LocalCase>& i) { return std::string(i.param.label); });

TEST_F(TimeZoneTest, DaylightSavingByDateFollowsTodayNotTheTimeConverted) {
  BootWith(TimeSection("tzoffset=3600\r\ndstoffset=3600\r\ndstflag=DST_ON\r\ndststart=03-27\r\ndstend=10-30\r\n"));
  ASSERT_TRUE(TimeZoneInit());
  SetToday(7, 1);
  ClockTime winter = Time(2009, 1, 10, 10, 0, 0);
  ASSERT_TRUE(UtcToLocal(&winter));
  EXPECT_EQ(Show(winter), Show(Time(2009, 1, 10, 12, 0, 0)));
  SetToday(12, 1);
  ClockTime summer = Time(2009, 7, 10, 10, 0, 0);
  ASSERT_TRUE(UtcToLocal(&summer));
  EXPECT_EQ(Show(summer), Show(Time(2009, 7, 10, 11, 0, 0)));
  EXPECT_FALSE(UtcToLocal(nullptr));
}

}  // namespace
}  // namespace log_test
