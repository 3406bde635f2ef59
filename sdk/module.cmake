# add_haldrune_module(NAME SOURCES... [VERSION a.b.c.d] [REQUIRE_LOADER v] [STACK bytes] [BASE addr]
#                     [ENTRY symbol] [IMPORT_DEFS defs...] [OUTPUT_DIR dir])
# Builds NAME.dll, a freestanding i386 PE image that imports from "Haldrune.lmd" by name, and packs it
# with mkmodule into NAME.lmd (in OUTPUT_DIR, default the current binary dir). The target is
# module_NAME; the image stays as NAME.dir/NAME.dll in the current binary dir.
#   VERSION         the container's version record (default 2.0.12.0)
#   REQUIRE_LOADER  lowest loader version the module needs (0x02000C00 or 2.0.12)
#   STACK           SizeOfStackReserve: the module's stack (default 0x10000)
#   BASE            preferred image base (default 0x10000000; the loader relocates it)
#   ENTRY           entry point, a C name (default ModuleMain)
#   IMPORT_DEFS     further .def files to import from (an import library is made from each)
#   IMPORTS         functions of "Haldrune.lmd" the image imports whether or not its code calls them
#
# Where the SDK's parts are: set by sdk/CMakeLists.txt in the loader's tree, by
# HaldruneSDKConfig.cmake for an installed SDK.
#   HALDRUNE_SDK_INCLUDE_DIR  the folder of haldrune.h
#   HALDRUNE_SDK_IMPLIB       the import library of "Haldrune.lmd"
#   HALDRUNE_SDK_MKMODULE     the container writer
#   HALDRUNE_SDK_IMPLIB_TARGET  (in the tree) the target that makes the import library
function(add_haldrune_module name)
  set(sdk_dir ${HALDRUNE_SDK_INCLUDE_DIR})
  set(mkmodule ${HALDRUNE_SDK_MKMODULE})
  file(GLOB sdk_headers ${sdk_dir}/haldrune.h ${sdk_dir}/haldrune/*.h)
  set(cc i686-w64-mingw32-gcc)
  set(cxx i686-w64-mingw32-g++)
  set(dlltool i686-w64-mingw32-dlltool)
  # Freestanding code: no C library, no unwinding, no stack probes (the loader has no guard pages).
  set(cflags -O2 -g -ffreestanding -fno-builtin -fno-exceptions -fno-asynchronous-unwind-tables
      -fno-stack-protector -mno-stack-arg-probe -Wall -Wextra -I${sdk_dir})
  set(cxxflags -fno-rtti -fno-threadsafe-statics -std=c++17)
  cmake_parse_arguments(M "" "VERSION;REQUIRE_LOADER;STACK;BASE;ENTRY;OUTPUT_DIR" "IMPORT_DEFS;IMPORTS"
                        ${ARGN})
  set(sources ${M_UNPARSED_ARGUMENTS})
  if(NOT sources)
    message(FATAL_ERROR "add_haldrune_module(${name}): no sources")
  endif()
  if(NOT M_VERSION)
    set(M_VERSION 2.0.12.0)
  endif()
  if(NOT M_STACK)
    set(M_STACK 0x10000)
  endif()
  if(NOT M_BASE)
    set(M_BASE 0x10000000)
  endif()
  if(NOT M_ENTRY)
    set(M_ENTRY ModuleMain)
  endif()
  if(NOT M_OUTPUT_DIR)
    set(M_OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir)
  set(image ${work}/${name}.dll)
  set(container ${M_OUTPUT_DIR}/${name}.lmd)

  # The version as MAJOR.MINOR of the PE header too (the first two numbers).
  string(REPLACE "." ";" version_parts ${M_VERSION})
  list(GET version_parts 0 major)
  list(GET version_parts 1 minor)

  set(objects)
  set(link_libs ${HALDRUNE_SDK_IMPLIB})
  set(forced)
  foreach(symbol ${M_IMPORTS})
    list(APPEND forced -Wl,--undefined=_${symbol})  # i386 C names carry a leading underscore
  endforeach()
  set(extra_libs)
  foreach(def ${M_IMPORT_DEFS})
    get_filename_component(def ${def} ABSOLUTE)
    get_filename_component(stem ${def} NAME_WE)
    set(lib ${work}/lib${stem}.a)
    add_custom_command(OUTPUT ${lib}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
      COMMAND ${dlltool} -d ${def} -l ${lib}
      DEPENDS ${def} VERBATIM)
    list(APPEND extra_libs ${lib})
  endforeach()
  foreach(src ${sources})
    get_filename_component(src ${src} ABSOLUTE)
    get_filename_component(stem ${src} NAME)
    set(obj ${work}/${stem}.o)
    if(src MATCHES "\\.c$")
      set(compile ${cc} ${cflags} -std=c11)
    else()
      set(compile ${cxx} ${cflags} ${cxxflags})
    endif()
    add_custom_command(OUTPUT ${obj}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${work}
      COMMAND ${compile} -c ${src} -o ${obj}
      DEPENDS ${src} ${sdk_headers} VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  add_custom_command(OUTPUT ${image}
    COMMAND ${cxx} -shared -nostdlib -o ${image} ${objects} ${forced} ${extra_libs} ${link_libs} -lgcc
            -Wl,--entry,_${M_ENTRY} -Wl,--image-base,${M_BASE} -Wl,--stack,${M_STACK}
            -Wl,--major-image-version,${major} -Wl,--minor-image-version,${minor}
            -Wl,--dynamicbase -Wl,--exclude-all-symbols -Wl,--no-insert-timestamp
            -Wl,--disable-auto-import -Wl,--file-alignment,0x200 -Wl,--section-alignment,0x1000
    DEPENDS ${objects} ${extra_libs} ${HALDRUNE_SDK_IMPLIB} VERBATIM)
  # The container gets the image without its debug sections; NAME.dll keeps them for the debugger.
  set(stripped ${work}/${name}.stripped.dll)
  add_custom_command(OUTPUT ${stripped}
    COMMAND i686-w64-mingw32-strip --strip-debug -o ${stripped} ${image}
    DEPENDS ${image} VERBATIM)
  set(pack ${mkmodule} ${stripped} -o ${container} --version ${M_VERSION})
  if(M_REQUIRE_LOADER)
    list(APPEND pack --require-loader ${M_REQUIRE_LOADER})
  endif()
  add_custom_command(OUTPUT ${container}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${M_OUTPUT_DIR}
    COMMAND ${pack}
    DEPENDS ${stripped} ${mkmodule} VERBATIM)
  add_custom_target(module_${name} ALL DEPENDS ${container})
  if(HALDRUNE_SDK_IMPLIB_TARGET)
    add_dependencies(module_${name} ${HALDRUNE_SDK_IMPLIB_TARGET})
  endif()
endfunction()
