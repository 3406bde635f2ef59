/* Entry stubs of the processor exceptions and of the sixteen IRQ lines, and their address tables. */

/* The C++ entry points in the loader (hw.h): ExceptionEntry(ExceptionFrame*), IrqEntry(uint32_t, uint32_t*). */
#define EXCEPTION_ENTRY _Z14ExceptionEntryP14ExceptionFrame
#define IRQ_ENTRY _Z8IrqEntryjPj

#define FRAME_HEAD 20 /* vector, EFLAGS, CS, EIP, error code: the part of ExceptionFrame above pushal */

	.text

/* Vectors whose exception pushes no error code get a zero in its place, so that every stub leaves
   vector, error code, EIP, CS, EFLAGS on the stack. */
.macro EXC_STUB vector, has_error
	.p2align 3
exc_stub_\vector:
	.if \has_error == 0
	pushl $0
	.endif
	pushl $\vector
	jmp exception_common
.endm

EXC_STUB 0, 0
EXC_STUB 1, 0
EXC_STUB 3, 0
EXC_STUB 4, 0
EXC_STUB 5, 0
EXC_STUB 6, 0
EXC_STUB 7, 0
EXC_STUB 8, 1
EXC_STUB 9, 0
EXC_STUB 10, 1
EXC_STUB 11, 1
EXC_STUB 12, 1
EXC_STUB 13, 1
EXC_STUB 14, 1
EXC_STUB 16, 0
EXC_STUB 17, 1
EXC_STUB 18, 0
EXC_STUB 19, 0

/* Stack at entry: vector, error code, EIP, CS, EFLAGS. pushal puts EDI..EAX below them, with the ESP
   value of that moment; the five head fields are copied beneath to complete the ExceptionFrame. */
	.p2align 4
exception_common:
	pushal
	subl $FRAME_HEAD, %esp
	movl FRAME_HEAD + 32(%esp), %eax	/* vector */
	movl %eax, 0(%esp)
	movl FRAME_HEAD + 48(%esp), %eax	/* EFLAGS */
	movl %eax, 4(%esp)
	movl FRAME_HEAD + 44(%esp), %eax	/* CS */
	movl %eax, 8(%esp)
	movl FRAME_HEAD + 40(%esp), %eax	/* EIP */
	movl %eax, 12(%esp)
	movl FRAME_HEAD + 36(%esp), %eax	/* error code */
	movl %eax, 16(%esp)
	movl %esp, %eax
	cld
	pushl %eax
	call EXCEPTION_ENTRY
	addl $4, %esp
	/* The handler may have changed where the interrupted code resumes. */
	movl 4(%esp), %eax
	movl %eax, FRAME_HEAD + 48(%esp)
	movl 8(%esp), %eax
	movl %eax, FRAME_HEAD + 44(%esp)
	movl 12(%esp), %eax
	movl %eax, FRAME_HEAD + 40(%esp)
	addl $FRAME_HEAD, %esp
	popal
	addl $8, %esp				/* vector and error code */
	iret

/* IRQ n: the processor left EIP, CS, EFLAGS; pushal goes directly below them, and the address of the
   saved EIP is the interrupt-entry pointer. */
.macro IRQ_STUB irq
	.p2align 3
irq_stub_\irq:
	pushal
	movl $\irq, %eax
	jmp irq_common
.endm

.irp n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
IRQ_STUB \n
.endr

	.p2align 4
irq_common:
	leal 32(%esp), %edx
	cld
	pushl %edx
	pushl %eax
	call IRQ_ENTRY
	addl $8, %esp
	popal
	iret

	.section .rodata
	.p2align 2
	.globl pc_exception_stubs
	.globl pc_irq_stubs
/* Indexed by vector; 0 where no stub exists (NMI, 15, reserved). */
pc_exception_stubs:
	.long exc_stub_0, exc_stub_1, 0, exc_stub_3, exc_stub_4, exc_stub_5, exc_stub_6, exc_stub_7
	.long exc_stub_8, exc_stub_9, exc_stub_10, exc_stub_11, exc_stub_12, exc_stub_13, exc_stub_14, 0
	.long exc_stub_16, exc_stub_17, exc_stub_18, exc_stub_19
pc_irq_stubs:
.irp n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
	.long irq_stub_\n
.endr

	.section .note.GNU-stack, "", @progbits
