foreach(f user_index passwd_parse passwd_file password md5_runtime user_exports login)
  list(APPEND LOADER_SOURCES ${CMAKE_SOURCE_DIR}/loader/users/${f}.cpp)
endforeach()
