// The modelled real-mode bridge: vector hooks, bridge modes and pending counts during BIOS calls.
#include "tests/unit/sim/sim_fixture.h"

namespace {
uint32_t Vector(uint32_t v) {
  uint32_t far;
  PhysRead(v * 4, &far, 4);
  return far;
}

uint32_t BdaTicks() {
  uint32_t t;
  PhysRead(0x46C, &t, 4);
  return t;
}

class Bridge : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    ProgramPics(0x00, 0x00);
  }
};

TEST_F(Bridge, InstallWritesTheEntryTable) {
  HwBridgeInstall();
  uint32_t table[7];
  PhysRead(0x7C00, table, sizeof(table));
  for (int i = 0; i < 7; ++i) {
    if (i == 4) {
      EXPECT_EQ(table[i], 0u);  // the slot no entry uses
    } else {
      EXPECT_GT(table[i], 0u) << i;
    }
    if (i) {
      EXPECT_NE(table[i], table[0]) << i;
    }
  }
}

TEST_F(Bridge, HookingSavesTheBiosVectorOnce) {
  uint32_t bios = Vector(0x08);
  HwBridgeInstall();
  HwBridgeHookIrq(0);
  uint32_t bridge = Vector(0x08);
  EXPECT_NE(bridge, bios);
  EXPECT_EQ(bridge >> 16, 0x07C0u);
  HwBridgeHookIrq(0);  // a second hook must not save the bridge's own handler
  EXPECT_EQ(Vector(0x08), bridge);
  HwBridgeInitHighVectors();
  for (uint32_t v = 0x80; v < 0x88; ++v) EXPECT_EQ(Vector(v) >> 16, 0x07C0u) << v;
  SimBiosCallDuration(3);
  BiosCall(0x12, RealModeRegs{});
  EXPECT_EQ(SimBiosTicks(), 3u);  // the BIOS still gets its ticks
  HwBridgeHookIrq(16);
  EXPECT_EQ(Vector(0x08), bridge);
}

TEST_F(Bridge, TicksDuringACallFollowTheModeOfIrqZero) {
  struct Case { uint32_t mode; uint32_t pending, deliveries; } cases[] = {{0, 0, 0}, {1, 5, 0}, {2, 0, 5}};
  for (const Case& c : cases) {
    SetUp();
    InstallBridge(0);
    HwBridgeSetIrqMode(0, c.mode);
    uint32_t before = BdaTicks();
    SimBiosCallDuration(5);
    RealModeRegs out = BiosCall(0x12, RealModeRegs{});
    EXPECT_EQ(out.eax & 0xFFFF, 639u) << c.mode;
    EXPECT_EQ(HwBridgeGetPending(0), c.pending) << c.mode;
    EXPECT_EQ(g_deliveries.size(), c.deliveries) << c.mode;
    EXPECT_EQ(SimBiosTicks(), 5u) << c.mode;  // the BIOS saw every tick in every mode
    EXPECT_EQ(BdaTicks() - before, 5u) << c.mode;
    EXPECT_EQ(SimPicIsr(0), 0) << c.mode;
    EXPECT_EQ(SimBridgeIrqMode(0), c.mode);
  }
}

TEST_F(Bridge, ModeTwoDeliversAtOnceBeforeTheBios) {
  InstallBridge(0);
  HwBridgeSetIrqMode(0, 2);
  static std::vector<uint32_t> bios_ticks_seen;
  bios_ticks_seen.clear();
  g_during_delivery = [](uint32_t) { bios_ticks_seen.push_back(SimBiosTicks()); };
  SimBiosCallDuration(3);
  BiosCall(0x12, RealModeRegs{});
  EXPECT_EQ(bios_ticks_seen, (std::vector<uint32_t>{0, 1, 2}));
  for (const Delivery& d : g_deliveries) {
    EXPECT_EQ(d.cs, 0x28u);          // through the bridge's own INT
    EXPECT_EQ(d.eflags & 0x200, 0u);
    EXPECT_FALSE(d.real_mode);
    EXPECT_FALSE(d.interrupts_on);
  }
}

