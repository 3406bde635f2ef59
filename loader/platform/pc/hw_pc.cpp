// The platform operations of hw.h on a bare-metal i386 PC.
#include "loader/platform/hw.h"
#include "loader/platform/pc/bridge.h"

extern "C" {
extern const uint32_t pc_exception_stubs[];
extern const uint32_t pc_irq_stubs[];
extern const uint8_t pc_bridge_start[];
extern const uint8_t pc_bridge_end[];
}

namespace {
constexpr uint32_t kExceptionStubCount = 20;
constexpr uint32_t kIrqLines = 16;
constexpr uint32_t kEflagsIf = 1u << 9;
constexpr uint32_t kCr0Paging = 1u << 31;
static_assert(sizeof(RealModeRegs) == PC_BRIDGE_REGS_SIZE, "the bridge's register block");

struct __attribute__((packed)) TablePointer {
  uint16_t limit;
  uint32_t base;
};

struct __attribute__((packed)) FarPointer {
  uint32_t offset;
  uint16_t selector;
};

void WriteCr0(uint32_t value) { asm volatile("movl %0, %%cr0" : : "r"(value) : "memory"); }
void WriteCr3(uint32_t value) { asm volatile("movl %0, %%cr3" : : "r"(value) : "memory"); }

// Far call into the bridge through its 32-bit code selector; the entry keeps every register.
void BridgeCall(uint32_t slot, uint32_t arg1, uint32_t arg2) {
  FarPointer target;
  PhysRead(PC_BRIDGE_BASE + slot, &target.offset, sizeof(target.offset));
  target.selector = PC_SEL_BRIDGE_CODE32;
  asm volatile(
      "pushl %[arg2]\n\t"
      "pushl %[arg1]\n\t"
      "lcall *(%[target])\n\t"
      "addl $8, %%esp"
      :
      : [target] "r"(&target), [arg1] "r"(arg1), [arg2] "r"(arg2)
      : "memory", "cc");
}
}  // namespace

