# The boot menu's text helpers, built for the host against the simulator's console.
set(EXTRA_SOURCES ${CMAKE_SOURCE_DIR}/menu/ipv4.cpp ${CMAKE_SOURCE_DIR}/menu/format.cpp ${CMAKE_SOURCE_DIR}/menu/text.cpp)
set(EXTRA_INCLUDES ${CMAKE_SOURCE_DIR}/sdk ${CMAKE_SOURCE_DIR}/menu)
