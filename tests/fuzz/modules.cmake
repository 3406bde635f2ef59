# Fuzz driver of the module container and PeLdr_Load (tests/fuzz/module.cpp), with a short smoke run.
add_executable(module_fuzz ${CMAKE_SOURCE_DIR}/tests/fuzz/module.cpp ${CMAKE_SOURCE_DIR}/tests/unit/modules/pe_builder.cpp)
target_link_libraries(module_fuzz PRIVATE loader_sim)
target_link_options(module_fuzz PRIVATE ${SIM_LINK_FLAGS})
set_target_properties(module_fuzz PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
add_test(NAME fuzz_module COMMAND module_fuzz -runs=300 -seed=1 WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)

# The module tests load the SDK's test modules and read HALDRUNE.BIN: build those first.
if(TARGET unit_modules AND TARGET module_hello)
  add_dependencies(unit_modules module_hello module_noimport module_newer module_current haldrune.elf)
  add_dependencies(module_fuzz module_hello module_noimport module_current)
endif()
# The run tests load these modules from the build tree.
if(TARGET unit_exec)
  add_dependencies(unit_exec module_exectest module_editor module_bigstack module_fwcore module_chainshell)
endif()
