// Module stack switch in the simulator: the host stack pointer moves to the module's stack in the
// user pool and the modelled SS says 0x38 until the module is left. Leaving restores the registers
// saved at entry, so it works from any depth, also from a signal handler delivering an interrupt.
#include "loader/platform/module_entry.h"
#include "loader/platform/hw.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/simtest.h"
#include "loader/platform/sim/sim_internal.h"
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

extern "C" {
uint32_t SimModuleSwitch(uint32_t stack_top, uint32_t entry, void* argument, ModuleReturnFn on_return);
[[noreturn]] void SimModuleBack(uint32_t code);
}

asm(R"(
        .text
        .globl SimModuleSwitch
SimModuleSwitch:
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    20(%esp), %eax
        movl    24(%esp), %ecx
        movl    28(%esp), %edx
        movl    32(%esp), %ebx
        movl    %ebx, sim_module_on_return
        movl    %esp, sim_loader_esp
        movl    %eax, %esp
        pushl   %edx
        call    *%ecx
        pushl   %eax
        call    *sim_module_on_return
        ud2

        .globl SimModuleBack
SimModuleBack:
        movl    4(%esp), %eax
        movl    sim_loader_esp, %esp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret

        .bss
        .align 4
sim_loader_esp:       .long 0
sim_module_on_return: .long 0
        .text
)");

namespace {
uint16_t g_loader_ss = 0;
uint32_t g_stack_top = 0;

}  // namespace

namespace sim {
// Frames left behind on the module stack keep the sanitizer's poison; the stack's memory goes back
// to the user pool, so it must be plain memory again.
void ForgetModuleFrames() {
#if defined(__SANITIZE_ADDRESS__)
  // From a little below this frame (the dead frames beneath it included) up to the top.
  uintptr_t low = (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - 0x2000) & ~static_cast<uintptr_t>(7);
  if (g_stack_top > low) __asan_unpoison_memory_region(reinterpret_cast<void*>(low), g_stack_top - low);
#endif
}
}  // namespace sim

uint32_t HwEnterModule(uint32_t stack_top, uint32_t entry, void* argument, ModuleReturnFn on_return) {
  g_loader_ss = HwReadSs();
  g_stack_top = stack_top;
  SimSetSs(SEL_MODULE_STACK);
  uint32_t code = SimModuleSwitch(stack_top, entry, argument, on_return);
  SimSetSs(g_loader_ss);
  return code;
}

void HwLeaveModule(uint32_t code) {
  HwDisableInterrupts();
  sim::ForgetModuleFrames();
  SimModuleBack(code);
}
