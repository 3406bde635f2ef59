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

bool IsTempName(const char* name) { return StrCaseCompare(name, REGISTRY_TEMP_NAME) == 0; }

bool ValidName(const char* name) {
  uint8_t name83[11];
  return NameTo83(name, name83);
}

// The write-back removes the old file before it renames registry.tmp; a power cut between the two
// leaves only registry.tmp, complete (a file's size reaches its entry only after its data). Such a
// file takes the missing file's place instead of the defaults.
HandleHeader* OpenForReading(const char* name) {
  HandleHeader* file = FAT_Open(FAT_DEFAULT_DRIVE, name, FAT_OPEN_READ);
  if (file || GetLastError() != ERR_FILE_NOT_FOUND || IsTempName(name) || !ValidName(name)) return file;
  FatDirEntry entry;
  if (!FAT_FileExists(FAT_DEFAULT_DRIVE, REGISTRY_TEMP_NAME, &entry) || entry.size == 0) return nullptr;
  if (FAT_Rename(FAT_DEFAULT_DRIVE, REGISTRY_TEMP_NAME, name)) return FAT_Open(FAT_DEFAULT_DRIVE, name, FAT_OPEN_READ);
  return FAT_Open(FAT_DEFAULT_DRIVE, REGISTRY_TEMP_NAME, FAT_OPEN_READ);
}

bool WriteFile(const char* name) {
  // Replace, not just open: a registry.tmp left by a cut may be longer than what is written now.
  HandleHeader* out = FAT_Open(FAT_DEFAULT_DRIVE, name, FAT_OPEN_WRITE | FAT_OPEN_REPLACE | FAT_OPEN_ALWAYS);
  if (!out) return false;
  FileSink sink = {out, 0};
  bool ok = RegistryWrite(ToFile, &sink) && FlushBlock(&sink);
  // Only a completed close has put the size in the directory entry.
  if (!FAT_Close(out)) {
    CloseHandle(out);
    ok = false;
  }
  return ok;
}
}  // namespace

int RegistryOpen(const char* name) {
  if (!name) return 0;
  Registry& r = TheRegistry();
  RegistryDiscard();
  StrCopyBounded(r.file_name, name, sizeof(r.file_name));
  RegistryParseBegin();
  bool ok = true;
  if (HandleHeader* file = OpenForReading(r.file_name)) {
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
    if (total < size) ok = false;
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
  if (IsTempName(r.file_name)) {
    if (!WriteFile(r.file_name)) return 0;
  } else {
    // New files go through registry.tmp as well, so that a cut never leaves a part of one.
    if (!WriteFile(REGISTRY_TEMP_NAME)) {
      uint32_t code = GetLastError();
      FAT_Delete(FAT_DEFAULT_DRIVE, REGISTRY_TEMP_NAME);
      SetLastError(code);
      return 0;
    }
    if (FAT_FileExists(FAT_DEFAULT_DRIVE, r.file_name, nullptr)) FAT_Delete(FAT_DEFAULT_DRIVE, r.file_name);
    // The rename fails while the old file is still there, so nothing is lost.
    if (!FAT_Rename(FAT_DEFAULT_DRIVE, REGISTRY_TEMP_NAME, r.file_name)) {
      uint32_t code = GetLastError();
      if (FAT_FileExists(FAT_DEFAULT_DRIVE, r.file_name, nullptr)) FAT_Delete(FAT_DEFAULT_DRIVE, REGISTRY_TEMP_NAME);
      SetLastError(code);
      return 0;
    }
  }
  RegistryDiscard();
  return 1;
}
