// Loading the whole file, and saving through a temporary file so the old one survives a failed write.
#include "editor.h"

namespace {

constexpr uint32_t kDrive = HALDRUNE_DEFAULT_DRIVE;
constexpr uint32_t kChunk = 4096;

bool Exists(const char* name) {
  FatDirEntry entry;
  return FAT_FileExists(kDrive, name, &entry) != 0;
}

// Collects output bytes and writes them in chunks; remembers the first failure.
struct Writer {
  HandleHeader* file;
  char data[kChunk];
  uint32_t used;
  bool failed;
};

void Flush(Writer* w) {
  if (w->failed || w->used == 0) return;
  if (FAT_Write(w->file, w->data, w->used) != w->used) w->failed = true;
  w->used = 0;
}

void Put(Writer* w, const char* text, uint32_t n) {
  for (uint32_t i = 0; i < n && !w->failed; ++i) {
    if (w->used == kChunk) Flush(w);
    w->data[w->used++] = text[i];
  }
}

}  // namespace

void TempName(const char* name, char* temp, uint32_t size) {
  uint32_t n = 0;
  while (name[n] && name[n] != '.' && n < 8 && n + 5 < size) {
    temp[n] = name[n];
    ++n;
  }
  const char* ext = ".$$$";
  for (uint32_t i = 0; ext[i] && n + 1 < size; ++i) temp[n++] = ext[i];
  temp[n] = 0;
}

LoadResult EditorLoad(Buffer* b, const char* name) {
  char temp[16];
  TempName(name, temp, sizeof(temp));
  // The file is deleted only once its replacement is complete, so a temporary file without the
  // file itself is a save cut short between the two steps: finish it.
  if (!Exists(name) && Exists(temp)) FAT_Rename(kDrive, temp, name);
  if (!Exists(name)) return BufferFinishLoad(b) ? kLoadedNew : kLoadError;
  HandleHeader* file = FAT_Open(kDrive, name, FAT_OPEN_READ);
  if (!file) return kLoadError;
  uint32_t size = FAT_FileSize(file);
  // Refuse at once what cannot fit: the text needs the file's bytes and a line record per line.
  if (size > GetLargestFreeMemoryHigh()) {
    FAT_Close(file);
    return kLoadNoMemory;
  }
  static char chunk[kChunk];
  uint32_t total = 0;
  LoadResult result = kLoaded;
  while (total < size) {
    uint32_t want = size - total < kChunk ? size - total : kChunk;
    uint32_t got = FAT_Read(file, chunk, want);
    if (got != want) {
      result = kLoadError;
      break;
    }
    if (!BufferAppendBytes(b, chunk, got)) {
      result = kLoadNoMemory;
      break;
    }
    total += got;
  }
  FAT_Close(file);
  if (result != kLoaded) {
    BufferFree(b);
    BufferInit(b);
    return result;
  }
  BufferFinishLoad(b);
  return kLoaded;
}

const char* EditorSave(Buffer* b, const char* name) {
  char temp[16];
  TempName(name, temp, sizeof(temp));
  static Writer w;
  w.used = 0;
  w.failed = false;
  w.file = FAT_Open(kDrive, temp, FAT_OPEN_WRITE | FAT_OPEN_REPLACE | FAT_OPEN_ALWAYS);
  if (!w.file) return "Cannot create the temporary file; nothing saved";
  static const char kEnds[3][3] = {"", "\n", "\r\n"};
  for (uint32_t i = 0; i < b->count && !w.failed; ++i) {
    const Line* line = &b->lines[i];
    Put(&w, line->text, line->length);
    Put(&w, kEnds[line->end], line->end);
  }
  Flush(&w);
  bool closed = FAT_Close(w.file) != 0;
  if (w.failed || !closed) {
    FAT_Delete(kDrive, temp);
    return "Write failed (disk full?); the file is unchanged";
  }
  if (Exists(name) && !FAT_Delete(kDrive, name)) {
    FAT_Delete(kDrive, temp);
    return "Cannot replace the file; it is unchanged";
  }
  if (!FAT_Rename(kDrive, temp, name)) return "Rename failed; the text is saved in the .$$$ file";
  b->changed = false;
  return nullptr;
}
