/* Master boot record: moves itself to 0x0600, reads the first sector of the active partition to
 * 0x7C00 and jumps to it with DL = boot drive and DS:SI = the partition entry. The partition table
 * (446..509) and the disk signature (440..445) are not part of this code. */
#include "bootdefs.h"

#define RELOC  0x0600
#define TRIES  5

    .code16
    .text
    .globl _start
_start:
    cli
    xor %ax, %ax
    mov %ax, %ds
    mov %ax, %es
    mov %ax, %ss
    mov $0x7c00, %sp
    sti
    cld
    mov %sp, %si
    mov $RELOC, %di
    mov $256, %cx
    rep movsw
    ljmp $0, $relocated               /* linked at RELOC */

relocated:
    mov %dl, drive
    mov $RELOC + PART_TABLE, %bp
    mov $4, %cx
1:  cmpb $0x80, (%bp)
    je active
    add $16, %bp
    loop 1b
    mov $m_noactive, %si
    jmp fail

active:
    mov $0x41, %ah                    /* extended reads? */
    mov $0x55aa, %bx
    int $0x13
    jc 2f
    cmp $0xaa55, %bx
    jne 2f
    and $1, %cl                       /* bit 0: packet interface */
    mov %cl, use_ext
2:  mov $TRIES, %di

try:
    mov drive, %dl
    cmpb $0, use_ext
    je chs
    pushl $0                          /* disk address packet: LBA, 0000:7C00, 1 sector */
    pushl 8(%bp)
    push $0
    push $0x7c00
    push $1
    push $16
    mov %sp, %si
    mov $0x42, %ah
    int $0x13
    lea 16(%si), %sp
    jmp 3f
chs:
    mov 1(%bp), %dh                   /* head, then sector and cylinder as stored */
    mov 2(%bp), %cx
    mov $0x7c00, %bx
    mov $0x0201, %ax
    int $0x13
3:  jnc loaded
    xor %ax, %ax
    mov drive, %dl
    int $0x13
    dec %di
    jnz try
    mov $m_read, %si
    jmp fail

loaded:
    cmpw $0xaa55, 0x7c00 + SIGNATURE_OFFSET
    mov $m_invalid, %si
    jne fail
    mov %bp, %si
    mov drive, %dl
    ljmp $0, $0x7c00

fail:
    lodsb
    test %al, %al
    jz halt
    mov $0x0e, %ah
    mov $7, %bx
    int $0x10
    jmp fail
halt:
    cli
    hlt
    jmp halt

m_noactive:
    .asciz "No active partition"
m_read:
    .asciz "Disk read error"
m_invalid:
    .asciz "Invalid boot record"
drive:
    .byte 0
use_ext:
    .byte 0
code_end:
    .org DISK_SIGNATURE               /* fails to assemble when the code is too long */
    .fill SIGNATURE_OFFSET - DISK_SIGNATURE, 1, 0
    .word 0xaa55
