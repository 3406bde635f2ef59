/* Master boot program that formatting writes to a hard disk: 218 bytes at the start of sector 0,
 * in front of the partition table. It moves itself to 0x0600, takes the one active partition
 * entry, reads that partition's first sector by its CHS start to 0x7C00 (five tries, a disk reset
 * after each failure) and jumps to it with DS:SI = the entry and DL = the entry's flag byte. */
#include "bootdefs.h"

#define RELOC  0x0600
#define TRIES  5
#define MASTER_SIZE 218

    .code16
    .text
    .globl _start
_start:
    xor %ax, %ax
    mov %ax, %ss                      /* no interrupt between these two moves */
    mov $0x7c00, %sp                  /* the stack grows down from below the loaded sector */
    mov %ax, %ds
    mov %ax, %es
    sti
    cld
    mov %sp, %si
    mov $RELOC, %di
    mov $256, %cx
    rep movsw
    ljmp $0, $relocated               /* linked at RELOC */

relocated:
    mov $RELOC + PART_TABLE, %si
    mov $4, %cl                       /* CX is 0 after the copy */
find:
    mov (%si), %al
    cmp $0x80, %al
    je active
    test %al, %al
    jnz invalid                       /* a flag that is neither 0x80 nor 0 */
    add $16, %si
    loop find
    int $0x18                         /* no active partition: the BIOS's next boot device */
halt:
    jmp halt

fail:
    lodsb
    test %al, %al
    jz halt
    mov $0x0e, %ah
    xor %bx, %bx                      /* page 0 */
    int $0x10
    jmp fail

active:
    mov %si, %di
1:  dec %cx                           /* every entry after the active one must be inactive */
    jz load
    add $16, %si
    cmpb $0, (%si)
    je 1b
invalid:
    mov $m_invalid, %si
    jmp fail

load:
    mov $TRIES, %bp
try:
    mov $0x7c00, %bx
    mov (%di), %dl                    /* the drive is the flag byte */
    mov 1(%di), %dh                   /* start head, then sector and cylinder as stored */
    mov 2(%di), %cx
    mov $0x0201, %ax
    int $0x13
    jnc loaded
    xor %ax, %ax
    mov (%di), %dl
    int $0x13
    dec %bp
    jnz try
    mov $m_error, %si
    jmp fail

loaded:
    mov $m_missing, %si
    cmpw $0xaa55, 0x7c00 + SIGNATURE_OFFSET
    jne fail
    mov %di, %si
    mov (%di), %dl
    ljmp $0, $0x7c00

m_invalid:
    .asciz "Invalid partition table"
m_error:
    .asciz "Error loading operating system"
m_missing:
    .asciz "Missing operating system"
code_end:
    .org MASTER_SIZE                  /* fails to assemble when the code is too long */
