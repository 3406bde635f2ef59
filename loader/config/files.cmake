foreach(f registry registry_text registry_file elements)
  list(APPEND LOADER_SOURCES ${CMAKE_SOURCE_DIR}/loader/config/${f}.cpp)
endforeach()
