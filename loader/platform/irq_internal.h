// Interrupt-layer details shared by the exception report and the tests.
#pragma once
#include <stdint.h>
#include <stddef.h>

// Formats the handler chain of an IRQ as "0xHANDLER:0xCONTEXT, ..." (at most size - 1 characters).
void IrqHandlerList(uint32_t irq, char* buffer, size_t size);
uint32_t IrqHandlerCount(uint32_t irq);
uint32_t* IrqInterruptEntryPointer();
