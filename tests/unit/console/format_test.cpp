#include <climits>
#include <cstdio>
#include <cstring>
#include "tests/unit/console/screen_fixture.h"

namespace {

std::string Ours(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  int n = FormatBufferV(buffer, sizeof(buffer), format, args);
  va_end(args);
  EXPECT_EQ(n, static_cast<int>(strlen(buffer))) << format;
  return buffer;
}

std::string Libc(const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  return buffer;
}

}  // namespace

// The C library's snprintf is the oracle for every integer conversion, flag, width and precision.
TEST(Format, IntegerConversionsAgreeWithTheCLibrary) {
  const char* formats[] = {"%d",    "%i",    "%5d",   "%-5d|",  "%05d",   "%+d",    "% d",   "%+ d",
                           "%.3d",  "%8.3d", "%-8.3d|", "%08.3d", "%.0d", "%+05d",  "% 05d", "%-+6d|",
                           "%-05d|", "%u",   "%10u",  "%o",     "%#o",    "%#.0o",  "%#5o",  "%x",
                           "%X",    "%#x",   "%#X",   "%#08x",  "%#-8x|", "%.5x",   "%#.5x", "%#.0x",
                           "%hd",   "%hu",   "%hx",   "%ho",    "%ld",    "%lu",    "%lx",   "%li",
                           "%200d", "<%d>%x"};
  const int values[] = {0, 1, -1, 42, -42, 255, 4096, 70000, INT_MAX, INT_MIN, static_cast<int>(0xDEADBEEF)};
  for (const char* f : formats) {
    for (int v : values) EXPECT_EQ(Ours(f, v, v), Libc(f, v, v)) << f << " " << v;
  }
}

TEST(Format, StringsCharactersAndStarsAgreeWithTheCLibrary) {
  const char* string_formats[] = {"%s", "%10s", "%-10s|", "%.2s", "%10.2s", "%-10.2s|", "%.0s", "%.10s"};
  for (const char* f : string_formats) {
    for (const char* s : {"", "abc", "hello world"}) EXPECT_EQ(Ours(f, s), Libc(f, s)) << f << " " << s;
  }
  for (const char* f : {"%c", "%3c", "%-3c|"}) {
    for (int c : {0x41, 0x7A, 0xE9}) EXPECT_EQ(Ours(f, c), Libc(f, c)) << f << " " << c;
  }
  struct Star {
    const char* format;
    int a, b;
  };
  for (const Star& s : {Star{"%*d", 5, 42}, Star{"%*d", -5, 42}, Star{"%*d", 0, 42}, Star{"%.*d", 3, 7},
                        Star{"%.*d", -1, 7}, Star{"%.*d", 0, 0}, Star{"%-*d|", 4, 3}}) {
    EXPECT_EQ(Ours(s.format, s.a, s.b), Libc(s.format, s.a, s.b)) << s.format << " " << s.a;
  }
  EXPECT_EQ(Ours("%*.*x|%-*.*s|", 8, 4, 0xab, 10, 2, "hello"), Libc("%*.*x|%-*.*s|", 8, 4, 0xab, 10, 2, "hello"));
  EXPECT_EQ(Ours("a%%b %d%% x=%d y=%s z=%c", 5, -3, "str", 'q'), Libc("a%%b %d%% x=%d y=%s z=%c", 5, -3, "str", 'q'));
}

