// The copy with a progress bar on the simulated PC: the copy checked with mtools and fsck.fat, the
// bar as COM1 and video memory show it.
#include <algorithm>
#include <string>
#include <vector>
#include "loader/base/settings.h"
#include "loader/boot/settings.h"
#include "loader/console/input.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/sim_io.h"
#include "tests/unit/console/screen_fixture.h"
#include "tests/unit/storage/storage_fixture.h"

namespace {
using namespace storage_test;
const std::string E = "\x1b";
const std::string kFilled = E + "[7m " + E + "[0m";
constexpr uint16_t kInverseBlank = 0x7120;

class ProgressBar : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    PlatformInit();
    TimerInstall();
    SettingsLoadDefaults();
    LoaderConfig().serial_console = 1;
    SerialConsoleClose();
    SerialEnumeratePorts();
    HwEnableInterrupts();
    ASSERT_EQ(VT100_Init(0, 115200, 0, 3, 0, 0), 1);
    ConsoleInvMode(0);
    // A switch away and back resets echo and reserved rows that an earlier test may have left.
    ConsoleSetResolution(1);
    ConsoleSetResolution(0);
    ConsoleDisableCursor();
    ConsoleClear();
    image_ = MakeImage(DiskShape{}, Dir() + "/bar.img");
  }
  void TearDown() override {
    SerialConsoleClose();
    HwDisableInterrupts();
    StorageTest::TearDown();
  }
  // Copies with the bar drawn from (column 5, row 3); returns the result and what COM1 got.
  int Copy(const char* target, const char* source, std::string* sent) {
    ConsoleMoveXY(5, 3);
    SimUartTakeTransmitted(0);
    SimClearPortWrites();
    int result = CopyWithProgressBar(0, target, 0, source);
    *sent = SimUartTakeTransmitted(0);
    return result;
  }
  // The bytes of a bar drawn with this many write steps.
  static std::string BarBytes(int steps) {
    std::string s = std::string(15, '\xB0') + "\r" + E + "[5C";
    for (int i = 0; i < steps; ++i) s += kFilled;
    s += "\r" + E + "[5C";
    for (int i = 0; i < 15; ++i) s += kFilled;
    return s;
  }
  void ExpectFullBar() {
    for (int c = 0; c < 5; ++c) EXPECT_EQ(VideoCell(c, 3), kDefaultBlank) << c;
    for (int c = 5; c < 20; ++c) EXPECT_EQ(VideoCell(c, 3), kInverseBlank) << c;
    EXPECT_EQ(VideoCell(20, 3), kDefaultBlank);
    EXPECT_EQ(ConsoleCursorColumn(), 20);
    EXPECT_EQ(ConsoleCursorRow(), 3);
    EXPECT_FALSE(ConsoleInverse());
  }
  std::string image_;
};

TEST_F(ProgressBar, CopiesByteForByteAndFillsTheBarPerFifteenthWritten) {
  for (uint32_t size : {45000u, 40000u, 15u, 1u, 0u}) {
    std::string name = "S" + std::to_string(size) + ".BIN";
    std::vector<uint8_t> data = Pattern(size, size);
    ASSERT_TRUE(McopyIn(image_, 0, name, data));
  }
  Boot(0x00, image_);
  const struct {
    const char* source;
    uint32_t size;
    int steps;
  } cases[] = {
      {"S45000.BIN", 45000, 15},
      {"S40000.BIN", 40000, 14},  // a step is a fifteenth rounded up: the last one is never reached
      {"S15.BIN", 15, 15},
      {"S1.BIN", 1, 1},
      {"S0.BIN", 0, 0},
  };
  for (const auto& c : cases) {
    std::string target = std::string("D") + c.source;
    std::string sent;
    ASSERT_EQ(Copy(target.c_str(), c.source, &sent), 1) << c.source;
    EXPECT_EQ(sent, BarBytes(c.steps)) << c.source;
    ExpectFullBar();
    std::vector<uint8_t> copied;
    ASSERT_TRUE(McopyOut(image_, 0, target, &copied)) << target;
    EXPECT_EQ(copied, Pattern(c.size, c.size)) << target;
  }
  std::string report;
  EXPECT_EQ(Fsck(image_, 0, &report), 0) << report;
}

TEST_F(ProgressBar, FailedCopiesEndWithAFullBarAndTheCopysError) {
  // Most of the 1.44 MB volume taken, so that a second copy of the big file cannot fit.
  ASSERT_TRUE(McopyIn(image_, 0, "BIG.BIN", Pattern(900000, 7)));
  Boot(0x00, image_);
  const struct {
    const char* target;
    const char* source;
    uint32_t error;
    bool some_written;  // the copy wrote part of the file before it failed
  } cases[] = {
      {"NONE.BIN", "MISSING.BIN", ERR_FILE_NOT_FOUND, false},
      {"FULL.BIN", "BIG.BIN", ERR_OUT_OF_DISKSPACE, true},
  };
  for (const auto& c : cases) {
    std::string sent;
    SetLastError(0);
    EXPECT_EQ(Copy(c.target, c.source, &sent), 0) << c.source;
    EXPECT_EQ(GetLastError(), c.error) << c.source;
    ExpectFullBar();
    int steps = 0;
    for (size_t at = sent.find(kFilled); at != std::string::npos; at = sent.find(kFilled, at + 1)) ++steps;
    steps -= 15;
    EXPECT_EQ(sent, BarBytes(steps)) << c.source;
    if (c.some_written) {
      EXPECT_GT(steps, 0);
      EXPECT_LT(steps, 15);
    } else {
      EXPECT_EQ(steps, 0);
    }
  }
  std::vector<std::string> names = Mdir(image_, 0);
  EXPECT_EQ(names, std::vector<std::string>{"BIG.BIN"});  // no partial destination
  std::string report;
  EXPECT_EQ(Fsck(image_, 0, &report), 0) << report;
}

TEST_F(ProgressBar, TheCursorIsHiddenDuringTheCopyAndKeepsItsState) {
  ASSERT_TRUE(McopyIn(image_, 0, "A.BIN", Pattern(3000, 1)));
  Boot(0x00, image_);
  for (bool shown : {true, false}) {
    if (shown) ConsoleEnableCursor(); else ConsoleDisableCursor();
    std::string sent;
    std::string target = shown ? "B.BIN" : "C.BIN";
    ASSERT_EQ(Copy(target.c_str(), "A.BIN", &sent), 1);
    EXPECT_EQ(ConsoleGetCursorStatus() != 0, shown);
    std::vector<uint8_t> shape;  // the cursor shape registers written (0x0A, 0x0B) and their values
    const std::vector<SimPortWrite>& writes = SimPortWrites();
    for (size_t i = 0; i + 1 < writes.size(); ++i) {
      if (writes[i].port == 0x3D4 && (writes[i].value == 0x0A || writes[i].value == 0x0B) && writes[i + 1].port == 0x3D5) {
        shape.push_back(static_cast<uint8_t>(writes[i].value));
        shape.push_back(static_cast<uint8_t>(writes[i + 1].value));
      }
    }
    if (shown) {
      EXPECT_EQ(shape, (std::vector<uint8_t>{0x0A, 0xFF, 0x0B, 0xFF, 0x0A, 0x00, 0x0B, 0x0F}));
      EXPECT_EQ(sent.substr(0, 6), E + "[?25l");
      EXPECT_EQ(sent.substr(sent.size() - 6), E + "[?25h");
    } else {
      EXPECT_TRUE(shape.empty());
      EXPECT_EQ(sent, BarBytes(15));
    }
    ExpectFullBar();
  }
}

}  // namespace
