/* Stands in for the boot stub under "qemu-system-i386 -kernel": a multiboot header (address form, so
   that the flat HALDRUNE-style binary loads at 1 MB) and an entry that builds the BootInfo block on a
   low stack and calls _start the way the boot stub does. Link this object first, so that the header
   lies right after the LoaderHeader. */
#define MB_MAGIC 0x1BADB002
#define MB_FLAGS 0x00010000 /* addresses below are valid */
#define MB_INFO_CMDLINE 4
#define SHIM_STACK 0x7000
#define DESCRIPTOR_DWORDS (204 / 4)
#define BSS_POISON 0xCCCCCCCC

	.text
	.p2align 2
mb_header:
	.long MB_MAGIC, MB_FLAGS, -(MB_MAGIC + MB_FLAGS)
	.long mb_header, __image_base, __image_end, __bss_end, mb_entry

mb_entry:
	cld
	movl $SHIM_STACK, %esp
	/* The command line (if any) goes where BootInfo has its reserved field. */
	xorl %edx, %edx
	testl $MB_INFO_CMDLINE, (%ebx)
	jz 1f
	movl 16(%ebx), %edx
1:	/* Poison .bss, to show that _start clears it. */
	movl $__bss_start, %edi
	movl $__bss_end, %ecx
	subl %edi, %ecx
	shrl $2, %ecx
	movl $BSS_POISON, %eax
	rep stosl
	/* BootInfo, lowest address first: load_address, loaded_size, reserved, descriptor, boot_drive. */
	pushl $0x80
	subl $DESCRIPTOR_DWORDS * 4, %esp
	movl %esp, %edi
	movl $__loader_header + 16, %esi
	movl $DESCRIPTOR_DWORDS, %ecx
	rep movsl
	pushl %edx
	pushl $__image_size
	pushl $__image_base
	call _start
2:	hlt
	jmp 2b

	.section .note.GNU-stack, "", @progbits
