// The platform layer: the only way the loader reaches the machine. Two implementations exist:
// loader/platform/pc (bare-metal i386) and loader/platform/sim (a 32-bit Linux process modelling a PC).
// Code outside loader/platform/{pc,sim} includes this header and nothing platform-specific.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "sdk/haldrune/platform.h"

// The 46-byte register block of a real-mode call (RealModeInt).
static_assert(sizeof(RealModeRegs) == 46, "RealModeRegs must be 46 bytes");

// What an exception entry stub hands to ExceptionReport.
struct ExceptionFrame {
  uint32_t vector, eflags, cs, eip, error_code;
  uint32_t edi, esi, ebp, esp, ebx, edx, ecx, eax;
};

// Ports.
uint8_t PortRead8(uint16_t port);
uint16_t PortRead16(uint16_t port);
void PortWrite8(uint16_t port, uint8_t value);
void PortWrite16(uint16_t port, uint16_t value);
void PortWrite32(uint16_t port, uint32_t value);  // the PCI configuration address port takes 32 bits

// Physical memory. Addresses from 0x10000 up are plain pointers on both platforms; the first 64 KiB
// (vector table, BIOS data area, the bridge) must be reached through these calls.
void PhysRead(uint32_t addr, void* dst, uint32_t len);
void PhysWrite(uint32_t addr, const void* src, uint32_t len);
void PhysWrite8(uint32_t addr, uint8_t value);
inline void* PhysPtr(uint32_t addr) { return reinterpret_cast<void*>(static_cast<uintptr_t>(addr)); }

// Processor.
void HwLoadGdt(const void* base, uint16_t limit);
void HwLoadIdt(const void* base, uint16_t limit);
void HwReloadCs(uint16_t selector);
uint32_t HwReadCr0();
uint32_t HwReadCr2();
uint32_t HwReadCr3();
uint32_t HwReadCr4();
uint16_t HwReadSs();
uint32_t HwSaveDisableInterrupts();  // returns the previous EFLAGS.IF state for HwRestoreInterrupts
void HwRestoreInterrupts(uint32_t saved);
void HwEnableInterrupts();
void HwDisableInterrupts();
void HwFinit();
// A processor watch on writes to the dword at address (debug exception, vector 1); 0 removes it.
// It guards the word below a module's stack, which nothing else would catch without paging.
void HwSetWriteWatch(uint32_t address);
void HwHalt();  // waits for the next interrupt (returns after it when interrupts are enabled)
[[noreturn]] void HwResetCpu();  // last resort after the reset ports: triple fault or process exit

// Entry stubs, for the IDT gates: the address of the stub of an exception vector or of an IRQ line.
uint32_t HwExceptionStub(uint32_t vector);
uint32_t HwIrqStub(uint32_t irq);

// The real-mode bridge. HwBridgeInstall copies the bridge to 0x7C00 (the GDT bases of the bridge
// selectors are set by the caller afterwards). HwRealModeCall does steps 1 and 3-9 of a real-mode call
// (paging off, block copies, the mode switches, the BIOS call); the caller holds interrupts off and
// runs the replay.
void HwBridgeInstall();
void HwBridgeInitHighVectors();
void HwBridgeHookIrq(uint32_t irq);
void HwBridgeSetIrqMode(uint32_t irq, uint32_t mode);
uint32_t HwBridgeGetPending(uint32_t irq);
void HwBridgeResetPending(uint32_t irq);
void HwRealModeCall(uint8_t intno, const RealModeRegs* in, RealModeRegs* out);

// Called by the platform (entry stubs, simulator) into the loader.
// entry points at the interrupted EIP, CS, EFLAGS; the eight pushad registers lie just below it.
void IrqEntry(uint32_t irq, uint32_t* entry);
void ExceptionEntry(ExceptionFrame* frame);
