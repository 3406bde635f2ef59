// Formats a drive from the running system and makes it a boot disk: format.lmd DRIVE [BOOTIMAGE].
// DRIVE is a BIOS drive number (0x81, 129); BOOTIMAGE, a 512-byte boot sector file on the boot
// drive, replaces the boot code the format took from the boot drive (a diskette formatted from a
// hard-disk system needs the FAT12 code). Then the loader and every module of the boot drive are
// copied over. Each step is reported on one line.
#include "haldrune.h"
#include "../common/print.h"

namespace {

bool ParseDrive(const char* text, uint32_t* drive) {
  uint32_t value = 0, base = 10, digits = 0;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  for (; *text; ++text, ++digits) {
    char c = *text;
    uint32_t d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    if (d >= base || value > 0xFF) return false;
    value = value * base + d;
  }
  *drive = value;
  return digits > 0 && value <= 0xFF;
}

void Failed(const char* step) {
  char reason[64];
  uint32_t code = GetLastError();
  ErrorCodeToStr(reason, sizeof(reason), code);
  ConsoleTextOut("format: ");
  ConsoleTextOut(step);
  ConsoleTextOut(" failed, error ");
  PrintUnsigned(code);
  ConsoleTextOut(": ");
  ConsoleTextOut(reason);
  ConsoleTextOut("\r\n");
}

bool EndsWith(const char* name, const char* tail) {
  uint32_t n = 0, t = 0;
  while (name[n]) ++n;
  while (tail[t]) ++t;
  if (t > n) return false;
  for (uint32_t i = 0; i < t; ++i) {
    char c = name[n - t + i];
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    if (c != tail[i]) return false;
  }
  return true;
}

// The loader and the modules: what a boot disk needs (settings stay with the appliance).
bool CopySystem(uint32_t drive) {
  FindData data;
  HandleHeader* search = FAT_FindFirst(HALDRUNE_DEFAULT_DRIVE, &data);
  if (!search) {
    Failed("listing the boot drive");
    return false;
  }
  bool ok = true;
  do {
    if (!EndsWith(data.name, ".LMD") && !Same(data.name, "HALDRUNE.BIN")) continue;
    if (FAT_Copy(drive, data.name, HALDRUNE_DEFAULT_DRIVE, data.name)) {
      ConsoleTextOut("format: copied ");
      ConsoleTextOut(data.name);
      PrintLine(" ", data.entry.size);
    } else {
      Failed(data.name);
      ok = false;
    }
  } while (FAT_FindNext(search, &data));
  CloseHandle(search);
  return ok;
}

}  // namespace

extern "C" uint32_t ModuleMain(ModuleArgs* args) {
  uint32_t drive;
  if (args->argc < 1 || args->argc > 2 || !ParseDrive(args->argv[0], &drive)) {
    ConsoleTextOut("format: usage: format.lmd DRIVE [BOOTIMAGE]\r\n");
    return 1;
  }
  PrintLine("format: formatting drive ", drive);
  if (!FAT_QuickFormat(drive)) {
    Failed("format");
    return 1;
  }
  PrintLine("format: formatted, sectors ", FAT_GetTotalSectors(drive));
  if (args->argc == 2) {
    if (!FAT_InstallBootSector(drive, HALDRUNE_DEFAULT_DRIVE, args->argv[1])) {
      Failed("boot sector");
      return 1;
    }
    ConsoleTextOut("format: boot sector from ");
    ConsoleTextOut(args->argv[1]);
    ConsoleTextOut("\r\n");
  }
  if (!CopySystem(drive)) return 1;
  PrintLine("format: done, free sectors ", FAT_GetFreeSectors(drive));
  return 0;
}
