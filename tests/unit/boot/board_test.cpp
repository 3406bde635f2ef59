// The status LED per model and the start-up probe of the hardware-monitor chip.
#include <gtest/gtest.h>
#include <string>
#include "loader/boot/boot.h"
#include "loader/console/console.h"
#include "loader/platform/sim/board.h"
#include "loader/platform/sim/simtest.h"
#include "tests/unit/machine.h"

namespace {
constexpr uint16_t kGpioBase = 0x0A00;

class Board : public ::testing::Test {
 protected:
  void SetUp() override {
    StartPlatform();
    HwMonitorReset();
    ConsoleClear();
  }
  void Model(uint32_t id) { LoaderConfig().model_id = id; }
};

TEST_F(Board, LedLatchesOfModels12And13) {
  const struct {
    uint32_t model;
    uint16_t port;
    uint8_t after[3];  // the latch after status 0, 1, 2 (starting from 0x5A)
  } cases[] = {
      {12, 0x408F, {0x08, 0x00, 0x5A}},
      {13, 0x048E, {0x20, 0x00, 0x5A}},
  };
  for (const auto& c : cases) {
    Model(c.model);
    for (uint32_t status = 0; status < 3; ++status) {
      SimBoardSetLatch(c.port, 0x5A);
      QL_LED_SetStatus(status);
      EXPECT_EQ(SimBoardLatch(c.port), c.after[status]) << "model " << c.model << " status " << status;
    }
  }
}

TEST_F(Board, OtherModelsAndStatusesTouchNoPort) {
  const struct { uint32_t model, status; } cases[] = {{1, 0}, {3, 1}, {11, 2}, {12, 3}, {13, 7}, {25, 0}};
  for (const auto& c : cases) {
    Model(c.model);
    SimClearPortWrites();
    QL_LED_SetStatus(c.status);  // model 25 without a probe: no GPIO base
    EXPECT_TRUE(SimPortWrites().empty()) << "model " << c.model << " status " << c.status;
  }
}

// Models 25-27: where the chip answers decides the two id lines and whether the LED works.
TEST_F(Board, ProbeOfTheChip) {
  const struct {
    uint32_t model;
    uint16_t chip_port;  // 0: no chip
    uint16_t chip_id;
    const char* lines;
    bool led;
  } cases[] = {
      {25, 0x2E, 0x8718, "ITE8717 = 0x8718 (Expects: 0x8718)", true},
      {26, 0x4E, 0x8718, "ITE8717 = 0xffff (Expects: 0x8718)\nITE8717 = 0x8718 (Expects: 0x8718)", true},
      {27, 0, 0, "ITE8717 = 0xffff (Expects: 0x8718)\nITE8717 = 0xffff (Expects: 0x8718)", false},
      // The part number itself is not the id the probe accepts.
      {25, 0x2E, 0x8717, "ITE8717 = 0x8717 (Expects: 0x8718)\nITE8717 = 0xffff (Expects: 0x8718)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.model) + " " + c.lines);
    StartPlatform();
    HwMonitorReset();
    ConsoleClear();
    Model(c.model);
    if (c.chip_port) SimSuperIoSetup(c.chip_port, c.chip_id, kGpioBase);
    SimGpioSetRegister(2, 0xF3);
    HwMonitorProbe();
    EXPECT_EQ(SimScreenText().substr(0, strlen(c.lines)), c.lines) << SimScreenText();
    EXPECT_FALSE(SimSuperIoInConfigMode()) << "configuration mode is left";
    EXPECT_EQ(HwMonitorGpioBase(), c.led ? kGpioBase : 0);
    if (!c.led) continue;
    for (uint8_t reg : {0x27, 0xC2, 0xBA, 0xCA}) EXPECT_EQ(SimSuperIoRegister(7, reg) & 3, 3) << std::hex << +reg;
    EXPECT_EQ(SimGpioRegister(2), 0xF0) << "the probe ends with status 0";
    const uint8_t want[3] = {0xF0, 0xF2, 0xF1};
    for (uint32_t status = 0; status < 3; ++status) {
      QL_LED_SetStatus(status);
      EXPECT_EQ(SimGpioRegister(2), want[status]) << "status " << status << ": only bits 1-0 change";
    }
  }
}

TEST_F(Board, ProbeOfModels12And13) {
  const struct {
    uint32_t model;
    uint8_t port_4087_before, port_4087_after;
    uint16_t led_port;
    uint8_t led;
  } cases[] = {
      {12, 0x0C, 0x04, 0x408F, 0x08},  // another bit set: bit 3 is cleared
      {12, 0x08, 0x08, 0x408F, 0x08},  // only bit 3: left as it is
      {13, 0x0C, 0x0C, 0x048E, 0x20},
  };
  for (const auto& c : cases) {
    Model(c.model);
    SimBoardSetLatch(0x4087, c.port_4087_before);
    SimBoardSetLatch(c.led_port, 0x5A);
    HwMonitorProbe();
    EXPECT_EQ(SimBoardLatch(0x4087), c.port_4087_after) << c.model;
    EXPECT_EQ(SimBoardLatch(c.led_port), c.led) << c.model;
  }
}
}  // namespace
