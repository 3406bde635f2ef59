// The configuration-file edit menu: the clock as seconds since 1970 (checked against the C library's
// timegm), the administration log read back by mtools, and the menu's texts and its start requests.
// The C library's time is 64 bits wide here, so that it reaches past 2038.
#define _FILE_OFFSET_BITS 64
#define _TIME_BITS 64
#include <gtest/gtest.h>
#include <time.h>

#include <string>

#include "loader/base/errors.h"
#include "loader/boot/exec.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/simtest.h"
#include "tests/unit/machine.h"
#include "tests/unit/menu/certdb_fixture.h"

namespace {

struct Time {
  uint16_t year, month, day, hour, minute, second;
};

// Sets the loader's software clock, the one GetUTCTime hands out.
void SetClock(const Time& t) {
  ClockTime* clock = GetUTCTime();
  *clock = ClockTime{};
  clock->year = t.year;
  clock->month = t.month;
  clock->day = t.day;
  clock->hour = t.hour;
  clock->minute = t.minute;
  clock->second = t.second;
}

int64_t HostSeconds(const Time& t) {
  tm x{};
  x.tm_year = t.year - 1900;
  x.tm_mon = t.month - 1;
  x.tm_mday = t.day;
  x.tm_hour = t.hour;
  x.tm_min = t.minute;
  x.tm_sec = t.second;
  return timegm(&x);
}

// Leaves the clock as the test found it.
class ClockSaver {
 public:
  ClockSaver() : saved_(*GetUTCTime()) {}
  ~ClockSaver() { *GetUTCTime() = saved_; }

 private:
  ClockTime saved_;
};

TEST(UnixSeconds, Table) {
  ClockSaver keep;
  struct Case {
    const char* what;
    Time time;
    uint32_t seconds;
  };
  const Case cases[] = {
      {"the log's example", {2009, 5, 20, 12, 0, 0}, 1242820800u},
      {"the epoch", {1970, 1, 1, 0, 0, 0}, 0u},
      {"one second after it", {1970, 1, 1, 0, 0, 1}, 1u},
      {"end of the first day", {1970, 1, 1, 23, 59, 59}, 86399u},
      {"first leap day", {1972, 2, 29, 0, 0, 0}, 68169600u},
      {"the day after it", {1972, 3, 1, 0, 0, 0}, 68256000u},
      {"1972 ends a day later", {1972, 12, 31, 23, 59, 59}, 94694399u},
      {"2000 is a leap year (divisible by 400)", {2000, 2, 29, 12, 34, 56}, 951827696u},
      {"2000-03-01", {2000, 3, 1, 0, 0, 0}, 951868800u},
      {"2004-02-29", {2004, 2, 29, 0, 0, 0}, 1078012800u},
      {"2004-03-01", {2004, 3, 1, 0, 0, 0}, 1078099200u},
      {"2100 is not (divisible by 100)", {2100, 2, 28, 23, 59, 59}, 4107542399u},
      {"so March 1 follows February 28", {2100, 3, 1, 0, 0, 0}, 4107542400u},
      {"past 31 bits", {2038, 1, 19, 3, 14, 8}, 2147483648u},
      {"the last second of 32 bits", {2106, 2, 7, 6, 28, 15}, 4294967295u},
      {"month 0", {2009, 0, 20, 12, 0, 0}, 0u},
      {"month 13", {2009, 13, 20, 12, 0, 0}, 0u},
      {"a year before 1970", {1969, 12, 31, 23, 59, 59}, 0u},
      {"a clock never read: all zero", {0, 0, 0, 0, 0, 0}, 0u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetClock(c.time);
    EXPECT_EQ(UnixSeconds(), c.seconds);
    if (c.seconds != 0 || (c.time.year == 1970 && c.time.month == 1)) {
      EXPECT_EQ(int64_t(c.seconds), HostSeconds(c.time));  // the table agrees with the C library
    }
  }
}

TEST(UnixSeconds, AgreesWithTimegmOverTheWholeRange) {
  ClockSaver keep;
  // Every 13th day and a changing time of day, 1970 to the end of 32 bits.
  for (int64_t day = 0; day * 86400 <= 4294967295LL - 86400; day += 13) {
    const int64_t at = day * 86400 + (day * 3677) % 86400;
    const time_t host = static_cast<time_t>(at);
    tm x;
    ASSERT_NE(gmtime_r(&host, &x), nullptr);
    const Time t{uint16_t(x.tm_year + 1900), uint16_t(x.tm_mon + 1), uint16_t(x.tm_mday),
                 uint16_t(x.tm_hour),        uint16_t(x.tm_min),     uint16_t(x.tm_sec)};
    SetClock(t);
    ASSERT_EQ(UnixSeconds(), uint32_t(at)) << t.year << "-" << t.month << "-" << t.day << " " << t.hour << ":"
                                           << t.minute << ":" << t.second;
  }
}

TEST(UnixSeconds, AnUnreadableRealTimeClockGivesZero) {
  ClockSaver keep;
  StartPlatform();
  SetClock({2009, 5, 20, 12, 0, 0});
  // The update-in-progress bit never clears: the clock starts with nothing read.
  SimSetRtcUpdateInProgress(true);
  ClockInit();
  SimSetRtcUpdateInProgress(false);
  EXPECT_EQ(UnixSeconds(), 0u);
}

}  // namespace

namespace certdb_test {
namespace {

const std::string kEditMenu =
    "\r\n" MENU_RULE " Brevon Edit configuration files\r\n" MENU_RULE
    " 1. Firewall configuration file (brevon.cfg)\r\n 2. IDS signatures (idssigs.dat)\r\n"
    " 3. URL whitelist (urlwhite.dat)\r\n 4. URL blacklist (urlblack.dat)\r\n 0. Return to main menu\r\n"
    "\r\nSelect menu item: ";
const Time kExample = {2009, 5, 20, 12, 0, 0};

class EditMenuTest : public CertDbTest {
 protected:
  void SetUp() override {
    CertDbTest::SetUp();
    SetClock(kExample);
    PendingCommand()[0] = 0;
    ArgumentText()[0] = 0;
  }
  void TearDown() override {
    // A failed start stays recorded with the loader: nothing of it may reach the next test.
    PendingCommand()[0] = 0;
    ArgumentText()[0] = 0;
    CertDbTest::TearDown();
  }
  std::string Log() {
    std::string content;
    EXPECT_TRUE(ReadFile("LOCALADM.LOG", &content)) << "no localadm.log";
    return content;
  }
  void ExpectClean() {
    std::string report;
    EXPECT_EQ(Fsck(&report), 0) << report;
  }

