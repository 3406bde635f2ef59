foreach(f settings startup crash_report boot_sequence run module_exec reboot factory_button)
  list(APPEND LOADER_SOURCES ${CMAKE_SOURCE_DIR}/loader/boot/${f}.cpp)
endforeach()
