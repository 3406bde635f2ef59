# The simulator: the same loader as a 32-bit Linux process over modelled devices. Linked high so
# that the PC's own addresses (0x10000 up to the top of the pools) can be mapped as they are.
set(SIM_FLAGS -O2 -g -fno-omit-frame-pointer ${HLD_MARCH_FLAGS})
if(HLD_SANITIZE)
  list(APPEND SIM_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined)
endif()
if(HLD_FUZZ)
  # Coverage for libFuzzer; the targets link its runtime (-fsanitize=fuzzer).
  list(APPEND SIM_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined)
endif()
add_library(loader_sim STATIC ${LOADER_SOURCES} ${SIM_SOURCES} ${CMAKE_BINARY_DIR}/gen/exports_sim.S)
if(HLD_SANITIZE OR HLD_FUZZ)
  # Every program linked with the simulator carries the sanitizer runtime; the bare-metal image does not.
  target_link_options(loader_sim INTERFACE -fsanitize=address,undefined)
endif()
target_compile_definitions(loader_sim PUBLIC HALDRUNE_SIM=1)
target_link_libraries(loader_sim PUBLIC bz2 crypto)
target_compile_options(loader_sim PRIVATE ${SIM_FLAGS} $<$<COMPILE_LANGUAGE:CXX>:-Werror=missing-declarations>)
set(SIM_LINK_FLAGS -Wl,-Ttext-segment=0x40000000)

if(HLD_FUZZ)
  return()
endif()
add_executable(haldrune-sim ${CMAKE_SOURCE_DIR}/sim/main.cpp)
target_compile_options(haldrune-sim PRIVATE ${SIM_FLAGS})
target_link_libraries(haldrune-sim PRIVATE loader_sim)
target_link_options(haldrune-sim PRIVATE ${SIM_LINK_FLAGS})
set_target_properties(haldrune-sim PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${DIST})
