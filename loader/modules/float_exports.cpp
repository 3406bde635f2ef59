// Floating-point support the modules' compilers expect from the loader they link against.
#include "loader/modules/modules.h"

extern "C" {
uint32_t _fltused = 0x9875;
}

// _ftol: st(0) to an integer, truncating toward zero whatever the rounding mode is, popped; the
// caller's control word is put back. The 64-bit result is in EDX:EAX.
asm(R"(
	.pushsection .text
	.globl _ftol
	.type _ftol, @function
_ftol:
	subl $12, %esp
	fnstcw 8(%esp)
	movzwl 8(%esp), %eax
	orl $0x0C00, %eax
	movw %ax, 10(%esp)
	fldcw 10(%esp)
	fistpll (%esp)
	fldcw 8(%esp)
	movl (%esp), %eax
	movl 4(%esp), %edx
	addl $12, %esp
	ret
	.size _ftol, . - _ftol
	.popsection
)");
