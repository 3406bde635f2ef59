/* Stand-in for HALDRUNE.BIN: the loader header, then an entry that records the machine state the
 * boot stub left and hands it to payload_main. */
    .section .header, "a"
    .long 0x52444c48                  /* "HLDR" */
    .long 220
    .long entry
    .long MEMORY_SIZE
descriptor:
    .long 0x100000                    /* image_base */
    .long __file_end - 0x100000       /* image_size */
    .long entry - 0x100000            /* entry_rva */
    .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15
    .long 0x1000 + \n, 0x2000 + \n    /* data directories: a pattern the test can recognise */
    .endr
name:
    .ascii "StubTest.lmd"
    .fill 64 - 12, 1, 0

    .section .rodata
    .globl pad
    .p2align 2
pad:
    .incbin "pad.bin"

    .text
    .globl entry, descriptor
entry:
    mov %esp, %eax
    mov %cs, %ecx
    push %ds
    push %es
    push %fs
    push %gs
    push %ss
    push %ecx
    mov %cr0, %ecx
    push %ecx
    push %eax                          /* ESP at entry: the return address, BootInfo above it */
    call payload_main
1:  hlt
    jmp 1b
    .section .note.GNU-stack, "", @progbits
