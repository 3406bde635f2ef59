// The report of a processor exception or an interrupt storm. In a module it becomes the module's
// crash report and the module ends; in the loader's own code the registers go to the console and
// the machine restarts.
#include "loader/boot/boot.h"
#include "loader/boot/exec.h"
#include "loader/console/console.h"
#include "loader/console/input.h"
#include "loader/platform/platform.h"

namespace {
const char kRegisterLines[] =
    "EAX: 0x%08x  EBX: 0x%08x  ECX: 0x%08x  EDX: 0x%08x\r\n"
    "ESP: 0x%08x  EBP: 0x%08x  EDI: 0x%08x  ESI: 0x%08x\r\n"
    "CR0: 0x%08x  CR2: 0x%08x  CR3: 0x%08x  CR4: 0x%08x\r\n";

void RegisterLines(char* out, int size, const ExceptionFrame* f) {
  FormatBuffer(out, size, kRegisterLines, f->eax, f->ebx, f->ecx, f->edx, f->esp, f->ebp, f->edi, f->esi,
               HwReadCr0(), HwReadCr2(), HwReadCr3(), HwReadCr4());
}

// The text goes straight to the UART: a report left in the transmit queue would die with the reset.
void SerialConsoleDirect(bool on) {
  int port = SerialConsolePort();
  if (port >= 0) SerialSetPolledMode(static_cast<uint32_t>(port), on ? 1 : 0);
}

bool StormOf(const ExceptionFrame* f) { return f->vector == IRQ_STORM_VECTOR; }

// A module's fault, or a storm on a line a module's handler serves while that module runs.
bool BelongsToModule(const ExceptionFrame* f) {
  if (!ModuleRunning() || !InModuleContext()) return false;
  return !StormOf(f) || IrqLineHasModuleHandler(f->error_code);
}

[[noreturn]] void LoaderReport(const ExceptionFrame* f) {
  char text[256];
  SerialConsoleDirect(true);
  ConsolePrint("\r\n");
  RegisterLines(text, sizeof(text), f);
  ConsolePrint("%s", text);
  if (StormOf(f)) {
    char handlers[128];
    IrqHandlerList(f->error_code, handlers, sizeof(handlers));
    ConsolePrint("Exception IRQ%u-Storm, HNDLRS: %s\r\n", f->error_code, handlers);
  } else {
    ConsolePrint("Exception 0x%x, Addr 0x%x:0x%x, EFLAGS: 0x%x\r\n", f->vector, f->cs, f->eip, f->eflags);
  }
  ConsolePrint("Exception originated from core loader\r\n");
  // A fault while the reports of a crash are being written must not write more to that volume.
  RestartMachine(!WritingCrashReports());
}

[[noreturn]] void ModuleReport(const ExceptionFrame* f) {
  char reason[1024];
  if (StormOf(f)) {
    char handlers[128];
    IrqHandlerList(f->error_code, handlers, sizeof(handlers));
    FormatBuffer(reason, sizeof(reason), "Exception IRQ%u-Storm, Hndlrs: %s", f->error_code, handlers);
  } else {
    FormatBuffer(reason, sizeof(reason), "Exception %#x occurred at address 0x%x:0x%x", f->vector, f->cs, f->eip);
  }
  CrashReport(reason);
  TextCursor c = CrashTextCursor();
  TextCursorAppend(&c, StackDump(f->esp, 1, CRASH_STACK_WORDS));
  TextCursorAppend(&c, "\r\n");
  if (!StormOf(f)) {
    char text[256];
    RegisterLines(text, sizeof(text), f);
    TextCursorAppend(&c, text);
    FormatBuffer(text, sizeof(text), "Exception 0x%x, Addr 0x%x:0x%x, EFLAGS: 0x%x\r\n", f->vector, f->cs, f->eip,
                 f->eflags);
    TextCursorAppend(&c, text);
  }
  SerialConsoleDirect(true);
  ConsolePrint("%s", CrashText());
  SerialConsoleDirect(false);
  // The line of a storm is masked already and stays so; its dispatch ends here.
  int32_t irq = IrqInService();
  if (irq >= 0) {
    PicEndOfInterrupt(static_cast<uint32_t>(irq));
    IrqAbandonDispatch();
  }
  ModuleAbort();
  RestartMachine(true);  // ModuleAbort does not return while a module runs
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
  if (BelongsToModule(f)) ModuleReport(f);
  LoaderReport(f);
}
