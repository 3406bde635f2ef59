// The modelled 8254: reload values, counter reads, the speaker port, and time (simulated and real).
#include <time.h>
#include "tests/unit/sim/sim_fixture.h"

namespace {
using Timer = SimTest;

TEST_F(Timer, ReloadValuesFollowTheAccessMode) {
  struct Case { uint8_t control; std::vector<uint8_t> bytes; int channel; uint16_t reload; } cases[] = {
      {0x36, {0x9B, 0x2E}, 0, 0x2E9B},  // low then high, square wave
      {0x14, {0x42}, 0, 0x0042},        // low byte only
      {0x24, {0x12}, 0, 0x1200},        // high byte only
      {0xB6, {0x33, 0x05}, 2, 0x0533},  // channel 2, for the speaker
  };
  for (const Case& c : cases) {
    PortWrite8(0x43, c.control);
    for (uint8_t b : c.bytes) PortWrite8(static_cast<uint16_t>(0x40 + c.channel), b);
    EXPECT_EQ(SimPitDivisor(c.channel), c.reload) << std::hex << int(c.control);
    EXPECT_EQ(SimPitMode(), c.control);
  }
  EXPECT_EQ(SimPitDivisor(0), 0x1200);  // channel 2 left channel 0 alone
}

TEST_F(Timer, LatchedCountLiesWithinTheReloadValue) {
  PortWrite8(0x43, 0x34);
  PortWrite8(0x40, 0x00);
  PortWrite8(0x40, 0x10);  // 0x1000
  for (int i = 0; i < 50; ++i) {
    PortWrite8(0x43, 0x00);  // latch channel 0
    uint16_t count = PortRead8(0x40);
    count = static_cast<uint16_t>(count | PortRead8(0x40) << 8);
    EXPECT_GE(count, 1);
    EXPECT_LE(count, 0x1000);
  }
}

TEST_F(Timer, SpeakerPortKeepsItsGateBitsAndTogglesRefresh) {
  PortWrite8(0x61, 0x03);
  uint8_t a = PortRead8(0x61), b = PortRead8(0x61);
  EXPECT_EQ(a & 0x0F, 0x03);
  EXPECT_EQ(b & 0x0F, 0x03);
  EXPECT_NE(a & 0x10, b & 0x10);
}

TEST_F(Timer, WithoutTheClockAHaltWaitsForExactlyOneTick) {
  ProgramPics(0x00, 0x00);
  HwEnableInterrupts();
  for (uint32_t i = 1; i <= 5; ++i) {
    HwHalt();
    EXPECT_EQ(SimPitTicks(), i);
  }
  EXPECT_EQ(DeliveredIrqs(), (std::vector<uint32_t>(5, 0)));
}

TEST_F(Timer, PitTicksWhileIrqZeroWaitsAreLost) {
  ProgramPics(0x00, 0x00);
  SimBiosWaitTicks(4);  // outside a BIOS call: four edges, IRQ 0 waits with the flag off
  EXPECT_EQ(SimPitTicks(), 4u);
  HwEnableInterrupts();
  EXPECT_EQ(DeliveredIrqs(), (std::vector<uint32_t>{0}));
}

TEST_F(Timer, TheClockTicksInHostTime) {
  ProgramPics(0x00, 0x00);
  PortWrite8(0x43, 0x36);
  PortWrite8(0x40, 0x9B);
  PortWrite8(0x40, 0x2E);
  timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  SimStartClock();
  HwEnableInterrupts();
  for (int i = 0; i < 20; ++i) HwHalt();
  HwDisableInterrupts();
  SimStopClock();
  clock_gettime(CLOCK_MONOTONIC, &end);
  double ms = (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
  ASSERT_GE(g_deliveries.size(), 20u);
  for (const Delivery& d : g_deliveries) EXPECT_EQ(d.irq, 0u);
  EXPECT_GE(ms, 150.0);  // 20 ticks of 10 ms cannot come sooner
  EXPECT_GE(SimPitTicks(), 20u);
}
}  // namespace
