list(APPEND LOADER_SOURCES ${CMAKE_SOURCE_DIR}/loader/time/timezone.cpp)
