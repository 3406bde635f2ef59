# The boot menu built for the host against the simulator's loader: the whole module, so that its entry
# and its binding to the loader can run (the binding tests give their own module lookups).
set(EXTRA_SOURCES)
include(${CMAKE_SOURCE_DIR}/menu/sources.cmake)
foreach(source ${MENU_SOURCE_NAMES})
  list(APPEND EXTRA_SOURCES ${CMAKE_SOURCE_DIR}/menu/${source}.cpp)
endforeach()
# The certificate tests work on the settings tests' disk images.
list(APPEND EXTRA_SOURCES ${CMAKE_SOURCE_DIR}/tests/unit/config/config_fixture.cpp)
set(EXTRA_INCLUDES ${CMAKE_SOURCE_DIR}/sdk ${CMAKE_SOURCE_DIR}/menu)
