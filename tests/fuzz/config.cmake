# Fuzz drivers of the configuration files: the registry parser and the element scanner.
foreach(name registry elements)
  add_executable(${name}_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/${name}.cpp)
  target_link_libraries(${name}_fuzz PRIVATE loader_sim)
  target_link_options(${name}_fuzz PRIVATE ${SIM_LINK_FLAGS})
  set_target_properties(${name}_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endforeach()
add_test(NAME fuzz_registry COMMAND registry_fuzz -runs=400 -seed=1)
add_test(NAME fuzz_elements COMMAND elements_fuzz -runs=3000 -seed=1)
# The settings tests build their images with tools/mkimage, which installs the boot stub.
add_dependencies(unit_config boot)