TEST_F(Bridge, PendingCountsSaturateAndReset) {
  InstallBridge(1);
  SimBiosCallDuration(70000);
  BiosCall(0x12, RealModeRegs{});
  EXPECT_EQ(HwBridgeGetPending(0), 0xFFFFu);
  EXPECT_EQ(SimBiosTicks(), 70000u);
  HwBridgeResetPending(0);
  EXPECT_EQ(HwBridgeGetPending(0), 0u);
  EXPECT_EQ(HwBridgeGetPending(16), 0u);
}

TEST_F(Bridge, KeyboardBytesStayForTheLoaderUnlessTheBiosOwnsTheLine) {
  struct Case { bool hooked; uint32_t mode; uint32_t pending; bool byte_left; } cases[] = {
      {false, 0, 0, false}, {true, 0, 0, true}, {true, 1, 1, true}};
  for (const Case& c : cases) {
    SetUp();
    if (c.hooked) {
      InstallBridge(c.mode);
    } else {
      HwBridgeInitHighVectors();
    }
    SimKeyboardInput(0x1E);  // raises IRQ 1 while protected mode holds interrupts off
    BiosCall(0x12, RealModeRegs{});
    EXPECT_EQ(HwBridgeGetPending(1), c.pending) << c.hooked << c.mode;
    EXPECT_EQ((PortRead8(0x64) & 1) != 0, c.byte_left) << c.hooked << c.mode;
    EXPECT_EQ(SimPicIsr(0), 0) << c.hooked << c.mode;  // acknowledged either way
    EXPECT_TRUE(g_deliveries.empty());
  }
}

TEST_F(Bridge, WithoutForwardersATickIsLostAndItsLineStaysInService) {
  HwBridgeInstall();
  HwBridgeHookIrq(0);
  HwBridgeSetIrqMode(0, 1);
  SimBiosCallDuration(2);
  BiosCall(0x12, RealModeRegs{});
  // Vector 80h still is the BIOS's dummy routine: nothing counts, nothing acknowledges.
  EXPECT_EQ(HwBridgeGetPending(0), 0u);
  EXPECT_EQ(SimBiosTicks(), 0u);
  EXPECT_EQ(SimPicIsr(0), 0x01);
}

TEST_F(Bridge, Int85hReachesTheIrq5HandlerThroughItsForwarder) {
  InstallBridge(0);
  HwBridgeSetIrqMode(5, 1);
  BiosCall(0x85, RealModeRegs{});
  EXPECT_EQ(HwBridgeGetPending(5), 1u);
}

TEST_F(Bridge, SlaveLinesDuringACall) {
  InstallBridge(0);
  HwBridgeSetIrqMode(11, 1);
  HwBridgeSetIrqMode(14, 2);
  static uint32_t raised;
  raised = 0;
  SimSetBiosService(0x50, [](RealModeRegs&) {
    SimRaiseIrq(11);
    SimRaiseIrq(14);
    ++raised;
  });
  BiosCall(0x50, RealModeRegs{});
  EXPECT_EQ(raised, 1u);
  EXPECT_EQ(HwBridgeGetPending(11), 1u);
  EXPECT_EQ(DeliveredIrqs(), (std::vector<uint32_t>{14}));
  EXPECT_EQ(SimPicIsr(0), 0);
  EXPECT_EQ(SimPicIsr(1), 0);
}

TEST_F(Bridge, OutputBlockAndAliasing) {
  InstallBridge(0);
  RealModeRegs r{};
  r.esi = 0x11111111;
  r.ds = 0x1234;
  r.flags = 0xFFFF;  // ignored on input
  HwRealModeCall(0x12, &r, &r);
  EXPECT_EQ(r.eax & 0xFFFF, 639u);
  EXPECT_EQ(r.esi, 0x11111111u);
  EXPECT_EQ(r.ds, 0x1234);
  EXPECT_EQ(r.esp, 0x152Au);
  EXPECT_EQ(r.ss, 0x07C0);
  EXPECT_EQ(r.cs, 0x07C0);
  EXPECT_EQ(r.flags & 0x201, 0);  // IF clear, no carry
  EXPECT_FALSE(SimInRealMode());
}
}  // namespace
