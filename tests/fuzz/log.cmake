# Fuzz driver of the diagnostic log's dcon.bin loader (tests/fuzz/dcon.cpp) and its smoke run.
add_executable(dcon_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/dcon.cpp)
target_link_libraries(dcon_fuzz PRIVATE loader_sim)
target_link_options(dcon_fuzz PRIVATE ${SIM_LINK_FLAGS})
set_target_properties(dcon_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
add_test(NAME fuzz_dcon COMMAND dcon_fuzz -runs=200 -seed=1)
