# The image tests put their files on volumes built with the storage tests' image helpers.
set(EXTRA_SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/storage/storage_fixture.cpp)
