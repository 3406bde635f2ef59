# Formatting and boot-sector installation; the master boot program comes from the boot stub's build.
list(APPEND LOADER_SOURCES
    ${CMAKE_SOURCE_DIR}/loader/storage/format.cpp
    ${CMAKE_SOURCE_DIR}/loader/storage/boot_sector.cpp
    ${CMAKE_SOURCE_DIR}/loader/storage/master_boot.S)
set_source_files_properties(${CMAKE_SOURCE_DIR}/loader/storage/master_boot.S PROPERTIES
    COMPILE_OPTIONS "-Wa,-I${DIST}" OBJECT_DEPENDS ${DIST}/master.bin)
