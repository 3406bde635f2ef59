#include <gtest/gtest.h>
#include <string>
#include "loader/base/errors.h"

TEST(LastError, StoresDefinedCodesAndFoldsTheRest) {
  struct { uint32_t in, stored; } cases[] = {
      {0, 0}, {1, 1}, {37, 37}, {61, 61}, {62, 0xFFFFFFFFu}, {1000, 0xFFFFFFFFu}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (auto c : cases) {
    EXPECT_EQ(SetLastError(c.in), c.stored) << c.in;
    EXPECT_EQ(GetLastError(), c.stored) << c.in;
  }
}

TEST(ErrorText, ExactTextsIncludingTheOddOnes) {
  struct { uint32_t code; const char* text; } cases[] = {
      {0, "Operation completed successfully"},
      {17, "ECC corrected data error (soft error - retried OK ) (hard disk)"},
      {35, "Out Of memory"},
      {37, "Invalid paramenter"},
      {49, "File doesn't exist"},
      {61, "User already exists"},
      {62, "A unknown error has occurred"},
      {0xFFFFFFFFu, "A unknown error has occurred"},
  };
  char buf[256];
  for (auto c : cases) EXPECT_STREQ(ErrorCodeToStr(buf, sizeof(buf), c.code), c.text) << c.code;
}

TEST(ErrorText, TruncatesToTheBufferAndTerminates) {
  char buf[8];
  memset(buf, 'x', sizeof(buf));
  ErrorCodeToStr(buf, 6, 37);
  EXPECT_STREQ(buf, "Inval");
  EXPECT_EQ(buf[6], 'x');
  buf[0] = 'q';
  ErrorCodeToStr(buf, 0, 37);  // size 0 writes nothing
  EXPECT_EQ(buf[0], 'q');
}

TEST(BiosDiskStatus, MapsEveryStatusByte) {
  for (uint32_t s = 0; s < 256; ++s) {
    uint32_t want;
    if (s <= 0x11) want = s;
    else if (s == 0x20) want = 18;
    else if (s == 0x40) want = 19;
    else if (s == 0x80) want = 20;
    else if (s == 0xAA) want = 21;
    else if (s == 0xBB) want = 22;
    else if (s == 0xCC) want = 23;
    else if (s == 0xE0) want = 24;
    else if (s == 0xFF) want = 25;
    else want = 0xFFFFFFFFu;
    SetLastError(0);
    MapBiosDiskStatus(static_cast<uint8_t>(s));
    EXPECT_EQ(GetLastError(), want) << std::hex << s;
  }
}
