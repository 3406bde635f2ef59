/* FAT12/FAT16 volume boot record: loads HALDRUNE.BIN from the root directory to 1 MB and calls it
 * in 32-bit protected mode with the BootInfo block on the stack. Built twice from this source:
 * VBR_FAT12 selects FAT12 entries, CHS-only reads (diskettes have no extended reads; FAT12 volumes
 * stay in CHS range) with a diskette reset between tries, and the 1.44 MB placeholder BPB. The
 * FAT16 build reads up to 64 sectors per call, with an extended read first and CHS as the
 * fallback, and leaves retries to the hard disk BIOS. mkfs.fat writes the real BPB.
 * Both builds must fit in bytes 62..509: formatting copies exactly that from the default drive. */
#include "bootdefs.h"

#define FAT_SEG   0x1000          /* first FAT at 0x10000, at most 128 KiB */
#define FILE_SEG  0x3000          /* HALDRUNE.BIN at 0x30000 upwards */
#define FILE_ADDR (FILE_SEG << 4)
#define STACK32   0x7000

#ifdef VBR_FAT12
#define CHAIN_END 0xff7           /* bad cluster; end of chain above */
#define FAT_DIGIT '2'             /* "FAT12   " */
#else
#define CHAIN_END 0xfff7
#define FAT_DIGIT '6'
#endif

#define V_TRIES   0x26            /* FAT12: read failures allowed, the BPB signature byte 0x29 */
#define LIMIT_SEG 0x9f00          /* reads stay below 0x9F000, clear of the EBDA */

/* DX:AX = LBA to CX and DH for INT 13h AH=02h, DL = drive; to 3f when it is beyond CHS (the
 * division would overflow). */
.macro chs_of_lba
    cmp BPB_SPT(%bp), %dx             /* beyond CHS: the division would overflow */
    jae 3f
    divw BPB_SPT(%bp)
    inc %dx
    mov %dx, %cx
    xor %dx, %dx
    divw BPB_HEADS(%bp)
    mov %dl, %dh
    mov %al, %ch
    shl $6, %ah
    or %ah, %cl
    mov BPB_DRIVE(%bp), %dl
.endm

    .code16
    .text
    .globl _start
_start:
    jmp boot
    nop
    .ascii "HALDRUNE"
    .word 512
#ifdef VBR_FAT12                  /* 1.44 MB diskette */
    .byte 1
    .word 1
    .byte 2
    .word 224
    .word 2880
    .byte 0xf0
    .word 9
    .word 18
    .word 2
    .long 0
    .long 0
    .byte 0
#else                             /* 64 MiB disk, partition at LBA 2048 */
    .byte 4
    .word 1
    .byte 2
    .word 512
    .word 0
    .byte 0xf8
    .word 128
    .word 63
    .word 16
    .long 2048
    .long 129024
    .byte 0x80
#endif
    .byte 0
    .byte 0x29
    .long 0
    .ascii "NO NAME    "
#ifdef VBR_FAT12
    .ascii "FAT12   "
#else
    .ascii "FAT16   "
#endif
    .org BPB_END

boot:
    xor %bx, %bx                      /* BX stays 0: the offset of every read buffer */
    mov %bx, %ds
    mov %bx, %ss
    mov $0x7c00, %sp
    mov %sp, %bp                      /* BP-based operands use SS = 0 */
    mov %dl, BPB_DRIVE(%bp)
    cld

    /* Every FAT copy, then the root directory, from the first FAT sector on: the first FAT lands
     * at 0x10000 (no more than 128 KiB of it is ever addressed), the root after the last copy. */
    movzbw BPB_NFATS(%bp), %ax
    mulw BPB_FATSIZE(%bp)
    xchg %ax, %cx
    mov BPB_HIDDEN(%bp), %eax         /* one reserved sector: the loader mounts no other volume */
    inc %eax
    push $FAT_SEG
    pop %es
    call read
    push %es
    mov BPB_ROOTENTS(%bp), %dx
    mov %dx, %cx
    shr $4, %cx
    call read                         /* EAX ends at the data area */
    pop %es

    xor %di, %di
scan:                                 /* the 8.3 name against "HALDRUNE" and "BIN" */
    mov $m_missing, %si
    mov $8, %cl                       /* CH is 0 after read and after a failed compare */
    push %di
    repe cmpsb
    jne 1f
    inc %si
    mov $3, %cl
    repe cmpsb
1:  pop %di
    je found
    add $32, %di
    dec %dx
    jnz scan
    mov $m_missing, %si
    .byte 0xa8                        /* test $imm8, %al: steps over the POP */
fail:
    pop %si
fail_msg:
    push $halt
print:
    lodsb
    test %al, %al
    jz 1f
    mov $0x0e, %ah
    int $0x10
    jmp print
1:  ret

found:
    pushl %es:28(%di)                 /* file size */
    mov %es:26(%di), %si
    mov %eax, %edi                    /* data area */
    push $FILE_SEG
    pop %es
#ifdef VBR_FAT12
    push $FAT_SEG
    pop %fs
