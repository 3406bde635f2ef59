foreach(f header.S entry.S stubs.S bridge.S hw_pc.cpp cruntime.cpp)
  list(APPEND PC_SOURCES ${CMAKE_SOURCE_DIR}/loader/platform/pc/${f})
endforeach()
