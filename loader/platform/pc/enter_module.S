# Module stack switch: SS 0x38 with the module's stack while it runs, the loader's SS:ESP saved for
# the way back.
        .text
        .globl HwEnterModule
HwEnterModule:
        pushl   %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    20(%esp), %eax          # stack top
        movl    24(%esp), %ecx          # entry
        movl    28(%esp), %edx          # argument
        movl    32(%esp), %ebx          # on_return
        movl    %ebx, module_on_return
        movl    %esp, loader_esp
        movw    %ss, loader_ss
        movw    $0x38, %bx
        movw    %bx, %ss
        movl    %eax, %esp              # still in the interrupt shadow of the SS load
        pushl   %edx
        call    *%ecx
        pushl   %eax
        call    *module_on_return
1:      cli
        hlt
        jmp     1b

        .globl HwLeaveModule
HwLeaveModule:
        cli
        movl    4(%esp), %eax
        movw    loader_ss, %ss
        movl    loader_esp, %esp
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret

        .bss
        .align 4
loader_esp:       .long 0
module_on_return: .long 0
loader_ss:        .word 0

	.section .note.GNU-stack, "", @progbits
