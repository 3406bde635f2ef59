/*
 * Exercises interrupt registration, dispatch and deferred work on the simulated PC. Handlers log
 * their context number in g_calls, so a test can tell which ones ran and in what order. Some tests
 * call IrqDispatch directly, where the second argument decides whether the controller is
 * acknowledged; others go through IrqEntry, which also supplies the interrupted location and runs
 * deferred work at its end. Effects on the hardware are read back from the simulated mask
 * registers and the log of port writes.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "loader/base/errors.h"
#include "loader/base/handles.h"
#include "loader/platform/irq_internal.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/simtest.h"
#include "tests/unit/machine.h"

namespace {
std::vector<uint32_t> g_calls;
// Returning 1 claims the interrupt and ends the walk along a shared line; 0 passes it to the next
// handler.
int Mine(uint32_t ctx) { g_calls.push_back(ctx); return 1; }
int NotMine(uint32_t ctx) { g_calls.push_back(ctx); return 0; }

class Irq : public ::testing::Test {
 protected:
  void SetUp() override {
    StartPlatform();
    g_calls.clear();
  }
  void TearDown() override { HwDisableInterrupts(); }
};

// The log keeps growing during a test, so callers compare two counts. Only the master's EOI is
// counted, which is enough because slave lines acknowledge the master too.
uint32_t EoiCount() {
  uint32_t n = 0;
  for (auto& w : SimPortWrites()) n += (w.port == 0x20 && w.value == 0x20);
  return n;
}
}  // namespace

TEST_F(Irq, PicIsRemappedAndEveryLineStartsUnmasked) {
  EXPECT_EQ(SimPicVectorBase(0), 0x80);
  EXPECT_EQ(SimPicVectorBase(1), 0x70);
  EXPECT_EQ(SimPicImr(0), 0x00);
  EXPECT_EQ(SimPicImr(1), 0x00);
}

TEST_F(Irq, SharedHandlersRunInOrderUntilOneClaims) {
  IRQ_Register(1, 5, NotMine, 1, 0);
  IRQ_Register(2, 5, Mine, 1, 0);
  IRQ_Register(3, 5, Mine, 1, 0);
  IrqDispatch(5, true);
  EXPECT_EQ(g_calls, (std::vector<uint32_t>{1, 2}));
}

TEST_F(Irq, UnsharedLineCallsOnlyItsFirstHandler) {
  ASSERT_NE(IRQ_Register(7, 4, NotMine, 0, 0), nullptr);
  SetLastError(0);
  // The newcomer offers to share, but the handler already on the line did not.
  EXPECT_EQ(IRQ_Register(8, 4, Mine, 1, 0), nullptr);
  EXPECT_EQ(GetLastError(), 40u);
  IrqDispatch(4, true);
  EXPECT_EQ(g_calls, (std::vector<uint32_t>{7}));
}

TEST_F(Irq, SharingNeedsBothSides) {
  ASSERT_NE(IRQ_Register(1, 6, Mine, 1, 0), nullptr);
  SetLastError(0);
  // The reverse case: the line is shared, but the newcomer refuses to share it.
  EXPECT_EQ(IRQ_Register(2, 6, Mine, 0, 0), nullptr);
  EXPECT_EQ(GetLastError(), 40u);
}

TEST_F(Irq, BadArgumentsAndExhaustion) {
  SetLastError(0);
  EXPECT_EQ(IRQ_Register(0, 16, Mine, 1, 0), nullptr);
  EXPECT_EQ(GetLastError(), 37u);
  SetLastError(0);
  EXPECT_EQ(IRQ_Register(0, 3, nullptr, 1, 0), nullptr);
  EXPECT_EQ(GetLastError(), 37u);
  for (int i = 0; i < 384; ++i) ASSERT_NE(IRQ_Register(i, 9, Mine, 1, 0), nullptr) << i;
  SetLastError(0);
  EXPECT_EQ(IRQ_Register(0, 10, Mine, 1, 0), nullptr);
  EXPECT_EQ(GetLastError(), 38u);
  HandleHeader fake{};
  // A handle of another kind must be refused just like a null one.
  fake.kind = HANDLE_FILE;
  for (auto fn : {IRQ_Stop, IRQ_Resume, IRQ_Unregister}) {
    SetLastError(0);
    EXPECT_EQ(fn(nullptr), 0);
    EXPECT_EQ(GetLastError(), 37u);
    SetLastError(0);
    EXPECT_EQ(fn(&fake), 0);
    EXPECT_EQ(GetLastError(), 37u);
  }
}

TEST_F(Irq, StopKeepsTheLineUnmaskedAndResumeBringsTheHandlerBack) {
  HandleHeader* h = IRQ_Register(1, 3, Mine, 0, 0);
  ASSERT_EQ(IRQ_Stop(h), 1);
  EXPECT_EQ(SimPicImr(0) & 0x08, 0);
  uint32_t eoi = EoiCount();
  IrqDispatch(3, true);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_EQ(EoiCount(), eoi + 1);  // still acknowledged
  ASSERT_EQ(IRQ_Resume(h), 1);
  ASSERT_EQ(IRQ_Resume(h), 1);  // a second resume must not link it twice
  IrqDispatch(3, true);
  EXPECT_EQ(g_calls, (std::vector<uint32_t>{1}));
  EXPECT_EQ(IrqHandlerCount(3), 1u);
}

TEST_F(Irq, UnregisteringTheLastHandlerMasksTheLine) {
  HandleHeader* a = IRQ_Register(1, 11, Mine, 1, 0);
  HandleHeader* b = IRQ_Register(2, 11, Mine, 1, 0);
  EXPECT_EQ(SystemHandles().count, 2u);
  EXPECT_EQ(IRQ_Unregister(a), 1);
  EXPECT_EQ(SimPicImr(1) & 0x08, 0);
  EXPECT_EQ(CloseHandle(b), 1);  // the handle path reaches IRQ_Unregister
  EXPECT_EQ(SimPicImr(1) & 0x08, 0x08);
  EXPECT_EQ(SystemHandles().count, 0u);
  ASSERT_NE(IRQ_Register(3, 11, Mine, 0, 0), nullptr);
  EXPECT_EQ(SimPicImr(1) & 0x08, 0);
}

TEST_F(Irq, SlaveLinesAcknowledgeBothControllers) {
  SimClearPortWrites();
  IrqDispatch(12, true);
  auto& w = SimPortWrites();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].port, 0x20);
  EXPECT_EQ(w[1].port, 0xA0);
  SimClearPortWrites();
  IrqDispatch(12, false);  // a replay sends no EOI
  EXPECT_TRUE(SimPortWrites().empty());
  EXPECT_EQ(IrqCurrent(), -1);
}

TEST_F(Irq, LocationIsKnownOnlyInsideADispatch) {
  InterruptLocation loc;
  SetLastError(0);
  EXPECT_EQ(IRQ_GetInterruptLocation(&loc), nullptr);
  EXPECT_EQ(GetLastError(), 59u);
  SetLastError(0);
  // Outside a dispatch a bad pointer gives 37 rather than 59, so the argument error takes
  // precedence.
  EXPECT_EQ(IRQ_GetInterruptLocation(reinterpret_cast<InterruptLocation*>(0x1000)), nullptr);
  EXPECT_EQ(GetLastError(), 37u);
  static InterruptLocation seen;
  static bool got;
  got = false;
  // The lambda must convert to a plain function pointer and so cannot capture; that is why seen
  // and got are static.
  IRQ_Register(0, 7, [](uint32_t) { got = IRQ_GetInterruptLocation(&seen) == &seen; return 1; }, 0, 0);
  uint32_t frame[11] = {0, 0, 0, 0, 0, 0, 0, 0, 0x1234, 0x08, 0x202};
  // The entry pointer addresses frame[8], so the last three words are read as eip, cs and eflags.
  IrqEntry(7, &frame[8]);
  EXPECT_TRUE(got);
  EXPECT_EQ(seen.eip, 0x1234u);
  EXPECT_EQ(seen.cs, 0x08u);
  EXPECT_EQ(seen.eflags, 0x202u);
  EXPECT_EQ(IRQ_GetInterruptLocation(&loc), nullptr);
}

TEST_F(Irq, DeferredWorkRunsAfterTheDispatchNewestFirstWithInterruptsOn) {
  static std::vector<uint32_t> order;
  static bool if_on;
  order.clear();
  DeferredFn fn = [](uint32_t a) { order.push_back(a); if_on = SimInterruptsEnabled(); };
  IRQ_Register(0, 1, [](uint32_t) { return 1; }, 0, 0);
  ASSERT_EQ(QueueDeferredWork(fn, 1), 1);
  ASSERT_EQ(QueueDeferredWork(fn, 2), 1);
  uint32_t frame[11] = {};
  IrqEntry(1, &frame[8]);
  EXPECT_EQ(order, (std::vector<uint32_t>{2, 1}));
  EXPECT_TRUE(if_on);
  // Interrupts were on only while the deferred work ran; they are off again on return.
  EXPECT_FALSE(SimInterruptsEnabled());
}

TEST_F(Irq, DeferredQueueHoldsSixteenItems) {
  DeferredFn fn = [](uint32_t) {};
  // Nothing is dispatched here, so the queue never drains and the seventeenth item is refused.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(QueueDeferredWork(fn, i), 1);
  EXPECT_EQ(QueueDeferredWork(fn, 99), 0);
}

TEST_F(Irq, StormWindowResetsWithTheTick) {
  IRQ_Register(0, 3, Mine, 0, 0);
  // 100000 interrupts inside one window are tolerated; the window restarts once 100 ticks pass.
  for (int i = 0; i < 100000; ++i) IrqDispatch(3, true);
  for (int i = 0; i < 101; ++i) IrqDispatch(0, true);
  for (int i = 0; i < 1000; ++i) IrqDispatch(3, true);
  EXPECT_EQ(SimPicImr(0) & 0x08, 0);
}

TEST_F(Irq, NoDeferredWorkRunsDuringARealModeCall) {
  static int runs, queued;
  runs = queued = 0;
  // Mode 2: delivered at once while the BIOS call is under way.
  IRQ_Register(0, 0, [](uint32_t) { queued += QueueDeferredWork([](uint32_t) { ++runs; }, 0); return 1; }, 0, 1);
  RealModeRegs regs{};
  // AH = 0x86 of INT 15h is the BIOS wait; the simulated duration sets how many ticks arrive
  // during it.
  regs.eax = 0x8600;
  SimBiosCallDuration(3);
  RealModeInt(0x15, &regs, &regs);
  EXPECT_EQ(queued, 3);
  EXPECT_EQ(runs, 0);
  uint32_t frame[11] = {};
  IrqEntry(0, &frame[8]);
  // The three items queued during the call were kept. This tick's handler queues a fourth before
  // the deferred work runs, which makes 4.
  EXPECT_EQ(runs, 4);
}

TEST_F(Irq, TicksDuringABiosCallAreReplayedAfterIt) {
  TimerInstall();
  uint32_t before = TickCount();
  RealModeRegs regs{};
  regs.eax = 0x8600;
  SimBiosCallDuration(250);
  RealModeInt(0x15, &regs, &regs);
  // Each of the 250 ticks must be counted, not merged into one, or the clock would fall behind
  // after a long BIOS call.
  EXPECT_EQ(TickCount() - before, 250u);
  EXPECT_EQ(HwBridgeGetPending(0), 0u);
  EXPECT_EQ(IrqCurrent(), -1);  // the last dispatch was a replay
}
