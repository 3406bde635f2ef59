/* Haldrune module SDK: the functions a module imports by name from "Haldrune.lmd", the records they
 * exchange and the entry contract. C and C++; 32-bit cdecl with undecorated names.
 *
 * A module's entry point gets the address of its ModuleArgs and returns an exit code:
 *     uint32_t ModuleMain(ModuleArgs* args);
 * Functions answer 0 or null on failure; GetLastError then holds the reason. */
#ifndef HALDRUNE_SDK_H
#define HALDRUNE_SDK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Data is imported through the import address table only when the compiler is told so. */
#ifdef _WIN32
#define HALDRUNE_IMPORTED_DATA __declspec(dllimport)
#else
#define HALDRUNE_IMPORTED_DATA
#endif

#ifndef HALDRUNE_SDK_NO_TYPES
/* Every handle (file, search, disk enumeration, IRQ registration, module, window, file watch)
 * starts with this header; modules treat handles as opaque. */
typedef struct HandleHeader HandleHeader;
/* A loaded module (the table slot); opaque to modules. */
typedef struct ModuleRecord ModuleRecord;

/* What the entry point receives. */
typedef struct ModuleArgs {
  ModuleRecord* module;
  uint32_t argc;
  char** argv; /* null when argc is 0; at most 10 arguments */
} ModuleArgs;

/* The 46-byte register block of RealModeInt. */
typedef struct __attribute__((packed)) RealModeRegs {
  uint32_t eax, ecx, edx, ebx, esi, edi, esp, ebp;
  uint16_t ss, cs, ds, es, fs, gs, flags;
} RealModeRegs;

/* A root directory entry as stored on disk. */
typedef struct __attribute__((packed)) FatDirEntry {
  uint8_t name[11];
  uint8_t attributes;
  uint8_t reserved[2];
  uint16_t create_time;
  uint16_t create_date;
  uint16_t access_date;
  uint16_t high_cluster;
  uint16_t write_time;
  uint16_t write_date;
  uint16_t first_cluster;
  uint32_t size;
} FatDirEntry;

/* What FAT_FindFirst and FAT_FindNext fill in. */
typedef struct __attribute__((packed)) FindData {
  char name[16];
  FatDirEntry entry;
} FindData;

typedef struct __attribute__((packed)) DiskGeometry {
  uint8_t drive;
  uint8_t heads;
  uint16_t cylinders;
  uint8_t sectors_per_track;
  uint8_t zero;
  uint16_t sectors_per_cylinder;
  uint32_t last_sector;
} DiskGeometry;

typedef struct InterruptLocation {
  uint32_t eip, cs, eflags;
} InterruptLocation;

/* UTC, year with four digits. */
typedef struct ClockTime {
  uint16_t second, minute, hour, weekday, day, month, year;
} ClockTime;

/* File progress: event 0 a read step, 1 a write step, 2 the file was closed. */
typedef void (*FatProgressFn)(uint32_t context, uint32_t event);
typedef struct ProgressSpec {
  uint32_t total; /* 0: the file's size */
  uint32_t step;  /* exactly one of step and count is not 0 */
  uint32_t count;
} ProgressSpec;

/* Optional second argument of PeLdr_Load. */
typedef struct LoadOptions {
  FatProgressFn callback;
  uint32_t mode; /* bit 0: report reads, bit 1: report writes */
  uint32_t reserved;
  ProgressSpec progress;
} LoadOptions;

/* One entry of PeLdr_GetModuleInfo (entries are entry_size bytes apart, entry_size >= 80). */
typedef struct ModuleInfoEntry {
  uint32_t filled; /* 80 */
  char name[64];
  uint32_t image_size;
  uint32_t image_base;
  uint32_t entry_point;
} ModuleInfoEntry;

typedef int (*IrqHandlerFn)(uint32_t context);
typedef void (*HiResTimerFn)(void* argument);
#endif /* HALDRUNE_SDK_NO_TYPES */

/* The callback of FwLdr_AtExit (the same type the loader declares). */
typedef void (*AtExitFn)(void);

#define HALDRUNE_MODULE_NAME "Haldrune.lmd"
#define HALDRUNE_DEFAULT_DRIVE 0xFFu

