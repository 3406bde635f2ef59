// Files by plain name on the default drive. The loader offers FAT_* functions with a drive argument;
// another host may offer the same operations under plain names without one. Whichever set the host
// has is used for every call.
#include "menu.h"

struct MenuFile;  // opaque: the host's file handle

namespace {
enum Op { kOpen, kDelete, kRename, kClose, kRead, kReadLine, kWrite, kSeek, kTell, kAtEof, kSize, kOps };
const char* const kLoaderNames[kOps] = {"FAT_Open",  "FAT_Delete", "FAT_Rename", "FAT_Close",
                                        "FAT_Read",  "FAT_ReadS",  "FAT_Write",  "FAT_Seek",
                                        "FAT_Tell",  "FAT_AtEOF",  "FAT_FileSize"};
const char* const kHostNames[kOps] = {"OpenFile", "DeleteFile", "RenameFile", "CloseFile",
                                      "ReadFile", "ReadStringFromFile", "WriteFile", "SeekFile",
                                      "TellFile", "AtEOF", "FileSize"};
uint32_t g_loader_fn[kOps];
uint32_t g_host_fn[kOps];
bool g_host = false;  // the alternative names are in use

typedef MenuFile* (*LoaderOpen)(uint32_t drive, const char* name, uint32_t flags);
typedef MenuFile* (*HostOpen)(const char* name, uint32_t flags);
typedef int (*LoaderByName)(uint32_t drive, const char* name);
typedef int (*HostByName)(const char* name);
typedef int (*LoaderRename)(uint32_t drive, const char* old_name, const char* new_name);
typedef int (*HostRename)(const char* old_name, const char* new_name);
typedef int (*CloseFn)(MenuFile* file);
typedef uint32_t (*TransferFn)(MenuFile* file, void* buffer, uint32_t length);
typedef uint32_t (*WriteFn)(MenuFile* file, const void* buffer, uint32_t length);
typedef int (*SeekFn)(MenuFile* file, uint32_t position);
typedef int (*TellFn)(MenuFile* file, uint32_t* position);
typedef uint32_t (*SizeFn)(MenuFile* file);

bool Have(Op op) { return (g_host ? g_host_fn[op] : g_loader_fn[op]) != 0; }

template <typename F>
F Fn(Op op) {
  return reinterpret_cast<F>(g_host ? g_host_fn[op] : g_loader_fn[op]);
}

// After a failed binding no operation may reach a half-bound host.
void Unbind() {
  ZeroBytes(g_loader_fn, sizeof(g_loader_fn));
  ZeroBytes(g_host_fn, sizeof(g_host_fn));
  g_host = false;
}

uint32_t OpenFlags(const char* mode) {
  if (TextEqual(mode, "rb")) return FAT_OPEN_READ;
  if (TextEqual(mode, "rb+")) return FAT_OPEN_READWRITE;
  if (TextEqual(mode, "wb+")) return FAT_OPEN_READWRITE | FAT_OPEN_ALWAYS | FAT_OPEN_REPLACE;
  if (TextEqual(mode, "ab")) return FAT_OPEN_WRITE | FAT_OPEN_ALWAYS | FAT_OPEN_APPEND;
  return 0;
}
}  // namespace

bool BindFileFunctions(void) {
  ModuleRecord* loader = PeLdr_FindModule(HALDRUNE_MODULE_NAME);
  if (!loader) {
    Unbind();
    return false;
  }
  // An operation with neither name also breaks whichever set is chosen.
  bool every_loader = true, every_host = true;
  for (int op = 0; op < kOps; ++op) {
    g_loader_fn[op] = PeLdr_GetProcAddress(loader, kLoaderNames[op]);
    g_host_fn[op] = PeLdr_GetProcAddress(loader, kHostNames[op]);
    every_loader = every_loader && g_loader_fn[op];
    every_host = every_host && g_host_fn[op];
  }
  g_host = g_host_fn[kOpen] != 0;
  if (g_host ? every_host : every_loader) return true;
  Unbind();
  return false;
}

MenuFile* MenuOpen(const char* name, const char* mode) {
  uint32_t flags = OpenFlags(mode);
  if (!Have(kOpen)) return nullptr;
  return g_host ? Fn<HostOpen>(kOpen)(name, flags) : Fn<LoaderOpen>(kOpen)(HALDRUNE_DEFAULT_DRIVE, name, flags);
}

bool MenuDelete(const char* name) {
  if (!Have(kDelete)) return false;
  return g_host ? Fn<HostByName>(kDelete)(name) : Fn<LoaderByName>(kDelete)(HALDRUNE_DEFAULT_DRIVE, name);
}

bool MenuRename(const char* old_name, const char* new_name) {
  if (!Have(kRename)) return false;
  return g_host ? Fn<HostRename>(kRename)(old_name, new_name)
                : Fn<LoaderRename>(kRename)(HALDRUNE_DEFAULT_DRIVE, old_name, new_name);
}

// The handle operations take the same arguments under both names; a missing one fails.
bool MenuClose(MenuFile* file) { return Have(kClose) && Fn<CloseFn>(kClose)(file); }
uint32_t MenuRead(MenuFile* file, void* buffer, uint32_t length) {
  return Have(kRead) ? Fn<TransferFn>(kRead)(file, buffer, length) : 0;
}
uint32_t MenuWrite(MenuFile* file, const void* buffer, uint32_t length) {
  return Have(kWrite) ? Fn<WriteFn>(kWrite)(file, buffer, length) : 0;
}
bool MenuSeek(MenuFile* file, uint32_t position) { return Have(kSeek) && Fn<SeekFn>(kSeek)(file, position); }
bool MenuTell(MenuFile* file, uint32_t* position) { return Have(kTell) && Fn<TellFn>(kTell)(file, position); }
uint32_t MenuFileSize(MenuFile* file) { return Have(kSize) ? Fn<SizeFn>(kSize)(file) : 0; }
