# Fuzz driver of the serial console's input decoder and output tracker (a short smoke run here).
add_executable(vt100_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/vt100.cpp)
target_link_libraries(vt100_fuzz PRIVATE loader_sim)
target_link_options(vt100_fuzz PRIVATE ${SIM_LINK_FLAGS})
set_target_properties(vt100_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
add_test(NAME fuzz_vt100 COMMAND vt100_fuzz -runs=300 -seed=1)
