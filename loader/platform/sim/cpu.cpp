// The simulated processor: interrupt flag and delivery, halt, stops (reset, halt for good), descriptor
// tables, control registers, and host faults turned into processor exceptions.
#include <atomic>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include "loader/platform/sim/sim_internal.h"
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

// Weak, so that a test binary without the loader's interrupt layer still links; the sim then
// acknowledges and drops what it would have delivered.
void IrqEntry(uint32_t irq, uint32_t* entry) __attribute__((weak));
void ExceptionEntry(ExceptionFrame* frame) __attribute__((weak));

namespace {
// A stop leaves by a jump, not by unwinding: it may come from inside an interrupt delivered to
// module code, whose frames carry no unwind tables.
struct CatchFrame {
  sigjmp_buf env;
  CatchFrame* outer;
};
CatchFrame* g_catch = nullptr;
SimStop g_stop_why = SimStop::kNone;

constexpr uint16_t kBootCs = 0x08, kBootSs = 0x10;
constexpr int kFaultSignals[] = {SIGILL, SIGFPE, SIGSEGV, SIGBUS, SIGTRAP};
constexpr int kFaultSignalCount = sizeof(kFaultSignals) / sizeof(kFaultSignals[0]);

volatile sig_atomic_t g_depth = 0;       // open device-model sections
volatile sig_atomic_t g_clock_tick = 0;  // a clock signal came while a section was open
volatile bool g_if = false;
volatile bool g_stopping = false;        // unwinding to SimCatchStop: deliver nothing on the way
int g_catch_depth = 0;
bool g_halt_blocks = false;
uint32_t g_deliveries = 0;
uint32_t g_reset_requests = 0;

uint32_t g_activity = 0;
uint32_t g_idle_limit = 0;
bool g_idle_valid = false;
uint32_t g_idle_activity = 0, g_idle_hash = 0, g_idle_since = 0;

SimIrqHook g_irq_hook = nullptr;
SimExceptionHook g_exception_hook = nullptr;
uint16_t g_cs = kBootCs, g_ss = kBootSs;
uint32_t g_finit = 0;
const void* g_gdt_base = nullptr;
const void* g_idt_base = nullptr;
uint16_t g_gdt_limit = 0, g_idt_limit = 0;
std::vector<uint8_t> g_gdt_copy, g_idt_copy;

bool g_trapping = false;
struct sigaction g_saved_fault_actions[kFaultSignalCount];

// Stand-ins for the entry stubs: distinct addresses for the IDT gates; nothing jumps there.
alignas(16) const uint8_t g_exception_stubs[32][16] = {};
alignas(16) const uint8_t g_irq_stubs[16][16] = {};

void Barrier() { std::atomic_signal_fence(std::memory_order_seq_cst); }
void RawLeave() {
  Barrier();
  g_depth = g_depth - 1;
}

void DeliverPending(uint32_t eip, const ucontext_t* uc) {
  for (;;) {
    sim::Enter();
    sim::TakeClockTick();
    uint8_t vector = 0;
    int irq = -1;
    if (g_if && !sim::InRealMode()) irq = sim::PicAcknowledge(&vector);
    if (irq >= 0) {
      g_if = false;
      ++g_deliveries;
      if (irq != 0) sim::CountActivity();
    }
    RawLeave();
    // A tick noted while the section was open still has to be taken.
    if (irq < 0) {
      if (!g_clock_tick) return;
      continue;
    }
    uint32_t eflags = uc ? static_cast<uint32_t>(uc->uc_mcontext.gregs[REG_EFL]) : 0x2;
    sim::CallIrqHook(static_cast<uint32_t>(irq), eip, g_cs, eflags | sim::kIfFlag, uc);
    g_if = true;  // IRET
  }
}

void LeaveWith(uint32_t eip, const ucontext_t* uc) {
  RawLeave();
  if (g_depth > 0 || g_stopping) return;
  DeliverPending(eip, uc);
}

[[noreturn]] void HaltForever() { sim::Stop(SimStop::kHaltedForever); }

// Blocks until the clock signal came (it only notes the tick: a section is open).
void WaitForClock() {
  sigset_t alarm, old;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  pthread_sigmask(SIG_BLOCK, &alarm, &old);
  if (!g_clock_tick) {
    sigset_t wait = old;
    sigdelset(&wait, SIGALRM);
    sigsuspend(&wait);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void CheckIdle() {
  if (!g_idle_limit) return;
  uint32_t hash = sim::VgaTextHash();
  uint32_t now = SimPitTicks();
  if (!g_idle_valid || g_activity != g_idle_activity || hash != g_idle_hash) {
    g_idle_valid = true;
    g_idle_activity = g_activity;
    g_idle_hash = hash;
    g_idle_since = now;
  } else if (now - g_idle_since >= g_idle_limit) {
    HaltForever();
  }
}

void FillRegisters(ExceptionFrame* f, const ucontext_t* uc) {
  const greg_t* g = uc->uc_mcontext.gregs;
  f->eflags = static_cast<uint32_t>(g[REG_EFL]);
  f->eip = static_cast<uint32_t>(g[REG_EIP]);
  f->edi = static_cast<uint32_t>(g[REG_EDI]);
  f->esi = static_cast<uint32_t>(g[REG_ESI]);
  f->ebp = static_cast<uint32_t>(g[REG_EBP]);
  f->esp = static_cast<uint32_t>(g[REG_ESP]);
  f->ebx = static_cast<uint32_t>(g[REG_EBX]);
  f->edx = static_cast<uint32_t>(g[REG_EDX]);
  f->ecx = static_cast<uint32_t>(g[REG_ECX]);
  f->eax = static_cast<uint32_t>(g[REG_EAX]);
}

uint32_t FaultVector(int sig, int code) {
  switch (sig) {
    case SIGILL: return 6;
    case SIGFPE: return code == FPE_INTDIV || code == FPE_INTOVF ? 0 : 16;
    case SIGTRAP: return code == TRAP_TRACE ? 1 : 3;
    default: return 13;
  }
}

void OnFault(int sig, siginfo_t* info, void* context) {
  // A fault inside the simulator itself is a bug of the simulator: let it crash.
  if (g_depth > 0 || !g_exception_hook) {
    signal(sig, SIG_DFL);
    return;
  }
  ExceptionFrame f{};
  f.vector = FaultVector(sig, info->si_code);
  f.cs = g_cs;
  FillRegisters(&f, static_cast<const ucontext_t*>(context));
  bool was_on = g_if;
  g_if = false;  // interrupt gate
  g_exception_hook(&f);
  g_if = was_on;
}

void OnClock(int, siginfo_t*, void* context) { sim::ClockSignal(static_cast<const ucontext_t*>(context)); }

void WriteScreenToStderr() {
  static char text[80 * 50 + 64];
  size_t n = SimScreenTextTo(text, sizeof(text));
  fwrite(text, 1, n, stderr);
  fputc('\n', stderr);
}
}  // namespace

namespace sim {
void Enter() {
  g_depth = g_depth + 1;
  Barrier();
}

void Leave(uint32_t eip) { LeaveWith(eip, nullptr); }

void TakeClockTick() {
  if (!g_clock_tick) return;
  g_clock_tick = 0;
  PitEdge();
}

void ClockSignal(const ucontext_t* uc) {
  if (g_depth > 0 || g_stopping) {
    g_clock_tick = 1;
    return;
  }
  Enter();
  PitEdge();
  LeaveWith(static_cast<uint32_t>(uc->uc_mcontext.gregs[REG_EIP]), uc);
}

void CallIrqHook(uint32_t irq, uint32_t eip, uint16_t cs, uint32_t eflags, const ucontext_t* uc) {
  // pushad order from the lowest address: EDI, ESI, EBP, ESP, EBX, EDX, ECX, EAX; then EIP, CS, EFLAGS.
  uint32_t frame[11] = {};
  if (uc) {
    const greg_t* g = uc->uc_mcontext.gregs;
    const int order[8] = {REG_EDI, REG_ESI, REG_EBP, REG_ESP, REG_EBX, REG_EDX, REG_ECX, REG_EAX};
    for (int i = 0; i < 8; ++i) frame[i] = static_cast<uint32_t>(g[order[i]]);
  } else {
    frame[3] = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
  }
  frame[8] = eip;
  frame[9] = cs;
  frame[10] = eflags;
  if (g_irq_hook) {
    g_irq_hook(irq, &frame[8]);
    return;
  }
  Enter();
  if (irq >= 8) PicWrite(0xA0, 0x20);
  PicWrite(0x20, 0x20);
  RawLeave();
}

void CountActivity() { ++g_activity; }

void CpuReset() {
  g_if = false;
  g_cs = kBootCs;
  g_ss = kBootSs;
  g_finit = 0;
  g_gdt_base = g_idt_base = nullptr;
  g_gdt_limit = g_idt_limit = 0;
  g_gdt_copy.clear();
  g_idt_copy.clear();
  g_irq_hook = IrqEntry;
  g_exception_hook = ExceptionEntry;
  g_halt_blocks = false;
  g_idle_limit = 0;
  g_idle_valid = false;
  SimTrapFaults(false);
}

void ClearResetRequests() { g_reset_requests = 0; }

void Stop(SimStop why) {
  if (g_catch) {
    g_stopping = true;
    g_stop_why = why;
    if (g_ss == 0x38) ForgetModuleFrames();  // the module stack segment
    siglongjmp(g_catch->env, 1);
  }
  if (why == SimStop::kHaltedForever && g_halt_blocks) {
    for (;;) pause();
  }
  WriteScreenToStderr();
  fprintf(stderr, "sim: %s\n", why == SimStop::kReset ? "machine reset" : "halted for good");
  exit(why == SimStop::kReset ? SIM_EXIT_RESET : SIM_EXIT_HALTED);
}

void RequestReset() {
  ++g_reset_requests;
  UartMachineReset();
  Stop(SimStop::kReset);
}

void InstallClockHandler() {
  struct sigaction sa {};
  sa.sa_sigaction = OnClock;
  // No deferral: a handler that never returns (a module ended from its IRQ) must not leave it blocked.
  sa.sa_flags = SA_SIGINFO | SA_NODEFER | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, nullptr);
}
}  // namespace sim

SimStop SimCatchStop(void (*fn)(void* arg), void* arg) {
  const sig_atomic_t depth = g_depth;
  const uint16_t ss = g_ss;  // a stop inside a module leaves its stack segment behind
  const bool real_mode = sim::InRealMode();  // and one inside a BIOS routine its mode
  CatchFrame frame;
  frame.outer = g_catch;
  g_catch = &frame;
  ++g_catch_depth;
  g_stop_why = SimStop::kNone;
  if (sigsetjmp(frame.env, 1) == 0) {
    fn(arg);
  } else {
#if defined(__SANITIZE_ADDRESS__)
    // The frames jumped over keep the sanitizer's poison; the stack below this frame is dead.
    uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) & ~static_cast<uintptr_t>(7);
    __asan_unpoison_memory_region(reinterpret_cast<void*>(here - 0x40000), 0x40000);
#endif
    g_depth = depth;
    g_ss = ss;
    sim::SetInRealMode(real_mode);
    g_stopping = false;
  }
  g_catch = frame.outer;
  --g_catch_depth;
  SimStop why = g_stop_why;
  g_stop_why = SimStop::kNone;
  return why;
}

