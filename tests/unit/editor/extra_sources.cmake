# The editor module's logic built for the host against the simulator's loader (its entry stays out).
set(EXTRA_SOURCES)
foreach(source buffer view keys file)
  list(APPEND EXTRA_SOURCES ${CMAKE_SOURCE_DIR}/modules/editor/${source}.cpp)
endforeach()
set(EXTRA_INCLUDES ${CMAKE_SOURCE_DIR}/sdk ${CMAKE_SOURCE_DIR}/modules/editor)
