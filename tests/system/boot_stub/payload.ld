ENTRY(entry)
SECTIONS {
  . = 0x100000;
  .header : { KEEP(*(.header)) }
  .text : { *(.text*) }
  .rodata : { *(.rodata*) }
  .data : { *(.data*) }
  __file_end = .;
  .bss : { *(.bss*) *(COMMON) }
  __bss_end = .;
  /DISCARD/ : { *(.note*) *(.comment*) *(.eh_frame*) }
}
