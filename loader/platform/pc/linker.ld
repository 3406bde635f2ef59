/* The loader image: linked and loaded at 1 MB, the LoaderHeader at offset 0 of the file. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

LOADER_STACK_SIZE = 0x10000;

PHDRS
{
  text PT_LOAD FLAGS(5);  /* R X */
  data PT_LOAD FLAGS(6);  /* R W */
}

SECTIONS
{
  . = 0x100000;
  __image_base = .;

  .header : { KEEP(*(.header)) } :text

  .text : { *(.text .text.*) }

  .rodata : ALIGN(16) { *(.rodata .rodata.*) }

  .data :
  {
    *(.data .data.*)
    /* Debian's static libraries are position-independent code that addresses data off the GOT. */
    *(.got.plt) *(.got)
    /* Nothing runs static constructors: any that appear are a build error (checked below). */
    __init_array_start = .;
    KEEP(*(.init_array .init_array.* .ctors .ctors.*))
    __init_array_end = .;
  } :data
  __image_end = .;  /* end of the file data: nothing above may add padding after the last byte */

  .bss : ALIGN(16)
  {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(16);
    . += LOADER_STACK_SIZE;
    __stack_top = .;
  } :data
  __bss_end = .;

  /* .init comes with libcrypto's cpuid module; nothing here runs init/fini code or unwinds. */
  /DISCARD/ :
  {
    *(.init) *(.fini) *(.fini_array .fini_array.* .dtors .dtors.*)
    *(.eh_frame .eh_frame_hdr .gcc_except_table*) *(.comment) *(.note .note.*)
    *(.interp .dynamic .dynsym .dynstr .hash .gnu.hash)
  }
}

ASSERT(__init_array_end == __init_array_start, "static constructors are not supported")
ASSERT(SIZEOF(.header) == 220, "the LoaderHeader must be first and 220 bytes")

/* Figures of the LoaderHeader and of the loader's ModuleDescriptor (header.S). */
__image_size = __bss_end - __image_base;
__entry_rva = _start - __image_base;
__export_rva = __export_dir - __image_base;
__export_size = __export_dir_end - __export_dir;
