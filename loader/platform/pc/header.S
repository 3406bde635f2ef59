/* Offset 0 of HALDRUNE.BIN: the LoaderHeader the boot stub checks, with the loader's ModuleDescriptor. */
#define HEADER_MAGIC 0x52444C48 /* "HLDR" */
#define HEADER_SIZE 220
#define DATA_DIRS 16
#define NAME_SIZE 64

	.section .header, "a"
	.globl __loader_header
__loader_header:
	.long HEADER_MAGIC
	.long HEADER_SIZE
	.long _start
	.long __image_size		/* memory_size: up to the end of .bss */
	/* ModuleDescriptor */
	.long __image_base
	.long __image_size
	.long __entry_rva
	.long __export_rva, __export_size	/* data directory 0: the export table */
	.fill (DATA_DIRS - 1) * 2, 4, 0
1:	.ascii "Haldrune.lmd"
	.fill NAME_SIZE - (. - 1b), 1, 0
	.if . - __loader_header - HEADER_SIZE
	.error "LoaderHeader size"
	.endif

	.section .note.GNU-stack, "", @progbits
