// The loader's own descriptor for a simulator process, as the boot stub hands it over on a PC: the
// image is the whole executable, its export directory the generated one.
#pragma once
#include <stdint.h>
#include <string.h>
#include "loader/base/bootinfo.h"
#include "loader/modules/modules.h"

extern "C" char __executable_start[], _end[], __export_dir[], __export_dir_end[];

inline ModuleDescriptor SimLoaderDescriptor() {
  ModuleDescriptor d{};
  d.image_base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__executable_start));
  d.image_size = static_cast<uint32_t>(_end - __executable_start);
  d.data_dirs[0].rva = static_cast<uint32_t>(__export_dir - __executable_start);
  d.data_dirs[0].size = static_cast<uint32_t>(__export_dir_end - __export_dir);
  strncpy(d.name, LOADER_MODULE_NAME, sizeof(d.name) - 1);
  return d;
}
