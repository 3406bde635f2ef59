// Interrupt-layer details shared with the tests.
#pragma once
#include <stdint.h>
#include <stddef.h>

uint32_t IrqHandlerCount(uint32_t irq);
uint32_t* IrqInterruptEntryPointer();
