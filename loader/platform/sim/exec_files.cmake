list(APPEND SIM_SOURCES ${CMAKE_SOURCE_DIR}/loader/platform/sim/enter_module.cpp)
