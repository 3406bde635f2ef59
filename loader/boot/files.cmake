foreach(f settings startup crash_report boot_sequence run module_exec reboot)
  list(APPEND LOADER_SOURCES ${CMAKE_SOURCE_DIR}/loader/boot/${f}.cpp)
endforeach()