/* FAT_Open flags. */
#define FAT_OPEN_READ 0x01u
#define FAT_OPEN_WRITE 0x02u
#define FAT_OPEN_CREATE_NEW 0x04u
#define FAT_OPEN_APPEND 0x08u
#define FAT_OPEN_READWRITE 0x10u
#define FAT_OPEN_REPLACE 0x20u
#define FAT_OPEN_ALWAYS 0x40u
#define FAT_OPEN_ONE_CLUSTER 0x80u

#ifndef HALDRUNE_SDK_NO_FUNCTIONS
/* Errors and handles. */
uint32_t GetLastError(void);
uint32_t SetLastError(uint32_t code);
char* ErrorCodeToStr(char* buffer, uint32_t size, uint32_t code);
int CloseHandle(HandleHeader* handle);

/* Settings, version, machine. */
uint32_t GetFirewallLoaderVersion(void); /* 0x02000C00 for 2.00.12 */
int Settings_IsFirewallTypeSoftware(void);
const char* GetDefaultShell(void);
__attribute__((noreturn)) void RebootMachine(uint32_t unused);
void QL_LED_SetStatus(uint32_t status);

/* Console. */
void ConsoleClear(void);
void ConsoleTextOut(const char* text);
void ConsolePutChar(uint32_t character);
void ConsoleMoveXY(uint32_t column, uint32_t row);
void ConsoleRelativeMoveCursor(uint32_t direction, uint32_t count);
uint8_t ConsoleGetCursorX(void);
void ConsoleSetColor(uint32_t colour);
void ConsoleSetBGColor(uint32_t colour);
void ConsoleInvMode(uint32_t on);
void ConsoleClearLine(uint32_t row);
void ConsoleClearCurrentLine(void);
void ConsoleEnableCursor(void);
void ConsoleDisableCursor(void);
int ConsoleGetCursorStatus(void);
void ConsoleSetResolution(uint32_t mode);
void ConsoleSetScreenEcho(uint32_t flag);
int ConsoleReserveRows(uint32_t which, uint32_t count);
int ConsoleSetLowerScrollLim(uint32_t count);
void ConsoleRefreshScreen(uint32_t full);
char* SysMsg_GetBuffer(void);

/* Keyboard and console input: key codes 0x01-0xFF characters, 0x101.. arrows and editing keys,
   0xFFFF no key. Channels: 1 screen+serial, 2 key queue, 3 screen, 4 serial, 5 LCD, 6 keypad. */
int ConsoleKbhit(void);
uint32_t ConsoleGetKey(void);
uint32_t ConsoleWaitKey(void);
void ConsoleGetString(char* buffer, uint32_t size);
int ConsoleKbhitEx(uint32_t channel);
uint32_t ConsoleGetKeyEx(uint32_t channel);
uint32_t ConsoleWaitKeyEx(uint32_t channel, uint32_t seconds);
uint32_t ConsoleWaitMultipleInputEvents(const uint32_t* channels, uint32_t count, uint32_t seconds);
int VT100_Init(uint32_t port, uint32_t baud, uint32_t parity, uint32_t word_length, uint32_t stop_bits,
               uint32_t flow);

/* Displayers: output on channel 1 (screen and serial console), 3 (screen), 4 (serial console),
   5 (LCD). Capability record: four u32, size (16, set by the caller), columns, rows, flags. */
void ConsoleTextOutEx(uint32_t channel, const char* text);
void ConsolePutCharEx(uint32_t channel, uint32_t character);
void ConsoleClearEx(uint32_t channel);
void ConsoleClearCurrentLineEx(uint32_t channel);
void ConsoleMoveXYEx(uint32_t channel, uint32_t column, uint32_t row);
void ConsoleEnableCursorEx(uint32_t channel, uint32_t flag);
void ConsoleEnableDisplayerEx(uint32_t channel, uint32_t flag);
int ConsoleGetCapabilities(uint32_t channel, uint32_t* record);
int ConsoleIOCtl(uint32_t channel, uint32_t code, uint32_t a1, uint32_t a2, void* a3, uint32_t a4, void* a5);

/* Settings files (registry text format): open one, read and change keys, close writes it back. */
int RegistryOpen(const char* name);
int RegistryGetString(char* buffer, uint32_t size, const char* section, const char* key, const char* default_value);
int32_t RegistryGetLong(const char* section, const char* key, int32_t default_value);
int RegistrySetString(const char* section, const char* key, const char* value);
int RegistrySetLong(const char* section, const char* key, int32_t value);
int RegistryClose(void);

