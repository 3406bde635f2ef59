/* The master boot program (boot/master.S, assembled by the boot stub's build) as loader data. */
    .section .rodata
    .globl MasterBootProgram
MasterBootProgram:
    .incbin "master.bin"
    .if . - MasterBootProgram - 218
    .error "the master boot program must be 218 bytes"
    .endif
    .section .note.GNU-stack,"",@progbits
