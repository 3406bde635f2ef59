# Simulated operator devices: the UARTs with their peer terminals, the keyboard behind the 8042,
# the parallel port with the front panel (LCD, backlight, keypad), the status monitor's display module.
list(APPEND SIM_SOURCES
    ${CMAKE_SOURCE_DIR}/loader/platform/sim/uart.cpp
    ${CMAKE_SOURCE_DIR}/loader/platform/sim/keyboard.cpp
    ${CMAKE_SOURCE_DIR}/loader/platform/sim/board.cpp
    ${CMAKE_SOURCE_DIR}/loader/platform/sim/hd44780.cpp
    ${CMAKE_SOURCE_DIR}/loader/platform/sim/panel.cpp
    ${CMAKE_SOURCE_DIR}/loader/platform/sim/monitor_display.cpp
    ${CMAKE_SOURCE_DIR}/loader/platform/sim/monitor_port.cpp)
