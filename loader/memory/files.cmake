foreach(f free_tree pool probe setup high_heap memtest)
  list(APPEND LOADER_SOURCES ${CMAKE_SOURCE_DIR}/loader/memory/${f}.cpp)
endforeach()
