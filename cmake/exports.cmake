# One export list feeds the loader's export directory (pc and sim) and the SDK's .def.
set(EXPORT_LIST ${CMAKE_SOURCE_DIR}/loader/exports.txt)
foreach(flavour pc sim)
  if(flavour STREQUAL pc)
    set(base 0x100000)
  else()
    set(base 0x40000000)
  endif()
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/gen/exports_${flavour}.S ${CMAKE_BINARY_DIR}/gen/exports_${flavour}.def
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gen
    COMMAND ${PYTHON} ${CMAKE_SOURCE_DIR}/tools/genexports.py ${EXPORT_LIST} ${base}
            ${CMAKE_BINARY_DIR}/gen/exports_${flavour}.S ${CMAKE_BINARY_DIR}/gen/exports_${flavour}.def
    DEPENDS ${EXPORT_LIST} ${CMAKE_SOURCE_DIR}/tools/genexports.py
    VERBATIM)
endforeach()
add_custom_command(
  OUTPUT ${DIST}/haldrune.def
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/gen/exports_pc.def ${DIST}/haldrune.def
  DEPENDS ${CMAKE_BINARY_DIR}/gen/exports_pc.def VERBATIM)
add_custom_target(sdk_def ALL DEPENDS ${DIST}/haldrune.def)
