list(APPEND LOADER_SOURCES
    ${CMAKE_SOURCE_DIR}/loader/console/screen.cpp
    ${CMAKE_SOURCE_DIR}/loader/console/console_exports.cpp
    ${CMAKE_SOURCE_DIR}/loader/console/serial_hooks.cpp
    ${CMAKE_SOURCE_DIR}/loader/console/format.cpp
    ${CMAKE_SOURCE_DIR}/loader/console/sysmsg.cpp
    ${CMAKE_SOURCE_DIR}/loader/console/keyqueue.cpp
    ${CMAKE_SOURCE_DIR}/loader/console/keyboard.cpp
    ${CMAKE_SOURCE_DIR}/loader/console/input.cpp
    ${CMAKE_SOURCE_DIR}/loader/console/serial_port.cpp
    ${CMAKE_SOURCE_DIR}/loader/console/vt100.cpp
    ${CMAKE_SOURCE_DIR}/loader/console/countdown.cpp
    ${CMAKE_SOURCE_DIR}/loader/console/displayers.cpp
    ${CMAKE_SOURCE_DIR}/loader/console/panel_model.cpp
    ${CMAKE_SOURCE_DIR}/loader/console/lcd.cpp
    ${CMAKE_SOURCE_DIR}/loader/console/keypad.cpp
    ${CMAKE_SOURCE_DIR}/loader/console/twindow.cpp)
