# The processor baseline, set once: it gives the compiler's -march for the loader and the simulator,
# and the generated header the loader's entry code checks before any compiled code runs.
set(HLD_MARCH i686 CACHE STRING "Processor baseline (-march) of the loader and the simulator")
# Per baseline: the lowest CPUID family, the leaf-1 EDX feature bits its code relies on, and who has it.
# Debian's i386 libraries (libbz2.a, linked into the loader) are built for i686, so nothing lower.
if(HLD_MARCH STREQUAL "i686")
  set(HLD_CPU_FAMILY 6)
  set(HLD_CPU_EDX 0x00008001)  # FPU (bit 0), CMOV (bit 15)
  set(HLD_CPU_WHO "Pentium Pro or later, with CMOV")
else()
  message(FATAL_ERROR "HLD_MARCH=${HLD_MARCH}: only i686 has a processor check here")
endif()
set(HLD_CPU_LINE "Haldrune needs an ${HLD_MARCH} processor (${HLD_CPU_WHO}). Halted.")
string(LENGTH "${HLD_CPU_LINE}" _len)
if(_len GREATER 80)
  message(FATAL_ERROR "the processor line must fit one screen row: ${HLD_CPU_LINE}")
endif()
# -mtune stays Debian's default; only the instruction set is pinned.
set(HLD_MARCH_FLAGS -march=${HLD_MARCH} -mtune=generic)
configure_file(${CMAKE_SOURCE_DIR}/cmake/cpu_baseline.h.in ${CMAKE_BINARY_DIR}/gen/cpu_baseline.h @ONLY)
