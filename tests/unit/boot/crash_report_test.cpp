// The report of the loader's own exceptions and interrupt storms.
#include <gtest/gtest.h>
#include <vector>
#include "loader/boot/boot.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/simtest.h"
#include "tests/unit/machine.h"

namespace {
ExceptionFrame Frame(uint32_t vector) {
  ExceptionFrame f{};
  f.vector = vector;
  f.eflags = 0x202;
  f.cs = 0x08;
  f.eip = 0x1234;
  f.error_code = 0x40;
  f.eax = 0xA;
  f.ebx = 0xB;
  f.ecx = 0xC;
  f.edx = 0xD;
  f.esp = 0x5000;
  f.ebp = 0x6000;
  f.edi = 0x7;
  f.esi = 0x5;
  return f;
}

int Mine(uint32_t) { return 1; }
int NotMine(uint32_t) { return 0; }

class Irq : public ::testing::Test {
 protected:
  void SetUp() override {
    StartPlatform();
    BootHooksInstall();
  }
  void TearDown() override { HwDisableInterrupts(); }
};
}  // namespace

TEST(ExceptionReportDeath, LoaderFaultPrintsRegistersAndRestarts) {
  SimInit();
  ExceptionFrame f = Frame(13);
  // The error code of a #GP appears in no text.
  EXPECT_EXIT(ExceptionReport(&f), ::testing::ExitedWithCode(SIM_EXIT_RESET),
              "EAX: 0x0000000a  EBX: 0x0000000b  ECX: 0x0000000c  EDX: 0x0000000d *\n"
              "ESP: 0x00005000  EBP: 0x00006000  EDI: 0x00000007  ESI: 0x00000005 *\n"
              "CR0: 0x[0-9a-f]{8}  CR2: 0x[0-9a-f]{8}  CR3: 0x[0-9a-f]{8}  CR4: 0x[0-9a-f]{8} *\n"
              "Exception 0xd, Addr 0x8:0x1234, EFLAGS: 0x202 *\n"
              "Exception originated from core loader");
}

TEST(ExceptionReportDeath, InvalidOpcodeNamesVectorSix) {
  SimInit();
  ExceptionFrame f = Frame(6);
  EXPECT_EXIT(ExceptionReport(&f), ::testing::ExitedWithCode(SIM_EXIT_RESET),
              "Exception 0x6, Addr 0x8:0x1234, EFLAGS: 0x202");
}

TEST_F(Irq, HandlerListNamesHandlersAndContexts) {
  IRQ_Register(0x11, 3, Mine, 1, 0);
  IRQ_Register(0x22, 3, NotMine, 1, 0);
  char buf[128];
  IrqHandlerList(3, buf, sizeof(buf));
  char want[128];
  snprintf(want, sizeof(want), "0x%08x:0x00000011, 0x%08x:0x00000022",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(Mine)),
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(NotMine)));
  EXPECT_STREQ(buf, want);
}

TEST_F(Irq, StormInLoaderCodeMasksTheLineAndRestarts) {
  IRQ_Register(0x33, 3, Mine, 0, 0);
  EXPECT_EXIT(
      {
        for (int i = 0; i < 100001; ++i) IrqDispatch(3, true);
      },
      ::testing::ExitedWithCode(SIM_EXIT_RESET), "Exception IRQ3-Storm, HNDLRS: 0x");
}
