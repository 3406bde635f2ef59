// Interrupt-layer details shared with the tests.
#pragma once
#include <stdint.h>
#include <stddef.h>

// Set around every real-mode call: no deferred work runs inside one.
void SetRealModeCallFlag(bool on);
uint32_t IrqHandlerCount(uint32_t irq);
uint32_t* IrqInterruptEntryPointer();
