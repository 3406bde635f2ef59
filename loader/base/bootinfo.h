// What the boot stub hands to the loader, and the header at the start of HALDRUNE.BIN that it reads.
#pragma once
#include <stdint.h>

struct ModuleDescriptor {
  uint32_t image_base;
  uint32_t image_size;
  uint32_t entry_rva;
  struct { uint32_t rva, size; } data_dirs[16];
  char name[64];
};
static_assert(sizeof(ModuleDescriptor) == 204, "ModuleDescriptor is 204 bytes");

// The parameters the boot stub pushes before it calls the entry point (lowest address first).
struct BootInfo {
  uint32_t load_address;
  uint32_t loaded_size;
  uint32_t reserved;
  ModuleDescriptor loader;
  uint32_t boot_drive;
};
static_assert(sizeof(BootInfo) == 220, "BootInfo is 220 bytes");

// Offset 0 of HALDRUNE.BIN (linked at LOADER_LOAD_ADDRESS). The stub checks the magic, copies the file
// to the load address, reports max(file size, memory_size) as loaded_size (so the kernel pool starts
// past .bss), copies the descriptor into BootInfo and calls entry.
#define LOADER_LOAD_ADDRESS 0x100000u
#define LOADER_HEADER_MAGIC 0x52444C48u  // "HLDR"
struct LoaderHeader {
  uint32_t magic;
  uint32_t header_size;
  uint32_t entry;        // absolute address of the entry point
  uint32_t memory_size;  // bytes from the load address to the end of .bss
  ModuleDescriptor descriptor;
};
static_assert(sizeof(LoaderHeader) == 220, "LoaderHeader layout is fixed");

// What the boot stub handed over, kept by start-up for every layer to read.
void SetLoaderBootInfo(const BootInfo& info);
const BootInfo& LoaderBootInfo();
uint8_t BootDrive();
