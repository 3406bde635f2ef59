foreach(f header.S entry.S cpu_check.S stubs.S bridge.S enter_module.S hw_pc.cpp cruntime.cpp)
  list(APPEND PC_SOURCES ${CMAKE_SOURCE_DIR}/loader/platform/pc/${f})
endforeach()
