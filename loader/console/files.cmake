list(APPEND LOADER_SOURCES
    ${CMAKE_SOURCE_DIR}/loader/console/screen.cpp
    ${CMAKE_SOURCE_DIR}/loader/console/console_exports.cpp
    ${CMAKE_SOURCE_DIR}/loader/console/serial_hooks.cpp
    ${CMAKE_SOURCE_DIR}/loader/console/format.cpp
    ${CMAKE_SOURCE_DIR}/loader/console/sysmsg.cpp)
