foreach(f lib errors handles settings bootinfo random)
  list(APPEND LOADER_SOURCES ${CMAKE_SOURCE_DIR}/loader/base/${f}.cpp)
endforeach()
