#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include "loader/console/console.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/simtest.h"

namespace {

size_t LogLength() { return strlen(SysMsg_GetBuffer()); }

// What one message added to the log (which only grows, so earlier tests' text stays in front).
std::string Logged(const char* format, ...) {
  size_t before = LogLength();
  va_list args;
  va_start(args, format);
  SysMsgV(format, args);
  va_end(args);
  return std::string(SysMsg_GetBuffer() + before);
}

class SysMsgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SimInit();
    SimSetRtc(SimRtcTime{2024, 5, 6, 7, 8, 9, 1});
  }
};

// Runs a check in a child process, so that filling the log does not leave it full for later tests.
void InChild(std::string (*check)(long), long argument) {
  EXPECT_EXIT(
      {
        std::string error = check(argument);
        if (!error.empty()) fprintf(stderr, "%s\n", error.c_str());
        exit(error.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

TEST_F(SysMsgTest, MessageGetsTheClockTimestampAndALineEnd) {
  ASSERT_FALSE(ClockIsSet());
  EXPECT_EQ(Logged("Using ATA driver for disk access"),
            "2024-05-06 07:08:09 Using ATA driver for disk access\r\n");
  EXPECT_EQ(Logged("Boot device number is %#x\n", 0x80), "2024-05-06 07:08:09 Boot device number is 0x80\n");
}

TEST_F(SysMsgTest, LineEnds) {
  struct Case {
    const char* message;
    const char* stored;
  };
  for (const Case& c : {Case{"msg\r\n", "msg\r\n"}, Case{"msg\n", "msg\n"}, Case{"msg\r", "msg\r"},
                        Case{"msg\r\n  ", "msg\r\n  "},    // blanks after the line end keep it
                        Case{"msg\r\n\t", "msg\r\n\t"},
                        Case{"a\r\nb", "a\r\nb\r\n"},      // a later character needs a new one
                        Case{"two words", "two words\r\n"}}) {
    EXPECT_EQ(Logged("%s", c.message), std::string("2024-05-06 07:08:09 ") + c.stored) << c.message;
  }
}

TEST_F(SysMsgTest, NullOrEmptyFormatAddsNothing) {
  size_t before = LogLength();
  EXPECT_EQ(Logged(nullptr), "");
  EXPECT_EQ(Logged("%s", ""), "2024-05-06 07:08:09 \r\n");  // a message, just an empty one
  size_t after = LogLength();
  EXPECT_EQ(Logged(""), "");
  EXPECT_EQ(LogLength(), after);
  EXPECT_GT(after, before);
}

TEST_F(SysMsgTest, LineIsCutAt511Characters) {
  std::string text(600, 'a');
  std::string stored = Logged("%s", text.c_str());
  EXPECT_EQ(stored, "2024-05-06 07:08:09 " + std::string(491, 'a') + "\r\n");
}

TEST_F(SysMsgTest, SoftwareClockIsUsedOnceSet) {
  InChild(
      [](long) -> std::string {
        SimSetRtc(SimRtcTime{2031, 12, 31, 23, 59, 58, 3});
        ClockInit();
        SimSetRtc(SimRtcTime{2024, 1, 1, 0, 0, 0, 1});
        std::string stored = Logged("after");
        return stored == "2031-12-31 23:59:58 after\r\n" ? "" : "stored: " + stored;
      },
      0);
}

// The log fills up to 65534 characters and then keeps that text unchanged. The argument is the
// position the last message would end at if nothing were cut.
namespace {
std::string FillCheck(long end) {
  size_t start = LogLength();
  SysMsg("x");
  long stamp = static_cast<long>(LogLength() - start) - 3;
  std::string filler(400, 'a');
  while (end - static_cast<long>(LogLength()) > 511) SysMsg("%s", filler.c_str());
  std::string last(end - LogLength() - stamp, 'b');
  SysMsg("%s", last.c_str());

  const char* log = SysMsg_GetBuffer();
  size_t length = LogLength();
  size_t want = end <= 0xFFFC ? end + 2 : (end == 0xFFFD ? 0xFFFD : 0xFFFE);
  if (length != want) return "length " + std::to_string(length) + ", want " + std::to_string(want);
  std::string tail(log + length - 2, 2);
  // Beyond the end the fillers may already have filled it; otherwise the last message ends it.
  if (end <= 0xFFFC ? tail != "\r\n" : (end <= 0xFFFF && tail != "bb")) return "tail " + tail;
  if (log[0xFFFF] != 0) return "last byte written";

  SysMsg("more");
  if (LogLength() != 0xFFFE) return "not full after one more message";
  std::string full(log, 0xFFFE);
  SysMsg("more");
  if (std::string(SysMsg_GetBuffer()) != full) return "a message was added to the full log";
  return "";
}
}  // namespace

TEST_F(SysMsgTest, FullLogStaysTerminated) {
  for (long end : {0xFFFCL, 0xFFFDL, 0xFFFEL, 0xFFFFL, 0x10100L}) {
    SCOPED_TRACE(end);
    InChild(FillCheck, end);
  }
}
