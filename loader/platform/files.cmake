foreach(f platform_init cpu_tables exceptions pic irq realmode timer clock pci speaker)
  list(APPEND LOADER_SOURCES ${CMAKE_SOURCE_DIR}/loader/platform/${f}.cpp)
endforeach()