uint8_t PortRead8(uint16_t port) {
  uint8_t value;
  asm volatile("inb %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

uint16_t PortRead16(uint16_t port) {
  uint16_t value;
  asm volatile("inw %1, %0" : "=a"(value) : "Nd"(port));
  return value;
}

void PortWrite8(uint16_t port, uint8_t value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

void PortWrite16(uint16_t port, uint16_t value) { asm volatile("outw %0, %1" : : "a"(value), "Nd"(port)); }

void PortWrite32(uint16_t port, uint32_t value) { asm volatile("outl %0, %1" : : "a"(value), "Nd"(port)); }

// String moves rather than memcpy: address 0 (the vector table) is a valid source here.
void PhysRead(uint32_t addr, void* dst, uint32_t len) {
  asm volatile("rep movsb" : "+D"(dst), "+S"(addr), "+c"(len) : : "memory");
}

void PhysWrite(uint32_t addr, const void* src, uint32_t len) {
  asm volatile("rep movsb" : "+D"(addr), "+S"(src), "+c"(len) : : "memory");
}

void PhysWrite8(uint32_t addr, uint8_t value) {
  asm volatile("movb %1, (%0)" : : "r"(addr), "q"(value) : "memory");
}

void HwLoadGdt(const void* base, uint16_t limit) {
  TablePointer p = {limit, reinterpret_cast<uint32_t>(base)};
  asm volatile("lgdtl %0" : : "m"(p) : "memory");
}

void HwLoadIdt(const void* base, uint16_t limit) {
  TablePointer p = {limit, reinterpret_cast<uint32_t>(base)};
  asm volatile("lidtl %0" : : "m"(p) : "memory");
}

void HwReloadCs(uint16_t selector) {
  asm volatile(
      "pushl %0\n\t"
      "pushl $1f\n\t"
      "lret\n"
      "1:"
      :
      : "r"(static_cast<uint32_t>(selector))
      : "memory");
}

uint32_t HwReadCr0() {
  uint32_t v;
  asm volatile("movl %%cr0, %0" : "=r"(v));
  return v;
}

uint32_t HwReadCr2() {
  uint32_t v;
  asm volatile("movl %%cr2, %0" : "=r"(v));
  return v;
}

uint32_t HwReadCr3() {
  uint32_t v;
  asm volatile("movl %%cr3, %0" : "=r"(v));
  return v;
}

uint32_t HwReadCr4() {
  uint32_t v;
  asm volatile("movl %%cr4, %0" : "=r"(v));
  return v;
}

uint16_t HwReadSs() {
  uint16_t v;
  asm volatile("movw %%ss, %0" : "=r"(v));
  return v;
}

uint32_t HwSaveDisableInterrupts() {
  uint32_t flags;
  asm volatile("pushfl\n\tpopl %0\n\tcli" : "=r"(flags) : : "memory");
  return flags & kEflagsIf;
}

void HwRestoreInterrupts(uint32_t saved) {
  if (saved & kEflagsIf) asm volatile("sti" : : : "memory");
}

void HwEnableInterrupts() { asm volatile("sti" : : : "memory"); }
void HwDisableInterrupts() { asm volatile("cli" : : : "memory"); }
void HwFinit() { asm volatile("finit"); }

void HwSetWriteWatch(uint32_t address) {
  // DR7: local enable of DR0 (bit 0), break on data writes (R/W0 = 01), four bytes (LEN0 = 11).
  uint32_t control = address ? 0x000D0001u : 0;
  asm volatile("movl %0, %%dr0\n\tmovl %1, %%dr7" : : "r"(address), "r"(control) : "memory");
}
void HwHalt() { asm volatile("hlt" : : : "memory"); }

// With an empty IDT the breakpoint cannot be delivered: #GP, double fault, triple fault, reset.
void HwResetCpu() {
  TablePointer empty = {0, 0};
  asm volatile("cli\n\tlidtl %0\n\tint3" : : "m"(empty) : "memory");
  for (;;) asm volatile("hlt");
}

uint32_t HwExceptionStub(uint32_t vector) { return vector < kExceptionStubCount ? pc_exception_stubs[vector] : 0; }
uint32_t HwIrqStub(uint32_t irq) { return irq < kIrqLines ? pc_irq_stubs[irq] : 0; }

void HwBridgeInstall() {
  PhysWrite(PC_BRIDGE_BASE, pc_bridge_start, static_cast<uint32_t>(pc_bridge_end - pc_bridge_start));
}

void HwBridgeInitHighVectors() { BridgeCall(PC_BRIDGE_SLOT_INIT_HIGH_VECTORS, 0, 0); }
void HwBridgeHookIrq(uint32_t irq) { BridgeCall(PC_BRIDGE_SLOT_HOOK_IRQ, irq, 0); }
void HwBridgeSetIrqMode(uint32_t irq, uint32_t mode) { BridgeCall(PC_BRIDGE_SLOT_SET_IRQ_MODE, irq, mode); }
void HwBridgeResetPending(uint32_t irq) { BridgeCall(PC_BRIDGE_SLOT_RESET_PENDING, irq, 0); }

uint32_t HwBridgeGetPending(uint32_t irq) {
  uint32_t count = 0;
  BridgeCall(PC_BRIDGE_SLOT_GET_PENDING, irq, reinterpret_cast<uint32_t>(&count));
  return count;
}

// Paging is off and CR3 is 0 while the BIOS runs; both come back afterwards (the code, the stack and
// both blocks are identity-mapped wherever a module turned paging on).
void HwRealModeCall(uint8_t intno, const RealModeRegs* in, RealModeRegs* out) {
  uint32_t cr0 = HwReadCr0();
  uint32_t cr3 = HwReadCr3();
  WriteCr0(cr0 & ~kCr0Paging);
  WriteCr3(0);
  PhysWrite(PC_BRIDGE_BASE + PC_BRIDGE_REGS, in, PC_BRIDGE_REGS_SIZE);
  BridgeCall(PC_BRIDGE_SLOT_INT_CALL, intno, 0);
  PhysRead(PC_BRIDGE_BASE + PC_BRIDGE_REGS, out, PC_BRIDGE_REGS_SIZE);
  WriteCr3(cr3);
  WriteCr0(cr0);
}
