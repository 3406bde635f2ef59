// Port models: reset paths, keyboard controller, CMOS clock, CRT controller, the write log.
#include <time.h>
#include "tests/unit/sim/sim_fixture.h"

namespace {
using Ports = SimTest;

uint8_t Cmos(uint8_t index) {
  PortWrite8(0x70, index);
  return PortRead8(0x71);
}

void CmosWrite(uint8_t index, uint8_t value) {
  PortWrite8(0x70, index);
  PortWrite8(0x71, value);
}

TEST_F(Ports, ResetRequestsStopTheMachine) {
  struct Case { uint16_t port; uint8_t value; bool resets; } cases[] = {
      {0x64, 0xFE, true},  {0x64, 0xFF, false}, {0x64, 0xFC, true}, {0x92, 0x01, true},
      {0x92, 0x02, false}, {0x64, 0x20, false}};
  for (const Case& c : cases) {
    SimInit();
    SimStop why = SimCatchStop([&] { PortWrite8(c.port, c.value); });
    EXPECT_EQ(why, c.resets ? SimStop::kReset : SimStop::kNone) << std::hex << c.port << " " << int(c.value);
    EXPECT_EQ(SimResetRequests(), c.resets ? 1u : 0u);
    ASSERT_EQ(SimPortWrites().size(), 1u);  // the write itself is in the log
    EXPECT_EQ(SimPortWrites()[0].port, c.port);
  }
}

TEST_F(Ports, OutputPortWriteWithTheResetBitLowResets) {
  EXPECT_EQ(SimCatchStop([] { PortWrite8(0x64, 0xD1); }), SimStop::kNone);
  EXPECT_EQ(SimCatchStop([] { PortWrite8(0x60, 0x02); }), SimStop::kReset);
}

TEST_F(Ports, ResetOutsideACatchEndsTheProcess) {
  EXPECT_EXIT(PortWrite8(0x64, 0xFE), ::testing::ExitedWithCode(SIM_EXIT_RESET), "machine reset");
  EXPECT_EXIT(HwResetCpu(), ::testing::ExitedWithCode(SIM_EXIT_RESET), "machine reset");
}

TEST_F(Ports, KeyboardBytesRaiseIrqOneOneAtATime) {
  ProgramPics(0x00, 0x00);
  EXPECT_EQ(PortRead8(0x64), 0x1C);  // as QEMU's controller reads after POST
  SimKeyboardInput(0x1E);
  SimKeyboardInput(0x9E);
  EXPECT_EQ(PortRead8(0x64) & 1, 1);
  HwEnableInterrupts();
  EXPECT_EQ(DeliveredIrqs(), (std::vector<uint32_t>{1}));  // the second waits in the controller
  EXPECT_EQ(PortRead8(0x60), 0x1E);
  EXPECT_EQ(DeliveredIrqs(), (std::vector<uint32_t>{1, 1}));
  EXPECT_EQ(PortRead8(0x60), 0x9E);
  EXPECT_EQ(PortRead8(0x64) & 1, 0);
}

TEST_F(Ports, KeyboardAnswersTheLedProtocol) {
  PortWrite8(0x60, 0xED);
  EXPECT_EQ(PortRead8(0x60), 0xFA);
  PortWrite8(0x60, 0x06);
  EXPECT_EQ(PortRead8(0x60), 0xFA);
  EXPECT_EQ(SimKeyboardLeds(), 0x06);
  PortWrite8(0x60, 0xF2);  // identify
  EXPECT_EQ(PortRead8(0x60), 0xFA);
  EXPECT_EQ(PortRead8(0x60), 0xAB);
  EXPECT_EQ(PortRead8(0x60), 0x83);
}

TEST_F(Ports, ControllerCommands) {
  PortWrite8(0x64, 0xAA);
  EXPECT_EQ(PortRead8(0x60), 0x55);
  PortWrite8(0x64, 0x60);
  PortWrite8(0x60, 0x44);
  PortWrite8(0x64, 0x20);
  EXPECT_EQ(PortRead8(0x60), 0x44);
  EXPECT_EQ(PortRead8(0x64) & 0x08, 0x08);  // last write went to the command port
  // With the interrupt bit off, a byte waits without raising IRQ 1.
  ProgramPics(0x00, 0x00);
  HwEnableInterrupts();
  SimKeyboardInput(0x10);
  EXPECT_TRUE(g_deliveries.empty());
  EXPECT_EQ(PortRead8(0x60), 0x10);
}

TEST_F(Ports, RtcRegistersAreBcdIn24Hours) {
  SimSetRtc({2009, 5, 20, 23, 45, 7, 4});
  struct Case { uint8_t index, value; } cases[] = {{0x00, 0x07}, {0x02, 0x45}, {0x04, 0x23}, {0x06, 0x04},
                                                 {0x07, 0x20}, {0x08, 0x05}, {0x09, 0x09}, {0x32, 0x20},
                                                 {0x0B, 0x02}, {0x0D, 0x80}};
  for (const Case& c : cases) EXPECT_EQ(Cmos(c.index), c.value) << std::hex << int(c.index);
  EXPECT_EQ(Cmos(0x80 | 0x02), 0x45);  // bit 7 of the index only masks the NMI
}

TEST_F(Ports, RegisterBSelectsBinaryAnd12Hours) {
  SimSetRtc({1999, 12, 31, 23, 59, 58, 6});
  CmosWrite(0x0B, 0x04 | 0x02);
  EXPECT_EQ(Cmos(0x00), 58);
  EXPECT_EQ(Cmos(0x09), 99);
  EXPECT_EQ(Cmos(0x32), 19);
  CmosWrite(0x0B, 0x00);  // BCD, 12 hours: 11 PM
  EXPECT_EQ(Cmos(0x04), 0x80 | 0x11);
}

TEST_F(Ports, RtcWritesSetTheClock) {
  SimSetRtc({2009, 5, 20, 12, 0, 0, 4});
  CmosWrite(0x00, 0x30);
  CmosWrite(0x02, 0x15);
  CmosWrite(0x04, 0x08);
  CmosWrite(0x07, 0x01);
  CmosWrite(0x08, 0x02);
  CmosWrite(0x09, 0x24);
  CmosWrite(0x32, 0x20);
  SimRtcTime t = SimRtc();
  EXPECT_EQ(t.year, 2024);
  EXPECT_EQ(t.month, 2);
  EXPECT_EQ(t.day, 1);
  EXPECT_EQ(t.hour, 8);
  EXPECT_EQ(t.minute, 15);
  EXPECT_EQ(t.second, 30);
}

// Sleeps through the clock's signals, which cut a plain sleep short.
void SleepMs(long ms) {
  timespec left{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&left, &left) != 0) {
  }
}

