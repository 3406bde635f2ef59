// The processor model: stops, halts that cannot end, the idle limit, tables, registers, faults.
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>
#include "tests/unit/sim/sim_fixture.h"

extern "C" {
void FaultInvalidOpcode();
void FaultDivide();
void FaultBadAddress();
void FaultBreakpoint();
}
// Each fault at a known place: ud2, div by a zeroed ECX, a load above the user address space, int3.
asm(".text\n"
    ".globl FaultInvalidOpcode\nFaultInvalidOpcode: ud2\n ret\n"
    ".globl FaultDivide\nFaultDivide: xorl %ecx, %ecx\n divl %ecx\n ret\n"
    ".globl FaultBadAddress\nFaultBadAddress: movl 0xFFFFFFF0, %eax\n ret\n"
    ".globl FaultBreakpoint\nFaultBreakpoint: int3\n ret\n");

namespace {
using Cpu = SimTest;

TEST_F(Cpu, CatchStopTellsWhyTheMachineStopped) {
  EXPECT_EQ(SimCatchStop([] {}), SimStop::kNone);
  EXPECT_EQ(SimCatchStop([] { HwResetCpu(); }), SimStop::kReset);
  EXPECT_EQ(SimResetRequests(), 1u);
  EXPECT_EQ(SimCatchStop([] { HwHalt(); }), SimStop::kHaltedForever);  // interrupts off
}

TEST_F(Cpu, HaltsThatNoInterruptCanEnd) {
  struct Case { uint8_t master, slave; bool returns; } cases[] = {
      {0xFF, 0xFF, false},  // every line masked
      {0xFB, 0xFF, false},  // only the cascade open, and the slave closed
      {0x01, 0x00, false},  // without the clock only IRQ 0 could end it, and it is masked
      {0x00, 0xFF, true}};  // the next tick ends it
  for (const Case& c : cases) {
    SetUp();
    ProgramPics(c.master, c.slave);
    HwEnableInterrupts();
    SimStop why = SimCatchStop([] { HwHalt(); });
    EXPECT_EQ(why == SimStop::kNone, c.returns) << std::hex << int(c.master) << " " << int(c.slave);
    EXPECT_EQ(why == SimStop::kNone ? SimStop::kNone : SimStop::kHaltedForever, why);
    HwDisableInterrupts();
  }
}

TEST_F(Cpu, HaltWithInterruptsOffEndsTheProcess) {
  EXPECT_EXIT(HwHalt(), ::testing::ExitedWithCode(SIM_EXIT_HALTED), "halted for good");
}

TEST_F(Cpu, HaltForeverCanBlockInstead) {
  EXPECT_EXIT(
      {
        SimSetHaltForeverBlocks(true);
        signal(SIGALRM, SIG_DFL);
        alarm(1);  // its default action ends the blocked process
        HwHalt();
      },
      ::testing::KilledBySignal(SIGALRM), "");
}

TEST_F(Cpu, StateIsSaneAfterACaughtStop) {
  ProgramPics(0x00, 0x00);
  EXPECT_EQ(SimCatchStop([] {
              RealModeRegs r{};
              SimSetBiosService(0x50, [](RealModeRegs&) { HwResetCpu(); });
              HwRealModeCall(0x50, &r, &r);
            }),
            SimStop::kReset);
  EXPECT_FALSE(SimInRealMode());
  HwEnableInterrupts();
  SimRaiseIrq(3);
  EXPECT_EQ(DeliveredIrqs(), (std::vector<uint32_t>{3}));
}

TEST_F(Cpu, IdleLimitEndsAHaltLoopThatChangesNothing) {
  ProgramPics(0x00, 0x00);
  SimSetIdleHaltLimit(50);
  HwEnableInterrupts();
  EXPECT_EQ(SimCatchStop([] {
              for (int i = 0; i < 1000; ++i) HwHalt();
            }),
            SimStop::kHaltedForever);
  EXPECT_GE(SimPitTicks(), 50u);
  EXPECT_LE(SimPitTicks(), 52u);
}

TEST_F(Cpu, ScreenChangesAndPortWritesKeepTheMachineAwake) {
  struct Case { void (*work)(int); } cases[] = {
      {[](int i) { static_cast<volatile uint16_t*>(PhysPtr(0xB8000))[0] = static_cast<uint16_t>(0x0741 + i); }},
      {[](int i) { PortWrite8(0x80, static_cast<uint8_t>(i)); }},
      {[](int) { BiosCall(0x12, RealModeRegs{}); }}};
  for (const Case& c : cases) {
    SetUp();
    ProgramPics(0x00, 0x00);
    SimSetIdleHaltLimit(50);
    HwEnableInterrupts();
    static void (*work)(int);
    work = c.work;
    EXPECT_EQ(SimCatchStop([] {
                for (int i = 0; i < 400; ++i) {
                  if (i % 40 == 0) work(i);
                  HwHalt();
                }
              }),
              SimStop::kNone);
    HwDisableInterrupts();
  }
}

TEST_F(Cpu, DescriptorTablesAreKeptAsLoaded) {
  uint8_t gdt[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0x9A, 0xCF, 0};
  HwLoadGdt(gdt, sizeof(gdt) - 1);
  gdt[8] = 0;
  EXPECT_EQ(SimGdtBase(), gdt);
  EXPECT_EQ(SimGdtLimit(), 15);
  ASSERT_EQ(SimGdtAtLoad().size(), 16u);
  EXPECT_EQ(SimGdtAtLoad()[8], 0xFF);
  uint8_t idt[256 * 8] = {};
  HwLoadIdt(idt, sizeof(idt) - 1);
  EXPECT_EQ(SimIdtBase(), idt);
  EXPECT_EQ(SimIdtLimit(), 0x7FF);
  EXPECT_EQ(SimIdtAtLoad().size(), sizeof(idt));
  HwReloadCs(0x28);
  EXPECT_EQ(SimCs(), 0x28);
  SimInit();
  EXPECT_EQ(SimCs(), 0x08);
  EXPECT_EQ(SimGdtBase(), nullptr);
}

TEST_F(Cpu, RegistersOfAFlatProtectedModeMachine) {
  EXPECT_EQ(HwReadCr0(), 0x11u);
  EXPECT_EQ(HwReadCr2() | HwReadCr3() | HwReadCr4(), 0u);
  EXPECT_EQ(HwReadSs(), 0x10);
  SimSetSs(0x38);
  EXPECT_EQ(HwReadSs(), 0x38);
  HwFinit();
  HwFinit();
  EXPECT_EQ(SimFinitCount(), 2u);
}

TEST_F(Cpu, EntryStubsAreDistinct) {
  std::vector<uint32_t> seen;
  for (uint32_t v = 0; v < 32; ++v) seen.push_back(HwExceptionStub(v));
  for (uint32_t n = 0; n < 16; ++n) seen.push_back(HwIrqStub(n));
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_NE(seen[i], 0u);
    for (size_t j = 0; j < i; ++j) EXPECT_NE(seen[i], seen[j]);
  }
  EXPECT_EQ(HwIrqStub(16), 0u);
  EXPECT_EQ(HwExceptionStub(32), 0u);
}