TEST(Format, OwnConventions) {
  struct Case {
    std::string got, want;
  };
  const char* null_text = nullptr;
  for (const Case& c : {
           Case{Ours("%s", null_text), "(null)"},
           Case{Ours("%8s|", null_text), "  (null)|"},
           Case{Ours("%.3s", null_text), "(nu"},
           Case{Ours("%p", reinterpret_cast<void*>(0x1234abcd)), "1234abcd"},
           Case{Ours("0x%p", static_cast<void*>(nullptr)), "0x00000000"},
           Case{Ours("%p", reinterpret_cast<void*>(0xab)), "000000ab"},
           Case{Ours("%6p|", reinterpret_cast<void*>(0xab)), "    ab|"},
           Case{Ours("%y"), "%y"},  // not a conversion: shown as written
           Case{Ours("%-5y!"), "%-5y!"},
           Case{Ours("abc%"), "abc%"},
           Case{Ours("%-"), "%-"},
           Case{Ours("%k%d", 5), "%k5"},
           Case{Ours("%lu", 4000000000u), "4000000000"},
           Case{Ours("%X", 0xabcdef), "ABCDEF"},
       }) {
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Format, BufferIsBoundedAndCountsTheWholeText) {
  struct Case {
    int size;
    const char* want;
  };
  for (const Case& c : {Case{64, "hello world"}, Case{12, "hello world"}, Case{11, "hello worl"}, Case{5, "hell"},
                        Case{1, ""}}) {
    char buffer[80];
    memset(buffer, 'Z', sizeof(buffer));
    EXPECT_EQ(FormatBuffer(buffer, c.size, "%s %s", "hello", "world"), 11) << c.size;
    EXPECT_STREQ(buffer, c.want) << c.size;
    for (int i = static_cast<int>(strlen(c.want)) + 1; i < 80; ++i) ASSERT_EQ(buffer[i], 'Z') << c.size << " " << i;
  }
  char untouched[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(FormatBuffer(untouched, 0, "%d", 12345), 5);
  EXPECT_EQ(FormatBuffer(untouched, -3, "%d", 12345), 5);
  EXPECT_EQ(memcmp(untouched, "abcd", 4), 0);
  EXPECT_EQ(FormatBuffer(nullptr, 10, "%d", 12345), 5);
}

TEST(Format, AppendBufferContract) {
  struct Case {
    int size;
    const char* initial;
    int position;
    const char* text;
    int result, position_after;
    const char* want;
  };
  for (const Case& c : {
           Case{8, "", 0, "abc", 1, 3, "abc"},
           Case{8, "abc", 3, "defg", 0, 7, "abcdefg"},  // filling up to the last byte counts as cut
           Case{8, "abc", 3, "de", 1, 5, "abcde"},
           Case{8, "abc", 3, "defghij", 0, 7, "abcdefg"},
           Case{8, "abcdefg", 7, "x", 0, 7, "abcdefg"},
           Case{8, "zzz", -5, "ab", 1, 2, "ab"},          // negative positions count as 0
           Case{8, "zzz", 0x40000000, "ab", 1, 2, "ab"},  // so do absurd ones
           Case{8, "abc", 100, "ab", 0, 7, "abc"},        // beyond the end: only terminated
           Case{8, "abc", 3, "", 1, 3, "abc"},
           Case{1, "", 0, "a", 0, 0, ""},
       }) {
    char buffer[16];
    memset(buffer, 0, sizeof(buffer));
    strcpy(buffer, c.initial);
    int position = c.position;
    EXPECT_EQ(AppendBuffer(buffer, c.size, &position, "%s", c.text), c.result) << c.initial << "+" << c.text;
    EXPECT_EQ(position, c.position_after) << c.initial << "+" << c.text;
    EXPECT_STREQ(buffer, c.want);
    EXPECT_EQ(buffer[c.size - 1], 0);
  }
}

TEST(Format, AppendBufferRefusals) {
  char buffer[8] = "abc";
  int position = 2;
  EXPECT_EQ(AppendBuffer(nullptr, 8, &position, "x"), 0);
  EXPECT_EQ(AppendBuffer(buffer, 0, &position, "x"), 0);
  EXPECT_EQ(AppendBuffer(buffer, -1, &position, "x"), 0);
  EXPECT_EQ(position, 2);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(AppendBuffer(buffer, 8, nullptr, "x"), 0);
  EXPECT_STREQ(buffer, "");
}

TEST(Format, AppendBufferRuns) {
  char buffer[8];
  int position = 0;
  buffer[0] = 0;
  EXPECT_EQ(AppendBuffer(buffer, sizeof(buffer), &position, "%s", "abc"), 1);
  EXPECT_EQ(position, 3);
  EXPECT_EQ(AppendBuffer(buffer, sizeof(buffer), &position, "%s", "defg"), 0);
  EXPECT_EQ(position, 7);
  EXPECT_STREQ(buffer, "abcdefg");
  EXPECT_EQ(AppendBuffer(buffer, sizeof(buffer), &position, "%d", 1), 0);
  EXPECT_STREQ(buffer, "abcdefg");
}

TEST_F(ScreenTest, ConsolePrintWritesToTheScreen) {
  ConsoleMoveXY(2, 3);
  EXPECT_EQ(ConsolePrint("n=%d%s|%-3c|", 42, "!", 'x'), 10);
  EXPECT_EQ(VideoText(3, 2, 10), "n=42!|x  |");
  EXPECT_EQ(ConsoleGetCursorX(), 12);
  ConsolePrint("\r\n%05u", 7u);
  EXPECT_EQ(VideoText(4, 0, 5), "00007");
}
