# Fuzz target of the user database's passwd reader and writer (tests/fuzz/users.cpp) and its smoke
# run. With HLD_LIBFUZZER (a clang build: CC=clang CXX=clang++ -DHLD_SANITIZE=ON -DHLD_LIBFUZZER=ON)
# it is a libFuzzer binary instead.
option(HLD_LIBFUZZER "Link the users fuzz target with libFuzzer (clang only)" OFF)
add_executable(users_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/users.cpp)
target_link_libraries(users_fuzz PRIVATE loader_sim)
target_link_options(users_fuzz PRIVATE ${SIM_LINK_FLAGS})
set_target_properties(users_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
set(USERS_CORPUS ${CMAKE_SOURCE_DIR}/tests/fuzz/corpus/users)
if(HLD_LIBFUZZER)
  target_compile_definitions(users_fuzz PRIVATE HLD_LIBFUZZER=1)
  target_compile_options(users_fuzz PRIVATE -fsanitize=fuzzer)
  target_link_options(users_fuzz PRIVATE -fsanitize=fuzzer)
  target_compile_options(loader_sim PRIVATE -fsanitize=fuzzer-no-link)
  # New inputs go to a scratch folder, never into the seeds of the tree.
  add_test(NAME fuzz_users COMMAND sh -c "d=$(mktemp -d) && $<TARGET_FILE:users_fuzz> -max_total_time=3 $d ${USERS_CORPUS}; s=$?; rm -rf $d; exit $s")
else()
  add_test(NAME fuzz_users COMMAND users_fuzz -runs=300 -seed=1 ${USERS_CORPUS})
endif()
