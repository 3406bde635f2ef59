list(APPEND SIM_SOURCES
    ${CMAKE_SOURCE_DIR}/loader/platform/sim/sim_disk.cpp
    ${CMAKE_SOURCE_DIR}/loader/platform/sim/sim_ata.cpp)
