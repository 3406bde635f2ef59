# The power-cut rows also run module code on the loader: the boot menu's certificate database with the
# file functions it binds by name, and the editor's file functions.
set(EXTRA_SOURCES)
foreach(source certdb files text)
  list(APPEND EXTRA_SOURCES ${CMAKE_SOURCE_DIR}/menu/${source}.cpp)
endforeach()
foreach(source buffer file)
  list(APPEND EXTRA_SOURCES ${CMAKE_SOURCE_DIR}/modules/editor/${source}.cpp)
endforeach()
set(EXTRA_INCLUDES ${CMAKE_SOURCE_DIR}/sdk ${CMAKE_SOURCE_DIR}/menu ${CMAKE_SOURCE_DIR}/modules/editor)
