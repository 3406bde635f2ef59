// The report of an exception or an interrupt storm in the loader's own code: the registers on the
// console, then a restart; no crash report is kept.
#include "loader/boot/boot.h"
#include "loader/console/console.h"
#include "loader/platform/platform.h"

namespace {
void PrintRegisterLines(const ExceptionFrame* f) {
  ConsolePrint("EAX: 0x%08x  EBX: 0x%08x  ECX: 0x%08x  EDX: 0x%08x\r\n", f->eax, f->ebx, f->ecx, f->edx);
  ConsolePrint("ESP: 0x%08x  EBP: 0x%08x  EDI: 0x%08x  ESI: 0x%08x\r\n", f->esp, f->ebp, f->edi, f->esi);
  ConsolePrint("CR0: 0x%08x  CR2: 0x%08x  CR3: 0x%08x  CR4: 0x%08x\r\n", HwReadCr0(), HwReadCr2(),
               HwReadCr3(), HwReadCr4());
}
}  // namespace

void IrqHandlerList(uint32_t irq, char* buffer, size_t size) {
  IrqChainEntry chain[16];
  uint32_t n = IrqHandlerChain(irq, chain, 16);
  int pos = 0;
  buffer[0] = 0;
  for (uint32_t i = 0; i < n; ++i) {
    AppendBuffer(buffer, static_cast<int>(size), &pos, "%s0x%p:0x%p", i ? ", " : "",
                 reinterpret_cast<void*>(chain[i].handler), reinterpret_cast<void*>(chain[i].context));
  }
}

void ExceptionReport(const ExceptionFrame* f) {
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
