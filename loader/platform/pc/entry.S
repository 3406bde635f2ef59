/* _start: called by the boot stub with the 220-byte BootInfo at [esp+4]. */
#define BOOT_INFO_SIZE 220
#define BOOT_INFO_SLOT 224 /* BootInfo rounded up to 16 bytes at the top of the stack */

/* Up to CheckProcessor's return nothing may assume more than a 386. */
#undef i386
	.arch i386

	.text
	.globl _start
	.type _start, @function
_start:
	cli
	cld
	call CheckProcessor	/* halts with a message on a processor older than the build's */
	/* Copy BootInfo first: the boot stub's stack may lie anywhere, even inside our .bss. */
	leal 4(%esp), %esi
	movl $__stack_top - BOOT_INFO_SLOT, %edi
	movl $BOOT_INFO_SIZE / 4, %ecx
	rep movsl
	/* Clear .bss below the copy (the stack needs no clearing, but it is harmless). */
	movl $__bss_start, %edi
	movl $__stack_top - BOOT_INFO_SLOT, %ecx
	subl %edi, %ecx
	shrl $2, %ecx
	xorl %eax, %eax
	rep stosl
	movl $__stack_top - BOOT_INFO_SLOT, %esp
	movl %esp, %eax
	xorl %ebp, %ebp
	subl $12, %esp		/* 16-byte aligned at the call */
	pushl %eax
	call LoaderStart
1:	cli
	hlt
	jmp 1b
	.size _start, . - _start

	.section .note.GNU-stack, "", @progbits
