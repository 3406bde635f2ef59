#pragma once
#include <stdint.h>
#include <stddef.h>
#include "sdk/haldrune/base.h"

// Error codes that the loader itself stores (the full table of texts is in errors.cpp).
enum : uint32_t {
  ERR_SUCCESS = 0,
  ERR_SECTOR_NOT_FOUND = 4,
  ERR_UNSUPPORTED_PARTITION = 29,
  ERR_INVALID_BOOT_SECTOR = 31,
  ERR_OUT_OF_MEMORY = 35,
  ERR_ROOT_DIR_FULL = 36,
  ERR_INVALID_PARAMETER = 37,
  ERR_OUT_OF_RESOURCES = 38,
  ERR_NO_MORE_FILES = 39,
  ERR_SHARING = 40,
  ERR_BAD_FORMAT = 41,
  ERR_UNRESOLVED_IMPORT = 42,
  ERR_DECOMPRESSION = 43,
  ERR_INVALID_PHYSDRIVE = 44,
  ERR_INVALID_FLAGS = 45,
  ERR_INVALID_FILENAME = 46,
  ERR_INVALID_PARAMS = 47,
  ERR_FILE_EXISTS = 48,
  ERR_FILE_NOT_FOUND = 49,
  ERR_OUT_OF_DISKSPACE = 50,
  ERR_FAT_DAMAGED = 51,
  ERR_INTERNAL = 52,
  ERR_DEFAULT_BOOT_SECTOR = 53,
  ERR_DISK_NOT_READY = 54,
  ERR_CALL_SEQUENCE = 59,
  ERR_LAST_DEFINED = 61,
  ERR_UNKNOWN = 0xFFFFFFFFu,
};

// Stores the error code for a BIOS INT 13h status byte.
void MapBiosDiskStatus(uint8_t status);
