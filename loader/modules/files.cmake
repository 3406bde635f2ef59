foreach(f module_table string_tables image_reader pe_load float_exports bz2_runtime)
  list(APPEND LOADER_SOURCES ${CMAKE_SOURCE_DIR}/loader/modules/${f}.cpp)
endforeach()
