# MBR and FAT12/FAT16 volume boot records, assembled with the GNU toolchain into 512-byte images.
set(BOOT_DIR ${CMAKE_CURRENT_SOURCE_DIR})

# boot_sector(NAME SOURCE LINK_ADDRESS KIND [DEFINES...]). The assembler holds the stub to 386
# instructions: it runs before the loader's processor check.
function(boot_sector name source address kind)
  set(obj ${CMAKE_CURRENT_BINARY_DIR}/${name}.o)
  set(bin ${DIST}/${name}.bin)
  add_custom_command(OUTPUT ${bin}
    COMMAND ${CMAKE_C_COMPILER} -m32 -Wa,-march=i386 -c -x assembler-with-cpp -I${BOOT_DIR} ${ARGN}
            ${BOOT_DIR}/${source} -o ${obj}
    COMMAND ${CMAKE_LINKER} -m elf_i386 -Ttext ${address} --oformat binary ${obj} -o ${bin}
    COMMAND ${PYTHON} ${BOOT_DIR}/checkboot.py ${kind} ${obj} ${bin}
    DEPENDS ${BOOT_DIR}/${source} ${BOOT_DIR}/bootdefs.h ${BOOT_DIR}/checkboot.py
    VERBATIM)
  set(BOOT_OUTPUTS ${BOOT_OUTPUTS} ${bin} PARENT_SCOPE)
endfunction()

set(BOOT_OUTPUTS)
boot_sector(mbr mbr.S 0x600 mbr)
boot_sector(vbr16 vbr.S 0x7c00 vbr)
boot_sector(vbr12 vbr.S 0x7c00 vbr -DVBR_FAT12)
# The master boot program of formatted hard disks; the loader carries it (loader/storage/master_boot.S).
boot_sector(master master.S 0x600 master)
add_custom_target(boot ALL DEPENDS ${BOOT_OUTPUTS})
if(TARGET haldrune.elf)
  add_dependencies(haldrune.elf boot)
endif()
add_dependencies(loader_sim boot)

# This directory is added before the top level enables testing. The libFuzzer build only borrows
# the master boot program: the boot stub's tests run in the main build.
if(NOT HLD_FUZZ)
  enable_testing()
  add_test(NAME boot_stub
    COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tests/system/boot_stub/run.py --build ${CMAKE_BINARY_DIR})
endif()
