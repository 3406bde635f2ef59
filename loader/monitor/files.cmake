foreach(f glyphs commands dashboard image start)
  list(APPEND LOADER_SOURCES ${CMAKE_SOURCE_DIR}/loader/monitor/${f}.cpp)
endforeach()
