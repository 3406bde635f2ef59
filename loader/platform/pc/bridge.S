/* The real-mode bridge. Carried in the loader image between pc_bridge_start and pc_bridge_end and run
   only after HwBridgeInstall has copied it to linear 0x7C00: every address below is an offset from
   there, used through selectors 0x28 / 0x30 (32-bit, based 0x7C00), 0x18 (16-bit, based 0x7C00) and
   segment 0x07C0 in real mode. The far-call entries preserve every register. */
#include "loader/platform/pc/bridge.h"

#define OFF(x) ((x) - pc_bridge_start)

/* Data, at fixed offsets after the register block. The real-mode stack grows down from the end of the
   block: it is consumed (popped into the registers) before the BIOS call needs the stack. */
#define REGS PC_BRIDGE_REGS
#define PM_ESP 0x1558	/* ESP, SS of the protected-mode caller (lss order) */
#define PM_SS 0x155C
#define RM_ESP 0x155E	/* ESP, SS of the interrupted real-mode code during a delivery */
#define RM_SS 0x1562
#define INTNO 0x1564
#define TARGET 0x1566	/* real-mode vector of INTNO, as offset:segment */
#define RM_IDTR 0x156A
#define PM_IDTR 0x1570
#define MODES 0x1576	/* bridge mode of each IRQ, 16 bytes */
#define PENDING 0x1586	/* counts of IRQs seen in mode 1, 16 words */
#define BIOS_VECS 0x15A6	/* the vectors the bridge took over, 16 far pointers */
#define BRIDGE_END 0x15E6

#define CR0_PE 1
#define EOI 0x20
#define PIC1_COMMAND 0x20
#define KEYBOARD_IRQ 1

	.section .rodata.pc_bridge, "a"
	.globl pc_bridge_start
	.globl pc_bridge_end
pc_bridge_start:
	.long OFF(bridge_int_call)
	.long OFF(bridge_hook_irq)
	.long OFF(bridge_get_pending)
	.long OFF(bridge_reset_pending)
	.long 0
	.long OFF(bridge_init_high_vectors)
	.long OFF(bridge_set_irq_mode)

/* Protected mode (16-bit code) to real mode, continuing at target in segment 0x07C0. Interrupts are
   off; the stack must not be touched until the caller reloads SS:SP. */
.macro TO_REAL_MODE target
	movw $PC_SEL_DATA16, %ax	/* 64 KiB limits in the hidden parts, as real mode expects */
	movw %ax, %ds
	movw %ax, %es
	movw %ax, %fs
	movw %ax, %gs
	movw %ax, %ss
	movl %cr0, %eax
	andb $~CR0_PE, %al
	movl %eax, %cr0
	ljmpw $PC_BRIDGE_SEGMENT, $OFF(\target)
.endm

/* Real mode to 32-bit protected mode, continuing at target in selector 0x28. */
.macro TO_PROTECTED_MODE target
	movl %cr0, %eax
	orb $CR0_PE, %al
	movl %eax, %cr0
	ljmpl $PC_SEL_BRIDGE_CODE32, $OFF(\target)
.endm

/* ---- The interrupt call: far call with the interrupt number as argument; the register block is
   already at REGS and is read back from there afterwards. */
	.code32
bridge_int_call:
	pushfl
	pushal
	pushl %ds
	pushl %es
	pushl %fs
	pushl %gs
	movl 16 + 32 + 4 + 8(%esp), %eax	/* segments, pushal, flags, far return */
	movl $PC_SEL_BRIDGE_DATA32, %edx
	movw %dx, %ds
	movb %al, INTNO
	movl %esp, PM_ESP
	movw %ss, PM_SS
	sidtl PM_IDTR
	ljmpl $PC_SEL_BRIDGE_CODE16, $OFF(int_call_pm16)

	.code16
int_call_pm16:
	TO_REAL_MODE int_call_rm
