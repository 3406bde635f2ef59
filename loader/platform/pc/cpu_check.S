/* CheckProcessor: called first by _start, before any compiled code, on the boot stub's stack.
   Returns when the processor has what the build's -march uses (cpu_baseline.h); otherwise puts one
   line on the screen and on COM1 and halts, so that an old PC says why instead of resetting when
   the first newer instruction faults with no exception gate set. 386 instructions only (the
   assembler enforces it), CPUID excepted, which runs only where EFLAGS.ID shows it exists. */
#include "cpu_baseline.h"

#define EFLAGS_ID 0x200000
#define TEXT_SCREEN 0xB8000
#define TEXT_CELLS (80 * 25)
#define LINE_ATTR 0x0F		/* bright white on black */
#define COM1 0x3F8
#define DIVISOR_9600 12		/* the serial console's default rate */
#define THRE_WAIT 100000	/* polls per character; a missing port must not hang us */

#undef i386
	.arch i386
	.text
	.globl CheckProcessor
	.type CheckProcessor, @function
CheckProcessor:
	/* CPUID exists where the ID flag can be changed. */
	pushfl
	popl %eax
	movl %eax, %ecx
	xorl $EFLAGS_ID, %eax
	pushl %eax
	popfl
	pushfl
	popl %eax
	pushl %ecx
	popfl
	xorl %ecx, %eax
	testl $EFLAGS_ID, %eax
	jz too_old
	pushl %ebx
	xorl %eax, %eax
	.arch i486
	cpuid
	.arch i386
	cmpl $1, %eax
	jb 1f
	movl $1, %eax
	.arch i486
	cpuid
	.arch i386
	popl %ebx
	/* Family: bits 8-11; 15 there means the extended family (bits 20-27) is added. */
	movl %eax, %ecx
	shrl $8, %ecx
	andl $0xF, %ecx
	cmpl $0xF, %ecx
	jne 2f
	shrl $20, %eax
	andl $0xFF, %eax
	addl %eax, %ecx
2:	cmpl $HLD_CPU_FAMILY, %ecx
	jb too_old
	andl $HLD_CPU_EDX, %edx
	cmpl $HLD_CPU_EDX, %edx
	jne too_old
	ret
1:	popl %ebx		/* no leaf 1: no feature bits */

too_old:
	cli
	cld
	/* The screen: blank, then the line in the top row. */
	movl $TEXT_SCREEN, %edi
	movl $TEXT_CELLS, %ecx
	movw $0x0720, %ax
	rep stosw
	movl $TEXT_SCREEN, %edi
	movl $cpu_line, %esi
	movb $LINE_ATTR, %ah
3:	lodsb
	cmpb $' ', %al
	jb 4f			/* the CR LF that ends the line */
	stosw
	jmp 3b
	/* COM1, polled: 9600 8N1, FIFO on, DTR and RTS. */
4:	movw $COM1 + 3, %dx
	movb $0x80, %al		/* divisor latch access */
	outb %al, %dx
	movw $COM1, %dx
	movb $DIVISOR_9600, %al
	outb %al, %dx
	incw %dx
	xorb %al, %al
	outb %al, %dx
	movw $COM1 + 3, %dx
	movb $0x03, %al
	outb %al, %dx
	movw $COM1 + 2, %dx
	movb $0x07, %al
	outb %al, %dx
	movw $COM1 + 4, %dx
	movb $0x03, %al
	outb %al, %dx
	movl $cpu_line, %esi
5:	lodsb
	testb %al, %al
	jz 7f
	movb %al, %bl
	movw $COM1 + 5, %dx
	movl $THRE_WAIT, %ecx
6:	inb %dx, %al
	testb $0x20, %al	/* transmitter holding register empty */
	loopz 6b
	movw $COM1, %dx
	movb %bl, %al
	outb %al, %dx
	jmp 5b
7:	movw $COM1 + 5, %dx	/* and until the last byte has left the line */
	movl $THRE_WAIT, %ecx
8:	inb %dx, %al
	testb $0x40, %al	/* transmitter empty */
	loopz 8b
processor_halt:			/* a named local: tests stop here to read the screen */
	hlt
	jmp processor_halt
	.size CheckProcessor, . - CheckProcessor

	.section .rodata
cpu_line:
	.asciz HLD_CPU_LINE "\r\n"

	.section .note.GNU-stack, "", @progbits
