// The bare-metal loader links Debian's static libbz2, whose bzlib.o also carries the compressor and
// the stdio front end. Only the stream decompressor is used; everything else that object references
// from the C library gets one definition that stops the machine, so a stray call cannot go unnoticed.
// So does the compressor's block coder, which keeps compress.o and blocksort.o (25 KB the boot stub
// would read at every boot) out of the image.
#ifdef HALDRUNE_PC
#include "loader/platform/platform.h"

extern "C" [[noreturn]] void Bz2UnexpectedCall();
void Bz2UnexpectedCall() { FatalError("\r\nlibbz2 called a part the loader leaves out\r\n"); }

#define HLD_TRAP(name) ".globl " #name "\n.type " #name ", @function\n" #name ":\n\tjmp Bz2UnexpectedCall\n"
asm(".pushsection .text\n"
    HLD_TRAP(__fprintf_chk) HLD_TRAP(fwrite) HLD_TRAP(fputc) HLD_TRAP(fclose) HLD_TRAP(fdopen)
    HLD_TRAP(ferror) HLD_TRAP(fflush) HLD_TRAP(fgetc) HLD_TRAP(fopen64) HLD_TRAP(fread) HLD_TRAP(ungetc)
    HLD_TRAP(malloc) HLD_TRAP(free) HLD_TRAP(exit) HLD_TRAP(__ctype_b_loc) HLD_TRAP(__stack_chk_fail_local)
    HLD_TRAP(BZ2_compressBlock)
    ".popsection\n"
    ".pushsection .data\n"
    ".globl stdin\nstdin: .long 0\n"
    ".globl stdout\nstdout: .long 0\n"
    ".globl stderr\nstderr: .long 0\n"
    ".popsection\n");
#undef HLD_TRAP
#endif
