# The bare-metal loader: freestanding i386 code linked at 1 MB.
set(PC_FLAGS -ffreestanding -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
    -fno-stack-protector -fno-builtin -fno-tree-loop-distribute-patterns -fno-threadsafe-statics
    -mno-red-zone -mgeneral-regs-only -O2 ${HLD_MARCH_FLAGS})
add_executable(haldrune.elf ${LOADER_SOURCES} ${PC_SOURCES} ${CMAKE_BINARY_DIR}/gen/exports_pc.S)
target_compile_definitions(haldrune.elf PRIVATE HALDRUNE_PC=1)
# gen/cpu_baseline.h: the processor check of the entry code (cmake/cpu.cmake).
target_include_directories(haldrune.elf PRIVATE ${CMAKE_BINARY_DIR}/gen)
# Every loader function is declared before it is defined, so an export sees the SDK's declaration.
target_compile_options(haldrune.elf PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Werror=missing-declarations>
    $<$<COMPILE_LANGUAGE:CXX>:${PC_FLAGS}> $<$<COMPILE_LANGUAGE:C>:${PC_FLAGS}>)
set(PC_LDSCRIPT ${CMAKE_SOURCE_DIR}/loader/platform/pc/linker.ld)
target_link_options(haldrune.elf PRIVATE -nostdlib -static -Wl,-T,${PC_LDSCRIPT} -Wl,--build-id=none
    -Wl,-Map,${CMAKE_BINARY_DIR}/haldrune.map)
# libbz2 links statically; its stack protector reads %gs:0x14, so GS stays a flat data selector.
# libcrypto links statically too, for its MD5 digest alone (users/md5_runtime.cpp).
target_link_libraries(haldrune.elf PRIVATE /usr/lib/i386-linux-gnu/libbz2.a /usr/lib/i386-linux-gnu/libcrypto.a gcc)
set_target_properties(haldrune.elf PROPERTIES LINK_DEPENDS ${PC_LDSCRIPT}
    RUNTIME_OUTPUT_DIRECTORY ${DIST})
add_custom_command(TARGET haldrune.elf POST_BUILD
    COMMAND objcopy -O binary $<TARGET_FILE:haldrune.elf> ${DIST}/HALDRUNE.BIN
    VERBATIM)
