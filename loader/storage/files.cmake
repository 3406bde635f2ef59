foreach(f fat_volume fat_cache fat_dir file_open file_io dir_ops query_disks query_events)
  list(APPEND LOADER_SOURCES ${CMAKE_SOURCE_DIR}/loader/storage/${f}.cpp)
endforeach()
include(${CMAKE_SOURCE_DIR}/loader/storage/disk_files.cmake OPTIONAL)
