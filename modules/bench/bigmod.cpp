// The module of the module-loading benchmark: about 2 MiB of initialised, compressible but not
// repetitive data, 4096 absolute pointers into it (base relocations) and 100 functions of the
// loader imported by name. Its entry touches a little of each and returns.
#include "haldrune.h"

namespace {

constexpr uint32_t kRows = 508;
constexpr uint32_t kColumns = 1024;  // words per row; the rows stay under the constexpr loop limit
constexpr uint32_t kWords = kRows * kColumns;
constexpr uint32_t kRefs = 4096;

struct Table {
  uint32_t w[kWords];
};

// Four letters of a skewed 16-letter alphabet per generator step: about 3.5 bits per byte.
constexpr Table MakeTable() {
  Table t{};
  const uint32_t letters[] = {'e', 'e', 'e', 't', 't', 'a', 'o', 'i', 'n', 's', 'h', 'r', 'd', 'l', ' ', ' '};
  uint32_t x = 12345;
  for (uint32_t r = 0; r < kRows; ++r) {
    for (uint32_t c = 0; c < kColumns; ++c) {
      x = x * 1103515245u + 12345u;
      t.w[r * kColumns + c] = letters[x >> 28] | letters[(x >> 24) & 15] << 8 | letters[(x >> 20) & 15] << 16 |
                              letters[(x >> 16) & 15] << 24;
    }
  }
  return t;
}
constexpr Table kTable = MakeTable();

struct Refs {
  const uint32_t* p[kRefs];
};
constexpr Refs MakeRefs() {
  Refs r{};
  for (uint32_t i = 0; i < kRefs; ++i) r.p[i] = &kTable.w[(i * 2654435761u) % kWords];
  return r;
}
constexpr Refs kRefsTable = MakeRefs();

// Addresses of the import thunks: each one is bound through the import address table.
const void* const kImports[] = {
    reinterpret_cast<const void*>(&GetLastError),
    reinterpret_cast<const void*>(&SetLastError),
    reinterpret_cast<const void*>(&ErrorCodeToStr),
    reinterpret_cast<const void*>(&CloseHandle),
    reinterpret_cast<const void*>(&GetFirewallLoaderVersion),
    reinterpret_cast<const void*>(&Settings_IsFirewallTypeSoftware),
    reinterpret_cast<const void*>(&GetDefaultShell),
    reinterpret_cast<const void*>(&QL_LED_SetStatus),
    reinterpret_cast<const void*>(&ConsoleClear),
    reinterpret_cast<const void*>(&ConsoleTextOut),
    reinterpret_cast<const void*>(&ConsolePutChar),
    reinterpret_cast<const void*>(&ConsoleMoveXY),
    reinterpret_cast<const void*>(&ConsoleRelativeMoveCursor),
    reinterpret_cast<const void*>(&ConsoleGetCursorX),
    reinterpret_cast<const void*>(&ConsoleSetColor),
    reinterpret_cast<const void*>(&ConsoleSetBGColor),
    reinterpret_cast<const void*>(&ConsoleInvMode),
    reinterpret_cast<const void*>(&ConsoleClearLine),
    reinterpret_cast<const void*>(&ConsoleClearCurrentLine),
    reinterpret_cast<const void*>(&ConsoleEnableCursor),
    reinterpret_cast<const void*>(&ConsoleDisableCursor),
    reinterpret_cast<const void*>(&ConsoleGetCursorStatus),
    reinterpret_cast<const void*>(&ConsoleSetResolution),
    reinterpret_cast<const void*>(&ConsoleSetScreenEcho),
    reinterpret_cast<const void*>(&ConsoleReserveRows),
    reinterpret_cast<const void*>(&ConsoleSetLowerScrollLim),
    reinterpret_cast<const void*>(&ConsoleRefreshScreen),
    reinterpret_cast<const void*>(&SysMsg_GetBuffer),
    reinterpret_cast<const void*>(&ConsoleKbhit),
    reinterpret_cast<const void*>(&ConsoleGetKey),
    reinterpret_cast<const void*>(&ConsoleWaitKey),
    reinterpret_cast<const void*>(&ConsoleGetString),
    reinterpret_cast<const void*>(&ConsoleKbhitEx),
    reinterpret_cast<const void*>(&ConsoleGetKeyEx),
    reinterpret_cast<const void*>(&ConsoleWaitKeyEx),
    reinterpret_cast<const void*>(&ConsoleWaitMultipleInputEvents),
    reinterpret_cast<const void*>(&VT100_Init),
    reinterpret_cast<const void*>(&RegistryOpen),
    reinterpret_cast<const void*>(&RegistryGetString),
    reinterpret_cast<const void*>(&RegistryGetLong),
    reinterpret_cast<const void*>(&RegistrySetString),
    reinterpret_cast<const void*>(&RegistrySetLong),
    reinterpret_cast<const void*>(&RegistryClose),
    reinterpret_cast<const void*>(&FAT_Open),
    reinterpret_cast<const void*>(&FAT_Read),
    reinterpret_cast<const void*>(&FAT_ReadS),
    reinterpret_cast<const void*>(&FAT_Write),
    reinterpret_cast<const void*>(&FAT_Seek),
    reinterpret_cast<const void*>(&FAT_Tell),
    reinterpret_cast<const void*>(&FAT_AtEOF),
    reinterpret_cast<const void*>(&FAT_FileSize),
    reinterpret_cast<const void*>(&FAT_Close),
    reinterpret_cast<const void*>(&FAT_FindFirst),
    reinterpret_cast<const void*>(&FAT_FindNext),
    reinterpret_cast<const void*>(&FAT_FileExists),
    reinterpret_cast<const void*>(&FAT_Rename),
    reinterpret_cast<const void*>(&FAT_Delete),
    reinterpret_cast<const void*>(&FAT_Copy),
    reinterpret_cast<const void*>(&FAT_FileCompare),
    reinterpret_cast<const void*>(&FAT_GetFirstDisk),
    reinterpret_cast<const void*>(&FAT_GetNextDisk),
    reinterpret_cast<const void*>(&FAT_PhysDriveToDriveLetter),
    reinterpret_cast<const void*>(&FAT_DriveLetterToPhysDrive),
    reinterpret_cast<const void*>(&FAT_DiskSize),
    reinterpret_cast<const void*>(&FAT_GetDiskGeometry),
    reinterpret_cast<const void*>(&FAT_GetDefaultPhysDrive),
    reinterpret_cast<const void*>(&FAT_GetFreeSectors),
    reinterpret_cast<const void*>(&FAT_GetTotalSectors),
    reinterpret_cast<const void*>(&FAT_RegisterEvent),
    reinterpret_cast<const void*>(&FAT_UnRegisterEvent),
    reinterpret_cast<const void*>(&FAT_CheckEvent),
    reinterpret_cast<const void*>(&GDT_SetBaseAddr),
    reinterpret_cast<const void*>(&IRQ_Register),
    reinterpret_cast<const void*>(&IRQ_Stop),
    reinterpret_cast<const void*>(&IRQ_Resume),
    reinterpret_cast<const void*>(&IRQ_Unregister),
    reinterpret_cast<const void*>(&IRQ_GetInterruptLocation),
    reinterpret_cast<const void*>(&RealModeInt),
    reinterpret_cast<const void*>(&RegisterHiResTimer),
    reinterpret_cast<const void*>(&UnregisterHiResTimer),
    reinterpret_cast<const void*>(&GetHiResTimerFreq),
    reinterpret_cast<const void*>(&GetUTCTime),
    reinterpret_cast<const void*>(&SetUTCTime),
    reinterpret_cast<const void*>(&TZ_GetZone),
    reinterpret_cast<const void*>(&TZ_SetZone),
    reinterpret_cast<const void*>(&TZ_IsDST),
    reinterpret_cast<const void*>(&TZ_SetDSTFlag),
    reinterpret_cast<const void*>(&TZ_GetDSTFlag),
    reinterpret_cast<const void*>(&DCon_RegisterSysName),
    reinterpret_cast<const void*>(&DCon_Log),
    reinterpret_cast<const void*>(&DCon_Flush),
    reinterpret_cast<const void*>(&DCon_WipeAll),
    reinterpret_cast<const void*>(&DCon_Open),
    reinterpret_cast<const void*>(&DCon_GetEntry),
    reinterpret_cast<const void*>(&DCon_GetEntrySize),
    reinterpret_cast<const void*>(&DCon_GetEntryImportance),
    reinterpret_cast<const void*>(&DCon_NextEntry),
    reinterpret_cast<const void*>(&DCon_Close),
    reinterpret_cast<const void*>(&MallocHigh),
    reinterpret_cast<const void*>(&CallocHigh),
};
static_assert(sizeof(kImports) / sizeof(kImports[0]) == 100, "100 imports");

}  // namespace

extern "C" uint32_t ModuleMain(ModuleArgs* args) {
  uint32_t sum = args ? args->argc : 0;
  for (uint32_t i = 0; i < kRefs; i += 512) sum += *kRefsTable.p[i];
  for (const void* p : kImports) sum += p ? 1 : 0;
  return sum == 0x7FFFFFFF ? 1 : 0;  // the sum only keeps the tables referenced
}
