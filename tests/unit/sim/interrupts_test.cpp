// The modelled 8259 pair and interrupt delivery through the virtual interrupt flag.
#include "tests/unit/sim/sim_fixture.h"

extern "C" char __executable_start[], etext[];

namespace {
using Interrupts = SimTest;

TEST_F(Interrupts, ControllersStartAsTheBiosLeavesThem) {
  EXPECT_EQ(SimPicVectorBase(0), 0x08);
  EXPECT_EQ(SimPicVectorBase(1), 0x70);
  EXPECT_EQ(SimPicImr(0), 0xB8);
  EXPECT_EQ(SimPicImr(1), 0x8E);
  EXPECT_FALSE(SimInterruptsEnabled());
}

TEST_F(Interrupts, InitialisationWordsSetBasesAndMasksReadBack) {
  ProgramPics(0xFF, 0xFF);
  EXPECT_EQ(SimPicVectorBase(0), 0x80);
  EXPECT_EQ(SimPicVectorBase(1), 0x70);
  EXPECT_EQ(PortRead8(0x21), 0xFF);
  EXPECT_EQ(PortRead8(0xA1), 0xFF);
  PortWrite8(0x21, 0x5A);
  PortWrite8(0xA1, 0xA5);
  EXPECT_EQ(SimPicImr(0), 0x5A);
  EXPECT_EQ(SimPicImr(1), 0xA5);
  // ICW1 starts over: the mask clears, and the next data byte is a vector base again.
  PortWrite8(0x20, 0x11);
  EXPECT_EQ(SimPicImr(0), 0x00);
  PortWrite8(0x21, 0x40);
  EXPECT_EQ(SimPicVectorBase(0), 0x40);
  EXPECT_EQ(SimPicImr(0), 0x00);
}

TEST_F(Interrupts, DeliveryNeedsAnOpenLineAndTheInterruptFlag) {
  struct Case { bool masked, flag; bool delivered; } cases[] = {
      {false, true, true}, {true, true, false}, {false, false, false}, {true, false, false}};
  for (const Case& c : cases) {
    SimInit();
    SimSetIrqHook(RecordingHook);
    g_deliveries.clear();
    ProgramPics(c.masked ? 0x08 : 0x00, 0x00);
    if (c.flag) HwEnableInterrupts();
    SimRaiseIrq(3);
    EXPECT_EQ(g_deliveries.size(), c.delivered ? 1u : 0u) << c.masked << c.flag;
    EXPECT_EQ(SimPicIrr(0), c.delivered ? 0 : 0x08) << c.masked << c.flag;
    HwDisableInterrupts();
  }
}

TEST_F(Interrupts, WaitingInterruptsArriveWhenTheFlagOrTheLineOpens) {
  ProgramPics(0x10, 0x00);
  for (int i = 0; i < 3; ++i) SimRaiseIrq(3);
  SimRaiseIrq(4);
  EXPECT_TRUE(g_deliveries.empty());
  HwEnableInterrupts();  // each raise is one interrupt
  EXPECT_EQ(DeliveredIrqs(), (std::vector<uint32_t>{3, 3, 3}));
  PortWrite8(0x21, 0x00);  // unmasking IRQ 4 lets it through at once
  EXPECT_EQ(DeliveredIrqs(), (std::vector<uint32_t>{3, 3, 3, 4}));
}

TEST_F(Interrupts, SaveDisableAndRestoreKeepTheCallersFlag) {
  ProgramPics(0x00, 0x00);
  EXPECT_EQ(HwSaveDisableInterrupts() & 0x200, 0u);
  HwEnableInterrupts();
  uint32_t saved = HwSaveDisableInterrupts();
  EXPECT_NE(saved & 0x200, 0u);
  EXPECT_FALSE(SimInterruptsEnabled());
  SimRaiseIrq(5);
  EXPECT_TRUE(g_deliveries.empty());
  HwRestoreInterrupts(saved);
  EXPECT_TRUE(SimInterruptsEnabled());
  EXPECT_EQ(DeliveredIrqs(), (std::vector<uint32_t>{5}));
  HwRestoreInterrupts(0);
  EXPECT_FALSE(SimInterruptsEnabled());
}

TEST_F(Interrupts, HandlersRunWithTheFlagOffAndCannotBeInterrupted) {
  ProgramPics(0x00, 0x00);
  g_during_delivery = [](uint32_t irq) {
    if (irq == 3) SimRaiseIrq(1);  // higher priority, but the flag is off
  };
  HwEnableInterrupts();
  SimRaiseIrq(3);
  ASSERT_EQ(DeliveredIrqs(), (std::vector<uint32_t>{3, 1}));
  for (const Delivery& d : g_deliveries) {
    EXPECT_FALSE(d.interrupts_on);
    EXPECT_EQ(d.depth, 1);
  }
  EXPECT_TRUE(SimInterruptsEnabled());  // IRET brought it back
}

TEST_F(Interrupts, AHandlerThatEnablesInterruptsCanBeNested) {
  ProgramPics(0x00, 0x00);
  g_during_delivery = [](uint32_t irq) {
    if (irq != 3) return;
    SimRaiseIrq(4);
    HwEnableInterrupts();  // as the loader does for its deferred work, after the EOI
    HwDisableInterrupts();
  };
  HwEnableInterrupts();
  SimRaiseIrq(3);
  ASSERT_EQ(DeliveredIrqs(), (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(g_deliveries[1].depth, 2);
}

TEST_F(Interrupts, InServiceBlocksEqualAndLowerPriorityUntilTheEndOfInterrupt) {
  ProgramPics(0x00, 0x00);
  g_acknowledge = false;
  HwEnableInterrupts();
  SimRaiseIrq(3);
  SimRaiseIrq(3);
  SimRaiseIrq(5);
  EXPECT_EQ(DeliveredIrqs(), (std::vector<uint32_t>{3}));
  SimRaiseIrq(1);  // higher priority still gets through
  EXPECT_EQ(DeliveredIrqs(), (std::vector<uint32_t>{3, 1}));
  EXPECT_EQ(SimPicIsr(0), 0x0A);
  PortWrite8(0x20, 0x20);  // non-specific: the highest level in service, IRQ 1
  EXPECT_EQ(SimPicIsr(0), 0x08);
  EXPECT_EQ(DeliveredIrqs(), (std::vector<uint32_t>{3, 1}));
  PortWrite8(0x20, 0x63);  // specific EOI of IRQ 3: the second IRQ 3 comes in
  EXPECT_EQ(DeliveredIrqs(), (std::vector<uint32_t>{3, 1, 3}));
  PortWrite8(0x20, 0x20);
  EXPECT_EQ(DeliveredIrqs(), (std::vector<uint32_t>{3, 1, 3, 5}));
}

TEST_F(Interrupts, SlaveLinesNeedAnEndOfInterruptAtBothControllers) {
  ProgramPics(0x00, 0x00);
  g_acknowledge = false;
  HwEnableInterrupts();
  SimRaiseIrq(12);
  ASSERT_EQ(DeliveredIrqs(), (std::vector<uint32_t>{12}));
  EXPECT_EQ(SimPicIsr(0), 0x04);
  EXPECT_EQ(SimPicIsr(1), 0x10);
  PortWrite8(0x20, 0x0B);  // OCW3: the command port reads the in-service register
  PortWrite8(0xA0, 0x0B);
  EXPECT_EQ(PortRead8(0x20), 0x04);
  EXPECT_EQ(PortRead8(0xA0), 0x10);
  SimRaiseIrq(9);
  PortWrite8(0xA0, 0x20);
  EXPECT_EQ(g_deliveries.size(), 1u);  // the cascade input is still in service at the master
  PortWrite8(0x20, 0x20);
  EXPECT_EQ(DeliveredIrqs(), (std::vector<uint32_t>{12, 9}));
}

TEST_F(Interrupts, FrameShowsTheInterruptedCode) {
  ProgramPics(0x00, 0x00);
  HwEnableInterrupts();
  SimRaiseIrq(6);
  ASSERT_EQ(g_deliveries.size(), 1u);
  const Delivery& d = g_deliveries[0];
  EXPECT_GE(d.eip, reinterpret_cast<uintptr_t>(__executable_start));
  EXPECT_LT(d.eip, reinterpret_cast<uintptr_t>(etext));
  EXPECT_EQ(d.cs, SimCs());
  EXPECT_EQ(d.eflags & 0x200, 0x200u);
}

TEST_F(Interrupts, LinesAboveFifteenAreIgnored) {
  ProgramPics(0x00, 0x00);
  HwEnableInterrupts();
  SimRaiseIrq(16);
  EXPECT_TRUE(g_deliveries.empty());
  EXPECT_EQ(SimPicIrr(0) | SimPicIrr(1), 0);
}
}  // namespace
