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
// The report of an exception or an interrupt storm; the boot layer registers it at start-up and it
// does not return. Without one the machine restarts at once.
typedef void (*ExceptionReportHook)(const ExceptionFrame* frame);
void SetExceptionReportHook(ExceptionReportHook hook);
[[noreturn]] void RaiseExceptionReport(const ExceptionFrame* frame);
// Where FatalError writes its text (the console, once it is there).
typedef void (*FatalTextHook)(const char* text);
void SetFatalTextHook(FatalTextHook hook);
const uint8_t* GdtBytes();  // the eight descriptors, for tests
extern "C" {
[[noreturn]] void FatalError(const char* text);
}

// Interrupts.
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
// The handler chain of an IRQ in calling order (at most max entries), for the storm report.
struct IrqChainEntry { uint32_t handler, context; };
uint32_t IrqHandlerChain(uint32_t irq, IrqChainEntry* out, uint32_t max);
int32_t IrqCurrent();
// The IRQ whose dispatch is running now, or -1 outside a dispatch.
int32_t IrqInService();
// The stack pointer of the code the running dispatch interrupted (0 outside a dispatch).
uint32_t IrqInterruptedStack();
bool IrqLineHasModuleHandler(uint32_t irq);
// A dispatch that ends by leaving the module it interrupted never returns through the entry stub.
void IrqAbandonDispatch();
bool InRealModeCall();

// Real-mode calls.
void BridgeInstall();

// Timer.
void TimerInstall();
int TimerTick(uint32_t context);
// Work of upper layers on every tick (the diskette motor, the serial console's Esc timeout); a
// hook is kept once however often it is added. False when every slot is taken.
typedef void (*TickHook)();
bool AddTickHook(TickHook hook);
uint32_t TickCount();
void DelayMs(uint32_t ms);

// PCI configuration space and the speaker.
uint8_t PciConfigRead8(uint8_t bus, uint8_t devfn, uint8_t reg);
// A tone of frequency Hz for duration_ms (silence outside 21..32766 Hz), then the speaker off.
void Beep(uint32_t frequency, uint32_t duration_ms);

// CMOS real-time clock and the clock state used by the system message log.
bool RtcRead(ClockTime* out);
bool ClockIsSet();
void ClockInit();
// Writes the RTC (BCD, weekday untouched). 0 with 37 for null or a time the RTC cannot hold and
// read back (fields out of range, a year outside 1980-9999); 0 with -1 when the RTC stays busy.
bool RtcWrite(const ClockTime* time);
// A consistent copy of the time for timestamps: the software clock once set, before that the RTC
// (all zero when it cannot be read). Leaves the last error as it was.
void ClockNow(ClockTime* out);
// Gregorian calendar: leap years divisible by 4 and not by 100, or by 400. Months outside 1-12
// count 31 days.
bool IsLeapYear(uint32_t year);
uint32_t DaysInMonth(uint32_t month, uint32_t year);
