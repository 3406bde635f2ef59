/*
 * Keeps the loader's single last-error code and turns codes into text. SetLastError and
 * MapBiosDiskStatus both write that one global, so a newer result replaces the older one, success
 * included. Codes 0 to ERR_LAST_DEFINED index the text table directly; whatever lies above is
 * reported with the unknown text.
 */
#include "loader/base/errors.h"
#include "loader/base/lib.h"

namespace {
uint32_t g_last_error = 0;

// The position is the error code, so the order must match the enum in errors.h: entry 4 is
// ERR_SECTOR_NOT_FOUND, entry 61 ERR_LAST_DEFINED. Entries 0 to 17 also line up with BIOS status
// bytes 0 to 0x11. A text inserted in the middle would shift every later code.
const char* const kTexts[ERR_LAST_DEFINED + 1] = {
    "Operation completed successfully",
    "Bad command given",
    "Address mark not found",
    "Write attempted on write-protected disk",
    "Sector not found",
    "Reset failed (hard disk)",
    "Diskette changed",
    "Parameter act. failed (hard disk)",
    "DMA overrun (floppy disk)",
    "DMA across 64K boundary",
    "Bad sector detected (hard disk)",
    "Bad track detected (hard disk)",
    "Unsupported track",
    "Invalid number of sectors on format (hard disk)",
    "Control data address mark detected (hard disk)",
    "DMA arbitration error (hard disk)",
    "Uncorrectable CRC or ECC data error (hard error - retry failed)",
    "ECC corrected data error (soft error - retried OK ) (hard disk)",
    "Controller failure",
    "Seek failure",
    "Disk timeout (failed to respond - not ready)",
    "Drive not ready (hard disk)",
    "Undefined error (hard disk)",
    "Write fault (hard disk)",
    "Status register error (hard disk)",
    "Sense operation failed (hard disk)",
    "Disk size is OVER 2GB",
    "File is at End Of File (EOF)",
    "File was NOT found",
    "Unsupported partition",
    "Unpartitioned Disk",
    "Invalid Boot sector",
    "Unsupported FAT type",
    "Drive NOT supported",
    "Disk Full",
    "Out Of memory",
    "The end of the Root dir was reached",
    "Invalid paramenter",
    "Out of internal kernel resources",
    "No more files can be found",
    "Sharing not allowed",
    "The file format is invalid",
    "Failed to resolve dynamic import",
    "Decompression of core executable failed",
    "Invalid physdrive",
    "Invalid flags",
    "Invalid filename",
    "Invalid parameter(s)",
    "File already exists",
    "File doesn't exist",
    "Out of diskspace",
    "FAT appears to be damaged",
    "Internal Error",
    "Can't read the bootsector from the default drive",
    "Disk is not ready",
    "Can't open passwdfile",
    "Error writing to passwdfile",
    "Incorrect password",
    "Unable to find user",
    "Invalid function call sequence",
    "Unknown hash id",
    "User already exists",
};
const char kUnknownText[] = "A unknown error has occurred";
}  // namespace

uint32_t GetLastError() { return g_last_error; }

uint32_t SetLastError(uint32_t code) {
  // Folds undefined codes into one value: 62 is stored, and returned, as 0xFFFFFFFF, while 61 is
  // kept.
  g_last_error = code > ERR_LAST_DEFINED ? ERR_UNKNOWN : code;
  return g_last_error;
}

char* ErrorCodeToStr(char* buffer, uint32_t size, uint32_t code) {
  // A null buffer or zero size writes nothing; a text longer than size - 1 characters is cut and
  // still terminated.
  if (buffer && size) StrCopyBounded(buffer, code <= ERR_LAST_DEFINED ? kTexts[code] : kUnknownText, size);
  return buffer;
}

void MapBiosDiskStatus(uint8_t status) {
  uint32_t code;
  // Status bytes up to 0x11 are error codes already; the sparse higher ones are packed into 18 to
  // 25, so 0x80 becomes 20, the disk timeout text. Status 0 stores success and so clears an
  // earlier error.
  if (status <= 0x11) {
    code = status;
  } else {
    switch (status) {
      case 0x20: code = 18; break;
      case 0x40: code = 19; break;
      case 0x80: code = 20; break;
      case 0xAA: code = 21; break;
      case 0xBB: code = 22; break;
      case 0xCC: code = 23; break;
      case 0xE0: code = 24; break;
      case 0xFF: code = 25; break;
      default: code = ERR_UNKNOWN; break;
    }
  }
  g_last_error = code;
}
