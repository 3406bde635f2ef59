foreach(f settings startup crash_report crash_text crash_files status_led boot_sequence run module_exec reboot
        factory_button)
  list(APPEND LOADER_SOURCES ${CMAKE_SOURCE_DIR}/loader/boot/${f}.cpp)
endforeach()
