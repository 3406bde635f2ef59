list(APPEND LOADER_SOURCES ${CMAKE_SOURCE_DIR}/loader/lib/lib.cpp ${CMAKE_SOURCE_DIR}/loader/lib/random.cpp)