int_call_rm:
	movw $PC_BRIDGE_SEGMENT, %ax
	movw %ax, %ds
	movw %ax, %es
	movw %ax, %fs
	movw %ax, %gs
	movw %ax, %ss
	movl $REGS, %esp
	lidtw RM_IDTR
	movzbw INTNO, %bx
	shlw $2, %bx
	xorw %ax, %ax
	movw %ax, %es
	movl %es:(%bx), %eax
	movl %eax, TARGET
	/* The block, in RealModeRegs order; ESP, SS, CS and FLAGS are not loaded. */
	popl %eax
	popl %ecx
	popl %edx
	popl %ebx
	popl %esi
	popl %edi
	addw $4, %sp
	popl %ebp
	addw $4, %sp
	popw %ds
	popw %es
	popw %fs
	popw %gs
	addw $2, %sp
	/* The routine starts with interrupts off, and its iret turns them on. */
	sti
	pushfw
	cli
	lcallw *%cs:TARGET
	cli
	/* Push the block back; FLAGS goes first so that it ends up whole at REGS again. */
	pushfw
	pushw %gs
	pushw %fs
	pushw %es
	pushw %ds
	pushw %cs
	pushw %ss
	pushl %ebp
	pushl %esp
	pushl %edi
	pushl %esi
	pushl %ebx
	pushl %edx
	pushl %ecx
	pushl %eax
	movw $PC_BRIDGE_SEGMENT, %ax
	movw %ax, %ds
	movw %ax, %es
	movw %ax, %fs
	movw %ax, %gs
	TO_PROTECTED_MODE int_call_pm32

	.code32
int_call_pm32:
	movl $PC_SEL_BRIDGE_DATA32, %eax
	movw %ax, %ds
	lssl PM_ESP, %esp
	lidtl PM_IDTR
	popl %gs
	popl %fs
	popl %es
	popl %ds
	popal
	popfl
	lret

/* ---- The small entries: far call, arguments above the far return address. */
#define ARG1 32(%esp)
#define ARG2 36(%esp)
.macro ENTRY_PROLOGUE
	pushl %ds
	pushl %es
	pushl %eax
	pushl %ebx
	pushl %ecx
	pushl %edx
	movl $PC_SEL_BRIDGE_DATA32, %eax
	movw %ax, %ds
	movl $PC_SEL_FLAT_DATA, %eax
	movw %ax, %es
.endm
.macro ENTRY_EPILOGUE
	popl %edx
	popl %ecx
	popl %ebx
	popl %eax
	popl %es
	popl %ds
	lret
.endm

/* BridgeHookIrq(irq): take over the real-mode vector of the line, keeping the one found there. */
bridge_hook_irq:
	ENTRY_PROLOGUE
	movl ARG1, %ebx
	cmpl $16, %ebx
	jae 9f
	leal 0x08(%ebx), %ecx		/* IRQ 0-7: vectors 08h-0Fh */
	cmpl $8, %ebx
	jb 1f
	leal 0x70 - 8(%ebx), %ecx	/* IRQ 8-15: vectors 70h-77h */
1:	movzwl rm_irq_handlers - pc_bridge_start(,%ebx,2), %eax
	orl $(PC_BRIDGE_SEGMENT << 16), %eax
	cmpl %eax, %es:(,%ecx,4)
	je 9f				/* hooked already: saving our own handler would loop */
	movl %es:(,%ecx,4), %edx
	movl %edx, BIOS_VECS(,%ebx,4)
	movl %eax, %es:(,%ecx,4)
9:	ENTRY_EPILOGUE

/* BridgeGetPending(irq, uint32_t* out) */
bridge_get_pending:
	ENTRY_PROLOGUE
	xorl %eax, %eax
	movl ARG1, %ebx
	cmpl $16, %ebx
	jae 1f
	movzwl PENDING(,%ebx,2), %eax
1:	movl ARG2, %ebx
	movl %eax, %es:(%ebx)
	ENTRY_EPILOGUE

/* BridgeResetPending(irq) */
bridge_reset_pending:
	ENTRY_PROLOGUE
	movl ARG1, %ebx
	cmpl $16, %ebx
	jae 1f
	movw $0, PENDING(,%ebx,2)
1:	ENTRY_EPILOGUE

/* BridgeInitHighVectors(): real-mode vectors 80h-87h (where the master controller points) lead to
   the forwarders. */
bridge_init_high_vectors:
	ENTRY_PROLOGUE
	xorl %ebx, %ebx
