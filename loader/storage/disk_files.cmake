list(APPEND LOADER_SOURCES
    ${CMAKE_SOURCE_DIR}/loader/storage/disk.cpp
    ${CMAKE_SOURCE_DIR}/loader/storage/ata.cpp)