#endif
load:                                 /* SI = cluster */
    lea -2(%si), %ax
    cmp $CHAIN_END - 2, %ax           /* free, reserved, bad or end of chain */
    jae loaded
    mov BPB_SPC(%bp), %cl             /* CX was 0 */
    mul %cx
    push %dx
    push %ax
    pop %eax
    add %edi, %eax
    call read
#ifdef VBR_FAT12
    mov %si, %ax
    shr %si
    add %ax, %si
    test $1, %al
    mov %fs:(%si), %si
    jz 2f
    shr $4, %si
2:  and $0xfff, %si
#else
    mov $FAT_SEG, %ax                 /* entries from 32768 on lie in the next 64 KiB */
    add %si, %si
    jnc 2f
    add %ax, %ax
2:  mov %ax, %fs
    mov %fs:(%si), %si
#endif
    jmp load

loaded:
    cmpb $FAT_DIGIT, BPB_FSTYPE + 4(%bp)  /* formatting may copy this code to the other FAT type */
    jne invalid
    movzbl BPB_DRIVE(%bp), %edx
    popl %ebp                         /* file size; BP no longer points at the BPB */
    in $0x92, %al                     /* fast A20 */
    or $2, %al
    and $0xfe, %al
    out %al, $0x92
    push $FILE_SEG
    pop %es
    cmpl $LOADER_HEADER_MAGIC, %es:(%bx)
    jne invalid

    cli
    lgdt gdtr
    mov %cr0, %eax
    inc %ax                           /* PE */
    mov %eax, %cr0
    ljmp $CODE_SEL, $pm32

    .code32
pm32:
    mov $DATA_SEL, %al                /* AH is 0: CR0 bits 8-15 are clear */
    mov %eax, %ds
    mov %eax, %es
    mov %eax, %fs
    mov %eax, %gs
    mov %eax, %ss
    mov $STACK32, %esp
    push %edx                         /* BootInfo, last field first */
    mov $FILE_ADDR + 216, %esi
    push $51
    pop %ecx
    std
1:  lodsl
    push %eax
    loop 1b
    cld
    push %ecx                         /* reserved: ECX is 0 after the loop */
    mov (%esi), %ebx                  /* memory_size; loaded_size = max(file, memory) */
    cmp %ebp, %ebx
    jae 2f
    mov %ebp, %ebx
2:  push %ebx
    mov $LOADER_LOAD_ADDRESS, %edi
    push %edi
    sub $12, %esi
    mov 8(%esi), %edx                 /* entry */
    mov %ebp, %ecx
    rep movsb
    call *%edx
halt:                                 /* same bytes in 16- and 32-bit code */
    hlt
    jmp halt

    .code16
invalid:
    call fail
    .asciz "Bad loader"

#ifdef VBR_FAT12
/* Read CX sectors from LBA EAX to ES:0 one by one; ES and EAX advance. */
read:
    pushal
    mov %es, %di
    add $0x20, %di
    cmp $LIMIT_SEG, %di
    ja invalid                        /* would not fit below the EBDA */
    push %eax
    pop %ax
    pop %dx
    chs_of_lba
    mov $0x0201, %ax
    int $0x13
    jnc 2f
3:  xor %ax, %ax                      /* recalibrate the diskette before trying again */
    int $0x13
    popal
    decb V_TRIES(%bp)
    jnz read
    call fail
    .asciz "Disk error"
2:  mov %di, %es
    popal
    inc %eax
    loop read
    ret
#else
/* Read CX sectors from LBA EAX to ES:0, up to 64 per call (a BIOS call costs more than a
 * sector); ES and EAX advance, CX ends 0. */
read:
    pushal
    cmp $64, %cx
    jb 1f
    mov $64, %cx
1:  movzwl %cx, %edi                  /* sectors in this call */
    mov %es, %dx
    shl $5, %cx
    add %cx, %dx
    cmp $LIMIT_SEG, %dx
    ja invalid                        /* would not fit below the EBDA */
    push %dx                          /* the segment after them */
    push %bx
    push %bx
    pushl %eax
    push %es
    push %bx
    push %di
    push $16
    mov %sp, %si
    mov $0x42, %ah
    mov BPB_DRIVE(%bp), %dl
    int $0x13
    lea 16(%si), %sp
    jnc 2f
    mov 46(%si), %ax                  /* no extended read: CHS from the BPB geometry */
    mov 48(%si), %dx
    chs_of_lba
    mov %di, %ax                      /* hard disk BIOSes read across tracks */
    mov $2, %ah
    int $0x13
    jnc 2f
3:  call fail
    .asciz "Disk error"
2:  pop %es
    mov %sp, %si                      /* the saved registers: CX counts down, EAX moves on */
    sub %di, 24(%si)
    add %edi, 28(%si)
    popal
    test %cx, %cx
    jnz read
    ret
#endif

gdtr:                                 /* 16-bit LGDT ignores the base's top byte: gdt[0] */
    .word 3 * 8 - 1
    .word gdt - 8
    .byte 0
gdt:                                  /* the null descriptor is never read */
    .quad 0x00cf9a000000ffff
    .quad 0x00cf92000000ffff

m_missing:
    .asciz "HALDRUNE.BIN not found"
code_end:
    .org SIGNATURE_OFFSET             /* fails to assemble when the code is too long */
    .word 0xaa55