sigjmp_buf g_fault_return;
ExceptionFrame g_fault;
bool g_fault_interrupts_on;

void FaultHook(ExceptionFrame* frame) {
  g_fault = *frame;
  g_fault_interrupts_on = SimInterruptsEnabled();
  siglongjmp(g_fault_return, 1);
}

TEST_F(Cpu, HostFaultsBecomeProcessorExceptions) {
  struct Case { void (*code)(); uint32_t vector, offset; } cases[] = {
      {FaultInvalidOpcode, 6, 0}, {FaultDivide, 0, 2}, {FaultBadAddress, 13, 0}, {FaultBreakpoint, 3, 1}};
  SimSetExceptionHook(FaultHook);
  SimTrapFaults(true);
  for (const Case& c : cases) {
    g_fault = ExceptionFrame{};
    HwEnableInterrupts();
    if (sigsetjmp(g_fault_return, 1) == 0) {
      c.code();
      ADD_FAILURE() << "no fault";
    }
    EXPECT_EQ(g_fault.vector, c.vector);
    EXPECT_EQ(g_fault.eip, reinterpret_cast<uintptr_t>(c.code) + c.offset) << c.vector;
    EXPECT_EQ(g_fault.cs, 0x08u);
    EXPECT_NE(g_fault.esp, 0u);
    EXPECT_FALSE(g_fault_interrupts_on);
  }
  SimTrapFaults(false);
}
}  // namespace
