// Opening the monitor port at boot, and the restart that shows the stored image after what was queued.
#include <string>
#include "loader/base/settings.h"
#include "loader/boot/boot.h"
#include "loader/boot/settings.h"
#include "tests/unit/monitor/monitor_fixture.h"

namespace {
using namespace monitor_test;

class Start : public MonitorTest {};

TEST_F(Start, OpensThePortAt19200EightDataBitsNoParity) {
  EXPECT_EQ(MonitorPort(), 1);
  EXPECT_EQ(SimUartDivisor(kSlot), 6);
  EXPECT_EQ(SimUartLcr(kSlot), 0x03);
  EXPECT_EQ(SimUartFcr(kSlot), 0x07) << "16550A, trigger code 0";
  EXPECT_EQ(SimUartMcr(kSlot), 0x09) << "no RTS: no flow control";
  EXPECT_EQ(SimUartIer(kSlot), 0x01);
  EXPECT_EQ(SerialPortRecord(kPort)->flow, FLOW_NONE);
}

TEST_F(Start, APortThatCannotBeOpenedLeavesNoMonitorPort) {
  struct { const char* what; uint32_t port; } cases[] = {
      {"already open (the monitor itself, or the serial console)", 1},
      {"no UART at COM3", 2},
      {"index 4 is never found", 4},
      {"index 5", 5},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(MonitorStart(c.port)) << c.what;
    EXPECT_EQ(MonitorPort(), -1) << c.what;
    SM_ShowStoredImage(1);
    EXPECT_EQ(Hex(Sent()), "") << c.what;
  }
  // COM1 is free: the start works there.
  EXPECT_TRUE(MonitorStart(0));
  EXPECT_EQ(MonitorPort(), 0);
  SerialClose(0);
}

// RebootMachine under the simulated PC: what the monitor port got before the reset took effect.
std::string RebootAndTake(bool monitor_setting) {
  LoaderConfig().serial_monitor = monitor_setting ? 1 : 0;
  SimUartSetLineRate(kSlot, true);  // each byte takes its 10 bit times at 19200 baud
  SimUartTakeTransmitted(kSlot);
  SM_SetCPULoad(42);                // a few hundred bytes, most still queued
  const SimStop why = SimCatchStop([] { RebootMachine(0); });
  EXPECT_EQ(why, SimStop::kReset);
  std::string sent = SimUartTakeTransmitted(kSlot);
  SimUartSetLineRate(kSlot, false);
  return sent;
}

TEST_F(Start, RebootSendsWhatIsQueuedThenShowsTheImage) {
  SettingsLoadDefaults();
  std::string expect;
  for (uint8_t b : Join({Glyph(2, 6, kBigDigits, 4), Glyph(12, 6, kBigDigits, 2), {0xFE, 0x62, 0x01, 0x00, 0x00}}))
    expect += static_cast<char>(b);
  const std::string sent = RebootAndTake(true);
  EXPECT_EQ(Hex(Bytes(sent.begin(), sent.end())), Hex(Bytes(expect.begin(), expect.end())));
  EXPECT_EQ(SerialPortRecord(kPort)->polled, 1u);
}

TEST_F(Start, RebootWithTheMonitorSettingOffSkipsTheImage) {
  SettingsLoadDefaults();
  const std::string sent = RebootAndTake(false);
  EXPECT_EQ(sent.find("\xFE\x62"), std::string::npos);
  EXPECT_EQ(SerialPortRecord(kPort)->polled, 0u);
}
}  // namespace
