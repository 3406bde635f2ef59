foreach(f machine cpu pic pit pci ports kbc cmos vga bridge bios)
  list(APPEND SIM_SOURCES ${CMAKE_SOURCE_DIR}/loader/platform/sim/${f}.cpp)
endforeach()