/* Files on FAT volumes (drive 0xFF: the boot drive). */
HandleHeader* FAT_Open(uint32_t drive, const char* name, uint32_t flags);
uint32_t FAT_Read(HandleHeader* handle, void* buffer, uint32_t length);
uint32_t FAT_ReadS(HandleHeader* handle, void* buffer, uint32_t length);
uint32_t FAT_Write(HandleHeader* handle, const void* buffer, uint32_t length);
int FAT_Seek(HandleHeader* handle, uint32_t position);
int FAT_Tell(HandleHeader* handle, uint32_t* position);
int FAT_AtEOF(HandleHeader* handle);
uint32_t FAT_FileSize(HandleHeader* handle);
int FAT_Close(HandleHeader* handle);
HandleHeader* FAT_FindFirst(uint32_t drive, FindData* data);
int FAT_FindNext(HandleHeader* handle, FindData* data);
int FAT_FileExists(uint32_t drive, const char* name, FatDirEntry* entry);
int FAT_Rename(uint32_t drive, const char* old_name, const char* new_name);
int FAT_Delete(uint32_t drive, const char* name);
int FAT_Copy(uint32_t target_drive, const char* target_name, uint32_t source_drive, const char* source_name);
int FAT_FileCompare(uint32_t drive_a, const char* name_a, uint32_t drive_b, const char* name_b, uint32_t* offset);
HandleHeader* FAT_GetFirstDisk(uint8_t* drive);
int FAT_GetNextDisk(HandleHeader* handle, uint8_t* drive);
int FAT_PhysDriveToDriveLetter(uint32_t drive, char* letter);
int FAT_DriveLetterToPhysDrive(uint32_t letter, uint8_t* drive);
uint32_t FAT_DiskSize(uint32_t drive);
int FAT_GetDiskGeometry(uint32_t drive, DiskGeometry* geometry);
uint32_t FAT_GetDefaultPhysDrive(void);
uint32_t FAT_GetFreeSectors(uint32_t drive);
uint32_t FAT_GetTotalSectors(uint32_t drive);
HandleHeader* FAT_RegisterEvent(uint32_t drive, const char* name, uint32_t mask);
int FAT_UnRegisterEvent(HandleHeader* handle);
int FAT_CheckEvent(HandleHeader* handle, uint16_t* fired);

/* Processor, interrupts, real-mode calls, timers, time. */
void GDT_SetBaseAddr(int32_t selector, uint32_t base);
HandleHeader* IRQ_Register(uint32_t context, uint16_t irq, IrqHandlerFn handler, int shared, int realmode);
int IRQ_Stop(HandleHeader* handle);
int IRQ_Resume(HandleHeader* handle);
int IRQ_Unregister(HandleHeader* handle);
InterruptLocation* IRQ_GetInterruptLocation(InterruptLocation* out);
int RealModeInt(uint32_t intno, const RealModeRegs* in, RealModeRegs* out);
int RegisterHiResTimer(HiResTimerFn fn, void* argument);
int UnregisterHiResTimer(void);
uint32_t GetHiResTimerFreq(void);
ClockTime* GetUTCTime(void);
int SetUTCTime(const ClockTime* time);
void TZ_GetZone(ClockTime* start, ClockTime* end, int32_t* dst_offset, int32_t* tz_offset);
int TZ_SetZone(const ClockTime* start, const ClockTime* end, const int32_t* dst_offset, const int32_t* tz_offset);
int TZ_IsDST(void);
int TZ_SetDSTFlag(uint32_t mode);
uint32_t TZ_GetDSTFlag(void);

/* Diagnostic log: entries survive restarts in dcon.bin. A reader key comes from DCon_Open. */
typedef struct DConEntry DConEntry;
uint32_t DCon_RegisterSysName(const char* name);
DConEntry* DCon_Log(uint32_t system, uint32_t importance, uint32_t flags, const char* text);
void DCon_Flush(uint32_t force);
void DCon_WipeAll(void);
uint32_t DCon_Open(void);
int DCon_GetEntry(uint32_t key, char* buffer, uint32_t size);
uint32_t DCon_GetEntrySize(uint32_t key);
uint32_t DCon_GetEntryImportance(uint32_t key);
int DCon_NextEntry(uint32_t key);
void DCon_Close(uint32_t key);

