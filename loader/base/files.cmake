foreach(f lib random errors handles settings bootinfo)
  list(APPEND LOADER_SOURCES ${CMAKE_SOURCE_DIR}/loader/base/${f}.cpp)
endforeach()
