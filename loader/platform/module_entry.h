// Entering and leaving a module's stack. The pc version loads the module stack segment with the
// stack; the sim version marks the segment for InModuleContext and switches the host stack.
#pragma once
#include <stdint.h>

typedef void (*ModuleReturnFn)(uint32_t code);

extern "C" {
// Calls entry(argument) on the stack that ends at stack_top. When the entry returns, on_return gets
// its result on the module stack and must not return. HwEnterModule itself returns, with interrupts
// disabled, the code handed to HwLeaveModule.
uint32_t HwEnterModule(uint32_t stack_top, uint32_t entry, void* argument, ModuleReturnFn on_return);
// Leaves the module from any depth of its stack (also from its interrupt and exception handlers):
// back to the loader's stack and registers saved by the HwEnterModule call that is running.
[[noreturn]] void HwLeaveModule(uint32_t code);
}