/* Memory (the user pool; everything is released when the module ends). */
void* MallocHigh(uint32_t size);
void* CallocHigh(uint32_t count, uint32_t size);
void* ReallocHigh(void* block, uint32_t size);
void FreeHigh(void* block);
uint32_t _msize(void* block);
uint32_t GetFreeMemoryHigh(void);
uint32_t GetLargestFreeMemoryHigh(void);
uint32_t GetPhysicalMemorySize(void);
int TestHighMem(uint32_t* failing_word);
uint32_t ProtectHigh(void);
uint32_t UnProtectHigh(void);
void* HWM_GetApi(void);

/* Module execution. FwLdr_Exec does not return when the command names a module container: the
 * calling module ends and the loader starts that module next, with the argument text (up to 253
 * characters) split at blanks. FwLdr_Exit ends the module from any call depth after running the
 * callback of FwLdr_AtExit (one callback; a later call replaces it, null removes it). */
uint32_t FwLdr_Exec(const char* command, const char* arguments);
void FwLdr_Exit(uint32_t code);
AtExitFn FwLdr_AtExit(AtExitFn callback);

/* Modules. */
ModuleRecord* PeLdr_Load(const char* name, const LoadOptions* options);
int PeLdr_Unload(ModuleRecord* module);
ModuleRecord* PeLdr_FindModule(const char* name);
ModuleRecord* PeLdr_FindModuleByAddr(uint32_t address);
uint32_t PeLdr_GetEntryPoint(ModuleRecord* module);
uint32_t PeLdr_GetProcAddress(ModuleRecord* module, const char* symbol);
uint32_t PeLdr_GetModuleInfo(void* buffer, uint32_t count, uint32_t entry_size);
int PeLdr_SetModuleVersion(ModuleRecord* module, const char* version);
const char* Rsrc_IdToStr(ModuleRecord* module, uint32_t id, uint32_t language);

/* Compiler support: _ftol converts st(0) to an integer truncating toward zero and pops it (result
 * in EDX:EAX); it is called by compiler-generated code, never as a plain C function. */
int32_t _ftol(void);
extern HALDRUNE_IMPORTED_DATA uint32_t _fltused;
#endif /* HALDRUNE_SDK_NO_FUNCTIONS */

/* Users and console protection. Records are copied out by one rule: a null buffer gets nothing;
 * size >= 408 zeroes the first size bytes and copies the 408-byte record; a smaller size copies
 * that many bytes of it. Records are taken in as their first min(size, 408) bytes. */
#ifndef HALDRUNE_SDK_NO_TYPES
typedef struct __attribute__((packed)) UserRecord {
  uint32_t size; /* 408 */
  uint32_t uid;
  char name[65];          /* at most 64 characters, no ':' */
  char hash_id[11];       /* "MD5"; empty in User_Add means "MD5" */
  char password_hash[65]; /* empty: no password */
  char groups[257];       /* free text, no ':'; the boot menu divides groups by ';' */
  uint8_t reserved[2];
} UserRecord;

typedef struct __attribute__((packed)) CurrentUserInfo {
  uint32_t uid;
  char name[65];
} CurrentUserInfo;
#endif /* HALDRUNE_SDK_NO_TYPES */
#ifndef HALDRUNE_SDK_NO_FUNCTIONS
int User_Find(UserRecord* record, uint32_t size, const char* name);
int User_FindFirstUser(UserRecord* record, uint32_t size, uint32_t* cursor, uint32_t* generation);
int User_FindNextUser(UserRecord* record, uint32_t size, uint32_t* cursor, uint32_t generation);
int User_Add(UserRecord* record, uint32_t size, const char* password);
int User_Remove(const char* name);
int User_Modify(const UserRecord* record, uint32_t size);
int User_SetPassword(UserRecord* record, uint32_t size, const char* name, const char* password);
int User_VerifyPassword(UserRecord* record, uint32_t size, const char* name, const char* password);
int User_SaveDB(void);
const char* User_GetDefaultUser(void); /* "administrator" */
int User_Login(const char* name, const char* password, int check_only);
int User_Logout(void);
int User_GetCurrent(CurrentUserInfo* info);
int User_SecurityEnabled(void);
int User_ChangePassword(const char* name, const char* password);
#endif /* HALDRUNE_SDK_NO_FUNCTIONS */

#ifdef __cplusplus
}
#endif

#endif /* HALDRUNE_SDK_H */
