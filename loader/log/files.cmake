foreach(f ring save readers)
  list(APPEND LOADER_SOURCES ${CMAKE_SOURCE_DIR}/loader/log/${f}.cpp)
endforeach()
