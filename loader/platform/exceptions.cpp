// Exception gates and the exception report.
#include "loader/platform/platform.h"
#include "loader/platform/irq_internal.h"
#include "loader/console/console.h"
#include "loader/boot/boot.h"

namespace {
// Vectors 2 (NMI) and 15 get no gate.
constexpr uint8_t kExceptionVectors[] = {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19};
constexpr uint16_t kInterruptGate = 0x8E00;

void PrintRegisterLines(const ExceptionFrame* f) {
  ConsolePrint("EAX: 0x%08x  EBX: 0x%08x  ECX: 0x%08x  EDX: 0x%08x\r\n", f->eax, f->ebx, f->ecx, f->edx);
  ConsolePrint("ESP: 0x%08x  EBP: 0x%08x  EDI: 0x%08x  ESI: 0x%08x\r\n", f->esp, f->ebp, f->edi, f->esi);
  ConsolePrint("CR0: 0x%08x  CR2: 0x%08x  CR3: 0x%08x  CR4: 0x%08x\r\n", HwReadCr0(), HwReadCr2(),
               HwReadCr3(), HwReadCr4());
}
}  // namespace

void ExceptionGatesInstall() {
  for (uint8_t v : kExceptionVectors) IdtSetGate(v, HwExceptionStub(v), kInterruptGate);
}

void ExceptionEntry(ExceptionFrame* frame) { ExceptionReport(frame); }

void ExceptionReport(const ExceptionFrame* f) {
  // The loader's own fault: show the registers and restart at once; no crash report is kept.
  ConsolePrint("\r\n");
  PrintRegisterLines(f);
  if (f->vector == IRQ_STORM_VECTOR) {
    char handlers[128];
    IrqHandlerList(f->error_code, handlers, sizeof(handlers));
    ConsolePrint("Exception IRQ%u-Storm, HNDLRS: %s\r\n", f->error_code, handlers);
  } else {
    ConsolePrint("Exception 0x%x, Addr 0x%x:0x%x, EFLAGS: 0x%x\r\n", f->vector, f->cs, f->eip, f->eflags);
  }
  ConsolePrint("Exception originated from core loader\r\n");
  RebootMachine(1);
}

void FatalError(const char* text) {
  ConsolePrint("Fatal error: %s", text);
  for (;;) HwHalt();
}
