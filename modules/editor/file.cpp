// Loading the whole file, and saving it whole: the old file stays until the new one is complete.
#include "editor.h"

namespace {

constexpr uint32_t kDrive = HALDRUNE_DEFAULT_DRIVE;
constexpr uint32_t kChunk = 4096;
// Room beyond the text that a save asks for: the last cluster is taken whole, and clusters are at
// most this big.
constexpr uint64_t kClusterSlack = 65536;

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

// A write that stops short has taken the bytes it counts; the rest is tried again until the disk
// takes none.
void Flush(Writer* w) {
  for (uint32_t done = 0; !w->failed && done < w->used;) {
    uint32_t n = FAT_Write(w->file, w->data + done, w->used - done);
    if (n == 0) w->failed = true;
    done += n;
  }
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
  // A temporary file is what a save of an earlier editor left: it went in whole before the old file
  // was deleted, so without the file it is the newest text, and beside the file it is stale.
  if (Exists(name)) {
    if (Exists(temp)) FAT_Delete(kDrive, temp);
  } else if (Exists(temp)) {
    FAT_Rename(kDrive, temp, name);
  }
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

namespace {
enum Written { kWritten, kKept, kCutShort };

// Whether the file under the name is no longer the one that was there: a replacement gets new
// clusters while the old file still holds its own.
bool Replaced(const char* name, bool had, const FatDirEntry& old) {
  FatDirEntry now;
  if (!FAT_FileExists(kDrive, name, &now)) return false;
  return !had || now.first_cluster != old.first_cluster || now.size != old.size;
}

// One pass over the text into a handle that replaces the file at its close.
Written WriteWhole(const Buffer* b, const char* name) {
  FatDirEntry old;
  bool had = FAT_FileExists(kDrive, name, &old) != 0;
  static Writer w;
  w.used = 0;
  w.failed = false;
  w.file = FAT_Open(kDrive, name, FAT_OPEN_WRITE | FAT_OPEN_REPLACE | FAT_OPEN_ALWAYS);
  if (!w.file) return kKept;
  static const char kEnds[3][3] = {"", "\n", "\r\n"};
  for (uint32_t i = 0; i < b->count && !w.failed; ++i) {
    const Line* line = &b->lines[i];
    Put(&w, line->text, line->length);
    Put(&w, kEnds[line->end], line->end);
  }
  Flush(&w);
  // The close puts in whatever reached the file, all of it or not. A failed close is tried once more
  // as the handle is given up; only then does the old file stay.
  if (!FAT_Close(w.file)) {
    CloseHandle(w.file);
    if (!Replaced(name, had, old)) return kKept;
  }
  return w.failed ? kCutShort : kWritten;
}
}  // namespace

const char* EditorSave(Buffer* b, const char* name) {
  // The old file keeps its clusters until the new one is closed: both must fit. Checked first, since
  // a write that runs out of room would still replace the file with what it wrote.
  uint64_t free = uint64_t(FAT_GetFreeSectors(kDrive)) * 512u;
  if (free < uint64_t(BufferByteSize(b)) + kClusterSlack) return "Not enough disk space; the file is unchanged";
  Written result = WriteWhole(b, name);
  // A file cut short by a failing disk that then came back: the same text once more.
  bool cut_short = result == kCutShort;
  if (cut_short) result = WriteWhole(b, name);
  if (result != kWritten) {
    return cut_short ? "Write failed; the file on disk is incomplete: save again" : "Write failed; the file is unchanged";
  }
  char temp[16];
  TempName(name, temp, sizeof(temp));
  if (Exists(temp)) FAT_Delete(kDrive, temp);
  b->changed = false;
  return nullptr;
}