void SimSetHaltForeverBlocks(bool block) { g_halt_blocks = block; }
void SimSetIdleHaltLimit(uint32_t ticks) {
  g_idle_limit = ticks;
  g_idle_valid = false;
}
uint32_t SimResetRequests() { return g_reset_requests; }

void SimSetIrqHook(SimIrqHook hook) { g_irq_hook = hook ? hook : IrqEntry; }
void SimSetExceptionHook(SimExceptionHook hook) { g_exception_hook = hook ? hook : ExceptionEntry; }

void SimTrapFaults(bool on) {
  if (on == g_trapping) return;
  g_trapping = on;
  for (int i = 0; i < kFaultSignalCount; ++i) {
    if (on) {
      struct sigaction sa {};
      sa.sa_sigaction = OnFault;
      sa.sa_flags = SA_SIGINFO | SA_NODEFER;
      sigemptyset(&sa.sa_mask);
      sigaction(kFaultSignals[i], &sa, &g_saved_fault_actions[i]);
    } else {
      sigaction(kFaultSignals[i], &g_saved_fault_actions[i], nullptr);
    }
  }
}

void SimRaiseIrq(uint32_t irq) {
  SIM_SECTION;
  sim::PicRaise(irq, true);
}

bool SimInterruptsEnabled() { return g_if; }
void SimSetSs(uint16_t ss) { g_ss = ss; }
const void* SimGdtBase() { return g_gdt_base; }
uint16_t SimGdtLimit() { return g_gdt_limit; }
const void* SimIdtBase() { return g_idt_base; }
uint16_t SimIdtLimit() { return g_idt_limit; }
const std::vector<uint8_t>& SimGdtAtLoad() { return g_gdt_copy; }
const std::vector<uint8_t>& SimIdtAtLoad() { return g_idt_copy; }
uint16_t SimCs() { return g_cs; }
uint32_t SimFinitCount() { return g_finit; }