TEST_F(Ports, RtcRunsOnlyWithTheClock) {
  SimSetRtc({2009, 5, 20, 12, 0, 0, 4});
  SleepMs(1100);
  EXPECT_EQ(SimRtc().second, 0);
  SimStartClock();
  SleepMs(1200);
  SimStopClock();
  SimRtcTime t = SimRtc();
  EXPECT_GE(t.second, 1);
  EXPECT_LE(t.second, 3);
  EXPECT_EQ(t.weekday, 4);
  SleepMs(1100);
  EXPECT_EQ(SimRtc().second, t.second);  // stopped with the clock
}

TEST_F(Ports, UpdateInProgressBitCanBeHeld) {
  EXPECT_EQ(Cmos(0x0A), 0x26);
  SimSetRtcUpdateInProgress(true);
  EXPECT_EQ(Cmos(0x0A), 0x80 | 0x26);
  CmosWrite(0x0A, 0x00);  // software cannot clear it
  EXPECT_EQ(Cmos(0x0A) & 0x80, 0x80);
  SimSetRtcUpdateInProgress(false);
  EXPECT_EQ(Cmos(0x0A), 0x00);
}

TEST_F(Ports, CrtControllerRegisters) {
  PortWrite8(0x3D4, 0x0E);
  PortWrite8(0x3D5, 0x01);
  PortWrite16(0x3D4, 0xE00F);  // index 0x0F and its value in one 16-bit write
  EXPECT_EQ(SimCrtRegister(0x0E), 0x01);
  EXPECT_EQ(SimCrtRegister(0x0F), 0xE0);
  PortWrite8(0x3D4, 0x0E);
  EXPECT_EQ(PortRead8(0x3D5), 0x01);
  EXPECT_EQ(PortRead8(0x3D4), 0x0E);
  EXPECT_EQ(SimCrtRegister(0x40), 0xFF);
  EXPECT_NE(PortRead8(0x3DA) & 0x08, PortRead8(0x3DA) & 0x08);  // retrace comes and goes
}

TEST_F(Ports, UnmappedPortsReadAllOnes) {
  EXPECT_EQ(PortRead8(0x2E8), 0xFF);  // COM2 at 0x2F8 is modelled; COM4 is not
  EXPECT_EQ(PortRead16(0x1E8), 0xFFFF);
  EXPECT_EQ(PortRead8(0x43), 0xFF);  // the timer's control port is write-only
}

TEST_F(Ports, EveryWriteIsLoggedInOrder) {
  PortWrite8(0x80, 0x12);
  PortWrite16(0x3D4, 0x340E);
  PortWrite8(0x21, 0xFF);
  const std::vector<SimPortWrite>& w = SimPortWrites();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].port, 0x80);
  EXPECT_EQ(w[0].value, 0x12);
  EXPECT_EQ(w[0].width, 1);
  EXPECT_EQ(w[1].port, 0x3D4);
  EXPECT_EQ(w[1].value, 0x340E);
  EXPECT_EQ(w[1].width, 2);
  EXPECT_EQ(w[2].port, 0x21);
  SimClearPortWrites();
  EXPECT_TRUE(SimPortWrites().empty());
  SimLogPortWrites(false);
  PortWrite8(0x80, 1);
  EXPECT_TRUE(SimPortWrites().empty());
  SimInit();
  PortWrite8(0x80, 1);
  EXPECT_EQ(SimPortWrites().size(), 1u);
}

TEST_F(Ports, DeviceResetKeepsMemory) {
  ProgramPics(0x12, 0x34);
  PhysWrite8(0x600, 0x99);
  SimResetDevices();
  EXPECT_EQ(SimPicImr(0), 0xB8);
  EXPECT_EQ(SimPicVectorBase(0), 0x08);
  EXPECT_TRUE(SimPortWrites().empty());
  uint8_t v;
  PhysRead(0x600, &v, 1);
  EXPECT_EQ(v, 0x99);
}

TEST_F(Ports, BiosWritesAreNotLogged) {
  ProgramPics(0x00, 0x00);
  InstallBridge(1);
  SimClearPortWrites();
  SimBiosCallDuration(3);
  BiosCall(0x10, [] {
    RealModeRegs r{};
    r.eax = 0x0200;
    r.edx = 0x0101;
    return r;
  }());
  EXPECT_TRUE(SimPortWrites().empty());
  EXPECT_EQ(SimCrtRegister(0x0F), 81);
}
}  // namespace
