// Subsystem 7 above the hardware: descriptor tables and exceptions, interrupt controllers and IRQ
// handlers, the real-mode call, the timer tick and delays.
#pragma once
#include <stdint.h>
#include "loader/platform/hw.h"

struct HandleHeader;

// Start-up of this layer with interrupts off: descriptor tables, interrupt controllers, exception
// gates, the real-mode bridge, the IRQ tables and the deferred-work pool.
void PlatformInit();

// Processor tables and exceptions.
#define IRQ_STORM_VECTOR 0xF0000000u
#define SEL_CODE 0x08
#define SEL_DATA 0x10
#define SEL_BRIDGE_CODE16 0x18
#define SEL_DATA16 0x20
#define SEL_BRIDGE_CODE32 0x28
#define SEL_BRIDGE_DATA32 0x30
#define SEL_MODULE_STACK 0x38
#define BRIDGE_BASE 0x7C00u
#define TRANSFER_BUFFER 0x38000u
#define TRANSFER_BUFFER_SIZE 0x10000u

void CpuTablesInit();        // GDT, CS reload, empty IDT
void ExceptionGatesInstall();
void IdtSetGate(uint32_t vector, uint32_t handler, uint16_t type);
bool InModuleContext();
void ExceptionReport(const ExceptionFrame* frame);
const uint8_t* GdtBytes();  // the eight descriptors, for tests
extern "C" {
void GDT_SetBaseAddr(int32_t selector, uint32_t base);
[[noreturn]] void FatalError(const char* text);
}

// Interrupts.
struct InterruptLocation { uint32_t eip, cs, eflags; };
typedef int (*IrqHandlerFn)(uint32_t context);
typedef void (*DeferredFn)(uint32_t argument);
void PicInit();
void PicMask(uint32_t irq);
void PicUnmask(uint32_t irq);
void PicEndOfInterrupt(uint32_t irq);
uint8_t PicMaskByte(int slave);
void IrqLayerInit();
void DeferredWorkInit();
int QueueDeferredWork(DeferredFn fn, uint32_t argument);
void IrqDispatch(uint32_t irq, bool hardware);
void IrqReplay();
uint32_t IrqOccurrences(uint32_t irq);
int32_t IrqCurrent();
bool InRealModeCall();
extern "C" {
HandleHeader* IRQ_Register(uint32_t context, uint16_t irq, IrqHandlerFn handler, int shared, int realmode);
int IRQ_Stop(HandleHeader* handle);
int IRQ_Resume(HandleHeader* handle);
int IRQ_Unregister(HandleHeader* handle);
InterruptLocation* IRQ_GetInterruptLocation(InterruptLocation* out);
}

// Real-mode calls.
void BridgeInstall();
extern "C" int RealModeInt(uint32_t intno, const RealModeRegs* in, RealModeRegs* out);

// Timer.
typedef void (*HiResTimerFn)(void* argument);
void TimerInstall();
int TimerTick(uint32_t context);
uint32_t TickCount();
void DelayMs(uint32_t ms);
extern "C" {
int RegisterHiResTimer(HiResTimerFn fn, void* argument);
int UnregisterHiResTimer();
uint32_t GetHiResTimerFreq();
}

// PCI configuration space and the speaker.
uint8_t PciConfigRead8(uint8_t bus, uint8_t devfn, uint8_t reg);
// A tone of frequency Hz for duration_ms (silence outside 21..32766 Hz), then the speaker off.
void Beep(uint32_t frequency, uint32_t duration_ms);

// CMOS real-time clock and the clock state used by the system message log.
struct ClockTime { uint16_t second, minute, hour, weekday, day, month, year; };
bool RtcRead(ClockTime* out);
bool ClockIsSet();
void ClockInit();
extern "C" ClockTime* GetUTCTime();  // the software clock itself (UTC)
