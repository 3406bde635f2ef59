foreach(f tar_extract factory_reset)
  list(APPEND LOADER_SOURCES ${CMAKE_SOURCE_DIR}/loader/archive/${f}.cpp)
endforeach()