1:	leal forwarders - pc_bridge_start(%ebx,%ebx,2), %eax
	orl $(PC_BRIDGE_SEGMENT << 16), %eax
	movl %eax, %es:0x80 * 4(,%ebx,4)
	incl %ebx
	cmpl $8, %ebx
	jb 1b
	ENTRY_EPILOGUE

/* BridgeSetIrqMode(irq, mode) */
bridge_set_irq_mode:
	ENTRY_PROLOGUE
	movl ARG1, %ebx
	cmpl $16, %ebx
	jae 1f
	movl ARG2, %eax
	movb %al, MODES(%ebx)
1:	ENTRY_EPILOGUE

/* ---- Real mode: interrupts that arrive while the BIOS runs. */
	.code16
forwarders:
.irp n, 0, 1, 2, 3, 4, 5, 6, 7
	int $(0x08 + \n)
	iret
.endr
	.if . - forwarders - 8 * 3
	.error "forwarders must be 3 bytes each"
	.endif

.irp n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
rm_irq_\n:
	pushw %bx
	movw $\n, %bx
	jmp rm_irq_common
.endr

rm_irq_handlers:
.irp n, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
	.word OFF(rm_irq_\n)
.endr

/* BX = IRQ number; the interrupted BX is on the stack. Only 16-bit registers are touched here: the
   BIOS's own code may be using the upper halves. */
rm_irq_common:
	pushw %ds
	pushw %es
	pushw %ax
	pushw %di
	movw $PC_BRIDGE_SEGMENT, %ax
	movw %ax, %ds
	movw %ax, %es
	movb MODES(%bx), %al
	cmpb $1, %al
	jne 1f
	movw %bx, %di
	shlw $1, %di
	cmpw $0xFFFF, PENDING(%di)
	je 3f
	incw PENDING(%di)
	jmp 3f
1:	cmpb $2, %al
	jne 3f
	call deliver_to_protected_mode
3:	cmpw $KEYBOARD_IRQ, %bx
	jne 4f
	/* The scan code stays in the controller for the protected-mode driver. */
	movb $EOI, %al
	outb %al, $PIC1_COMMAND
	jmp 5f
4:	movw %bx, %di
	shlw $2, %di
	pushfw
	lcallw *BIOS_VECS(%di)
5:	popw %di
	popw %ax
	popw %es
	popw %ds
	popw %bx
	iret

/* Mode 2: run the protected-mode entry stub of IRQ BX now, on the caller's protected-mode stack and
   with its IDT, then come back to the interrupted real-mode code. */
deliver_to_protected_mode:
	pushal
	pushw %ds
	pushw %es
	pushw %fs
	pushw %gs
	movb %bl, %al
	addb $0x80, %al			/* IRQ 0-7: vectors 80h-87h */
	cmpb $8, %bl
	jb 1f
	subb $0x80 - 0x68, %al		/* IRQ 8-15: vectors 70h-77h */
1:	movb %al, deliver_int + 1 - pc_bridge_start
	movl %esp, RM_ESP
	movw %ss, RM_SS
	TO_PROTECTED_MODE deliver_pm32

	.code32
deliver_pm32:
	movl $PC_SEL_BRIDGE_DATA32, %eax
	movw %ax, %ds
	lssl PM_ESP, %esp
	lidtl PM_IDTR
	movl $PC_SEL_FLAT_DATA, %eax
	movw %ax, %ds
	movw %ax, %es
	movw %ax, %fs
	movw %ax, %gs
deliver_int:
	int $0x80			/* the vector byte is patched above */
	ljmpl $PC_SEL_BRIDGE_CODE16, $OFF(deliver_pm16)

	.code16
deliver_pm16:
	TO_REAL_MODE deliver_rm
deliver_rm:
	movw $PC_BRIDGE_SEGMENT, %ax
	movw %ax, %ds
	lssl RM_ESP, %esp
	lidtw RM_IDTR
	popw %gs
	popw %fs
	popw %es
	popw %ds
	popal
	ret

	.globl pc_bridge_code_end
pc_bridge_code_end:
	.org REGS - 0x800		/* fails if the code leaves less than 2 KiB of real-mode stack */
	.org RM_IDTR
	.word 0x03FF			/* real-mode vector table: limit 0x3FF, base 0 */
	.long 0
	.org BRIDGE_END
pc_bridge_end:

	.section .note.GNU-stack, "", @progbits
