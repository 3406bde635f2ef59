/* Processor tables, interrupts, real-mode calls, timers and the clock. */
#ifndef HALDRUNE_SDK_PLATFORM_H
#define HALDRUNE_SDK_PLATFORM_H

#include "base.h"

/* Declares the C interface to descriptor bases, interrupt handlers, real-mode calls, a timer
   callback and the clock; the handle IRQ_Register returns is what the stop, resume and unregister
   calls take. */
HALDRUNE_BEGIN_DECLS

/* The 46-byte register block of RealModeInt. */
typedef struct __attribute__((packed)) RealModeRegs {
  /* Eight 32-bit and seven 16-bit fields give 32 + 14 = 46 bytes; unpacked, 4-byte alignment would
     pad the block to 48. */
  uint32_t eax, ecx, edx, ebx, esi, edi, esp, ebp;
  uint16_t ss, cs, ds, es, fs, gs, flags;
} RealModeRegs;

typedef struct InterruptLocation {
  uint32_t eip, cs, eflags;
} InterruptLocation;

/* UTC, year with four digits. */
typedef struct ClockTime {
  /* Seconds come first, so a positional initializer for 12:30:00 begins {0, 30, 12}, and weekday
     precedes day. */
  uint16_t second, minute, hour, weekday, day, month, year;
} ClockTime;

typedef int (*IrqHandlerFn)(uint32_t context);
typedef void (*HiResTimerFn)(void* argument);

void GDT_SetBaseAddr(int32_t selector, uint32_t base);
HandleHeader* IRQ_Register(uint32_t context, uint16_t irq, IrqHandlerFn handler, int shared, int realmode);
int IRQ_Stop(HandleHeader* handle);
int IRQ_Resume(HandleHeader* handle);
int IRQ_Unregister(HandleHeader* handle);
InterruptLocation* IRQ_GetInterruptLocation(InterruptLocation* out);
int RealModeInt(uint32_t intno, const RealModeRegs* in, RealModeRegs* out);
int RegisterHiResTimer(HiResTimerFn fn, void* argument);
/* Takes no handle or callback, unlike IRQ_Unregister, so the caller cannot name a registration to
   end. */
int UnregisterHiResTimer(void);
uint32_t GetHiResTimerFreq(void);
ClockTime* GetUTCTime(void);
int SetUTCTime(const ClockTime* time);

HALDRUNE_END_DECLS

#endif
