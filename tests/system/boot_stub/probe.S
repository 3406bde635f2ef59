/* Boot-sector probe: prints on COM1 what INT 13h tells about the boot drive, as hex words:
 * "GEOM dl cx dx ext" with CX/DX from AH=08h and the BX from AH=41h (0000 without extensions). */
    .code16
    .text
    .globl _start
_start:
    xor %ax, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov $0x7c00, %sp
    cld
    push %dx
    mov $banner, %si
1:  lodsb
    test %al, %al
    jz 2f
    call putc
    jmp 1b
2:  pop %dx
    push %dx
    mov %dl, %al
    call hex8
    pop %dx
    push %dx
    mov $0x08, %ah
    xor %di, %di
    int $0x13
    push %dx
    mov %cx, %ax
    call hex16
    pop %ax
    call hex16
    pop %dx
    mov $0x41, %ah
    mov $0x55aa, %bx
    int $0x13
    jnc 3f
    xor %bx, %bx
3:  mov %bx, %ax
    call hex16
    mov $'\n', %al
    call putc
4:  hlt
    jmp 4b

hex16:
    push %ax
    mov $' ', %al
    call putc
    pop %ax
    push %ax
    mov %ah, %al
    call hex8
    pop %ax
hex8:
    push %ax
    shr $4, %al
    call nibble
    pop %ax
nibble:
    and $15, %al
    add $'0', %al
    cmp $'9', %al
    jbe putc
    add $'a' - '9' - 1, %al
putc:
    push %dx
    mov $0x3f8, %dx
    out %al, %dx
    pop %dx
    ret

banner:
    .asciz "GEOM "
    .org 510
    .word 0xaa55
