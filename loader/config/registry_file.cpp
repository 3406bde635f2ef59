// The registry's file half: reading a settings file from the default drive, and writing it back
// through registry.tmp so that neither a failed write nor a power cut loses the old settings.
#include "loader/config/registry_internal.h"
#include "loader/base/lib.h"
#include "loader/storage/storage.h"

namespace {
// Reading and writing go through one block at a time.
char g_block[512];

struct FileSink {
  HandleHeader* file;
  uint32_t used;
};

bool FlushBlock(FileSink* sink) {
  if (sink->used && FAT_Write(sink->file, g_block, sink->used) != sink->used) return false;
  sink->used = 0;
  return true;
}

bool ToFile(void* context, const char* data, uint32_t length) {
  FileSink* sink = static_cast<FileSink*>(context);
  for (uint32_t i = 0; i < length; ++i) {
    if (sink->used == sizeof(g_block) && !FlushBlock(sink)) return false;
    g_block[sink->used++] = data[i];
  }
  return true;
}

bool ValidName(const char* name) {
  uint8_t name83[11];
  return NameTo83(name, name83);
}

// The new settings replace the file only when it is closed, whole: a failed write or a power cut
// leaves the old file (or, for a new file, none). A registry.tmp that an earlier write-back left
// is never taken for the settings, since nothing in it says whose it was.
bool WriteFile(const char* name) {
  HandleHeader* out = FAT_Open(FAT_DEFAULT_DRIVE, name, FAT_OPEN_WRITE | FAT_OPEN_REPLACE | FAT_OPEN_ALWAYS);
  if (!out) return false;
  FileSink sink = {out, 0};
  bool ok = RegistryWrite(ToFile, &sink) && FlushBlock(&sink);
  if (ok && FAT_Close(out)) return true;
  uint32_t code = GetLastError();
  FatAbandon(out);
  SetLastError(code);
  return false;
}
}  // namespace

int RegistryOpen(const char* name) {
  if (!name) return 0;
  Registry& r = TheRegistry();
  RegistryDiscard();
  StrCopyBounded(r.file_name, name, sizeof(r.file_name));
  RegistryParseBegin();
  bool ok = true;
  r.read_error = 0;
  HandleHeader* file = FAT_Open(FAT_DEFAULT_DRIVE, r.file_name, FAT_OPEN_READ);
  uint32_t code = GetLastError();
  if (!file && code != ERR_FILE_NOT_FOUND && code != ERR_DISK_NOT_READY && code != ERR_INVALID_PHYSDRIVE) {
    // Not missing but unreadable (a damaged chain, a disk error): the file stays as it is.
    r.read_error = GetLastError();
    ok = false;
  }
  if (file) {
    uint32_t size = FAT_FileSize(file);
    uint32_t total = 0;
    while (ok) {
      uint32_t n = FAT_Read(file, g_block, sizeof(g_block));
      if (n == 0) break;
      total += n;
      ok = RegistryParseBytes(g_block, n);
    }
    ok = ok && RegistryParseEnd();
    // A read that ended early is a disk failure, not the end of the settings (its code stands).
    if (total < size) {
      ok = false;
      r.read_error = GetLastError() ? GetLastError() : ERR_FAT_DAMAGED;
    }
    FAT_Close(file);
  }
  r.dirty = false;
  return ok ? 1 : 0;
}

int RegistryClose() {
  Registry& r = TheRegistry();
  if (!r.sections) return 1;
  if (!r.dirty) {
    RegistryDiscard();
    return 1;
  }
  if (!ValidName(r.file_name)) {
    SetLastError(ERR_INVALID_FILENAME);
    return 0;
  }
  if (r.read_error) {
    // What is loaded is not the file's content: writing it back would destroy the rest.
    SetLastError(r.read_error);
    return 0;
  }
  if (!WriteFile(r.file_name)) return 0;
  if (StrCaseCompare(r.file_name, REGISTRY_TEMP_NAME) != 0 && FAT_FileExists(FAT_DEFAULT_DRIVE, REGISTRY_TEMP_NAME, nullptr)) {
    uint32_t code = GetLastError();
    FAT_Delete(FAT_DEFAULT_DRIVE, REGISTRY_TEMP_NAME);
    SetLastError(code);
  }
  RegistryDiscard();
  return 1;
}