 private:
  ClockSaver keep_;
};

TEST_F(EditMenuTest, LogCreatedWhenMissing) {
  ASSERT_FALSE(Exists("LOCALADM.LOG"));
  EXPECT_TRUE(LogEdit("brevon.cfg"));
  EXPECT_EQ(Log(), "1242820800 brevon.cfg\r\n");
  ExpectClean();
}

TEST_F(EditMenuTest, LogAppendsAndNeverTruncates) {
  // Older entries, the last without a line end, and more than a cluster of them.
  std::string old;
  for (int i = 0; i < 600; ++i) old += std::to_string(1200000000 + i) + " urlwhite.dat\r\n";
  old += "1242000000 idssigs.dat";
  PutFile("LOCALADM.LOG", old);
  EXPECT_TRUE(LogEdit("brevon.cfg"));
  SetClock({2009, 5, 20, 12, 0, 9});
  EXPECT_TRUE(LogEdit("urlblack.dat"));
  EXPECT_EQ(Log(), old + "1242820800 brevon.cfg\r\n1242820809 urlblack.dat\r\n");
  ExpectClean();
}

TEST_F(EditMenuTest, LogLineStaysWithin32Bytes) {
  struct Case {
    const char* what;
    Time time;
    std::string name;
    std::string line;
  };
  const std::string longest(29 - 11, 'n');  // fills the line with ten digits and a blank
  const Case cases[] = {
      {"the longest name of the menu", kExample, "urlwhite.dat", "1242820800 urlwhite.dat\r\n"},
      {"a name that just fits", kExample, longest, "1242820800 " + longest + "\r\n"},
      {"one more character is cut", kExample, longest + "x", "1242820800 " + longest + "\r\n"},
      {"a long name is cut", kExample, std::string(60, 'q'), "1242820800 " + std::string(18, 'q') + "\r\n"},
      {"no clock: the line starts with 0", {0, 0, 0, 0, 0, 0}, std::string(40, 'z'),
       "0 " + std::string(27, 'z') + "\r\n"},
  };
  std::string want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_LE(c.line.size(), 31u);
    SetClock(c.time);
    EXPECT_TRUE(LogEdit(c.name.c_str()));
    want += c.line;
    EXPECT_EQ(Log(), want);
  }
}

TEST_F(EditMenuTest, LogFailures) {
  // localadm.log is a directory: nothing can be appended.
  ASSERT_EQ(Shell("mmd -i " + Target() + " ::LOCALADM.LOG"), 0);
  Remount();
  EXPECT_FALSE(LogEdit("brevon.cfg"));
  // A write that stops half way is a failure too.
  ASSERT_EQ(Shell("mrd -i " + Target() + " ::LOCALADM.LOG"), 0);
  Remount();
  FailWriteAfter(1);
  EXPECT_FALSE(LogEdit("brevon.cfg"));
  ExpectClean();
}

TEST_F(EditMenuTest, TextsInvalidKeyAndReturn) {
  std::string out = RunMenu("9x\r5 0", EditMenu);
  EXPECT_EQ(out, kEditMenu + MENU_INVALID + kEditMenu + MENU_INVALID + kEditMenu + MENU_INVALID + kEditMenu +
                     MENU_INVALID + kEditMenu + MENU_INVALID + kEditMenu + "0\r\n\r\n");
  EXPECT_FALSE(Exists("LOCALADM.LOG"));  // nothing was opened
  EXPECT_EQ(PendingCommand()[0], 0);
}

TEST_F(EditMenuTest, EachItemLogsAndAsksForTheEditor) {
  struct Case {
    char key;
    const char* file;
  };
  const Case cases[] = {{'1', "brevon.cfg"}, {'2', "idssigs.dat"}, {'3', "urlwhite.dat"}, {'4', "urlblack.dat"}};
  std::string log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const uint32_t before = UnixSeconds();
    // editor.lmd is missing: the loader refuses, the menu prints a line end and returns.
    std::string out = RunMenu(std::string(1, c.key), EditMenu);
    EXPECT_EQ(out, kEditMenu + c.key + "\r\n\r\n");
    EXPECT_EQ(GetLastError(), uint32_t(ERR_FILE_NOT_FOUND));
    EXPECT_STREQ(PendingCommand(), "editor.lmd");
    EXPECT_EQ(std::string(ArgumentText()), std::string("-ff ") + c.file);
    // The line was written all the same, with the time of the choice.
    const std::string all = Log();
    ASSERT_EQ(all.compare(0, log.size(), log), 0) << all;
    const std::string line = all.substr(log.size());
    const size_t blank = line.find(' ');
    ASSERT_NE(blank, std::string::npos) << line;
    const uint32_t seconds = uint32_t(std::stoul(line.substr(0, blank)));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, UnixSeconds());
    EXPECT_EQ(line.substr(blank), std::string(" ") + c.file + "\r\n");
    log = all;
  }
  ExpectClean();
}

TEST_F(EditMenuTest, AnEditorThatIsNoModule) {
  PutFile("EDITOR.LMD", "not a module\r\n");
  std::string out = RunMenu("1", EditMenu);
  EXPECT_EQ(out, kEditMenu + "1\r\n\r\n");
  EXPECT_EQ(GetLastError(), uint32_t(ERR_BAD_FORMAT));
  EXPECT_STREQ(PendingCommand(), "editor.lmd");
  EXPECT_EQ(Log().substr(10), " brevon.cfg\r\n");
}

TEST_F(EditMenuTest, AnUnwritableLogDoesNotStopTheEditor) {
  ASSERT_EQ(Shell("mmd -i " + Target() + " ::LOCALADM.LOG"), 0);
  Remount();
  std::string out = RunMenu("2", EditMenu);
  EXPECT_EQ(out, kEditMenu + "2\r\n\r\n");
  EXPECT_STREQ(PendingCommand(), "editor.lmd");
  EXPECT_STREQ(ArgumentText(), "-ff idssigs.dat");
}

}  // namespace
}  // namespace certdb_test
