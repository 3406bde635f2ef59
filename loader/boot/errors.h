#pragma once
#include <stdint.h>
#include <stddef.h>

// Error codes that the loader itself stores (the full table of texts is in errors.cpp).
enum : uint32_t {
  ERR_SUCCESS = 0,
  ERR_SECTOR_NOT_FOUND = 4,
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
  ERR_DISK_NOT_READY = 54,
  ERR_CANT_OPEN_PASSWD = 55,
  ERR_WRITING_PASSWD = 56,
  ERR_INCORRECT_PASSWORD = 57,
  ERR_USER_NOT_FOUND = 58,
  ERR_CALL_SEQUENCE = 59,
  ERR_UNKNOWN_HASH_ID = 60,
  ERR_USER_EXISTS = 61,
  ERR_LAST_DEFINED = 61,
  ERR_UNKNOWN = 0xFFFFFFFFu,
};

extern "C" {
uint32_t GetLastError();
uint32_t SetLastError(uint32_t code);
char* ErrorCodeToStr(char* buffer, uint32_t size, uint32_t code);
}
// Stores the error code for a BIOS INT 13h status byte.
void MapBiosDiskStatus(uint8_t status);
