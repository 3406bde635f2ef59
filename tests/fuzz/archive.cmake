# Fuzz target of the loader's tar extractor (tests/fuzz/archive.cpp). A plain build replays GNU tar's
# seed archives through it once; with HLD_LIBFUZZER (clang) it is linked with libFuzzer instead:
#   archive_fuzz -max_total_time=600 corpus_dir
if(HLD_LIBFUZZER)
  add_executable(archive_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/archive.cpp)
  target_compile_options(archive_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(archive_fuzz PRIVATE -fsanitize=fuzzer)
else()
  add_executable(archive_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/archive.cpp ${CMAKE_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
endif()
target_link_libraries(archive_fuzz PRIVATE loader_sim)
target_link_options(archive_fuzz PRIVATE ${SIM_LINK_FLAGS})
set_target_properties(archive_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
if(NOT HLD_LIBFUZZER)
  add_test(NAME fuzz_archive
           COMMAND sh -c "'${CMAKE_SOURCE_DIR}/tests/fuzz/archive_seeds.sh' seeds && '$<TARGET_FILE:archive_fuzz>' seeds"
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endif()