uint32_t HwSaveDisableInterrupts() {
  bool was_on = g_if;
  g_if = false;
  Barrier();
  return was_on ? 0x202 : 0x002;
}

void HwRestoreInterrupts(uint32_t saved) {
  SIM_SECTION;
  g_if = (saved & sim::kIfFlag) != 0;
}

void HwEnableInterrupts() {
  SIM_SECTION;
  g_if = true;
}

void HwDisableInterrupts() {
  g_if = false;
  Barrier();
}

void HwHalt() {
  const uint32_t eip = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__builtin_return_address(0)));
  const uint32_t before = g_deliveries;
  while (g_deliveries == before) {
    sim::Enter();
    sim::TakeClockTick();
    if (!g_if || sim::PicAllMasked()) HaltForever();
    CheckIdle();
    if (!sim::PicPending()) {
      if (sim::ClockRunning()) {
        WaitForClock();
        sim::TakeClockTick();
      } else {
        sim::PitEdge();  // simulated time: the halt lasts until the next tick
        if (!sim::PicPending()) HaltForever();
      }
    }
    LeaveWith(eip, nullptr);
  }
}

void HwResetCpu() {
  // Only reached when the reset ports did not reset the machine: the triple fault.
  sim::RequestReset();
}

void HwLoadGdt(const void* base, uint16_t limit) {
  g_gdt_base = base;
  g_gdt_limit = limit;
  const uint8_t* p = static_cast<const uint8_t*>(base);
  g_gdt_copy.assign(p, p + limit + 1);
}

void HwLoadIdt(const void* base, uint16_t limit) {
  g_idt_base = base;
  g_idt_limit = limit;
  const uint8_t* p = static_cast<const uint8_t*>(base);
  g_idt_copy.assign(p, p + limit + 1);
}

void HwReloadCs(uint16_t selector) { g_cs = selector; }
// Protected mode without paging, with the x87 present (ET): what the boot stub leaves.
uint32_t HwReadCr0() { return 0x00000011; }
uint32_t HwReadCr2() { return 0; }
uint32_t HwReadCr3() { return 0; }
uint32_t HwReadCr4() { return 0; }
uint16_t HwReadSs() { return g_ss; }

void HwFinit() {
  asm volatile("fninit");
  ++g_finit;
}

// The host process gives no debug registers; a simulated module's stack stays unguarded.
void HwSetWriteWatch(uint32_t) {}

uint32_t HwExceptionStub(uint32_t vector) {
  return vector < 32 ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_exception_stubs[vector])) : 0;
}

uint32_t HwIrqStub(uint32_t irq) {
  return irq < 16 ? static_cast<uint32_t>(reinterpret_cast<uintptr_t>(g_irq_stubs[irq])) : 0;
}
