// Log readers: the records of dcon.bin first, then the entries in memory, then once the
// lost-messages entry; each entry formatted as one line.
#include "loader/console/console.h"
#include "loader/base/lib.h"
#include "loader/log/log_internal.h"
#include "loader/storage/storage.h"

namespace {
struct Reader {
  uint32_t key;          // 0: free
  bool fetched;          // DCon_GetEntry ran since the last DCon_NextEntry
  bool lost_given;
  HandleHeader* file;    // dcon.bin, while its records are being read
  uint32_t file_size;    // the part of it that is read
  uint32_t left;         // bytes of that part not yet consumed
  DConEntry* entry;      // current memory entry
  uint32_t name_length;
  uint32_t entry_size;   // 19 + name + text; 0 until the current entry has been looked at
  bool damaged;          // the file part ended at a damaged record: no entry until DCon_NextEntry
};

Reader g_readers[DCON_READERS];
uint32_t g_next_key = 1;

Reader* Find(uint32_t key) {
  if (key == 0) return nullptr;
  for (Reader& r : g_readers) {
    if (r.key == key) return &r;
  }
  return nullptr;
}

// The rest of the file part is skipped: readers go on with the memory entries.
void EndFilePart(Reader* r) {
  if (r->file) FAT_Close(r->file);
  r->file = nullptr;
  r->left = 0;
  r->entry_size = 0;
}

// The next record's header, at the file position its predecessors end at (an entry looked at only
// through DCon_GetEntrySize leaves its body unread).
bool FileRecord(Reader* r) {
  uint32_t start = r->file_size - r->left;
  uint32_t position;
  uint8_t head[5];
  if (r->left < DCON_RECORD_HEADER || !FAT_Tell(r->file, &position) ||
      (position != start && !FAT_Seek(r->file, start)) || !ReadExact(r->file, head, 5))
    return false;
  uint32_t length = ReadBigEndian32(head);
  if (!RecordValid(length, head[4], r->left)) return false;
  r->left -= 5;
  r->name_length = head[4];
  r->entry_size = length - 5;
  return true;
}

bool CurrentEntry(Reader* r) {
  if (r->entry_size) return true;
  if (r->damaged) return false;
  if (r->file) {
    if (FileRecord(r)) return true;
    EndFilePart(r);  // damage ends the file part
    r->damaged = true;
    return false;
  }
  if (!r->entry) {
    DConEntry* oldest = LogList().head;
    if (!oldest) return false;
    r->entry = oldest;
    ++oldest->references;
  }
  r->name_length = static_cast<uint32_t>(strlen(LogSystemName(r->entry->system)));
  r->entry_size = DCON_TIME_TEXT + r->name_length + (r->entry->length - 1);
  return true;
}

int FileEntry(Reader* r, char* buffer, int size) {
  const uint32_t n = r->name_length;
  const uint32_t body = r->entry_size;
  char time[DCON_TIME_TEXT + 1];
  char name[32];
  uint32_t used = DCON_TIME_TEXT;
  int position = 0;
  bool ok = ReadExact(r->file, time, DCON_TIME_TEXT);
  time[DCON_TIME_TEXT] = '\0';
  if (ok && AppendBuffer(buffer, size, &position, "%s%s", time, " ")) {
    ok = ReadExact(r->file, name, n);
    name[n] = '\0';
    used += n;
    if (ok && AppendBuffer(buffer, size, &position, "%-16s%s", name, " ")) {
      uint32_t text = body - used;
      uint32_t room = static_cast<uint32_t>(size - 1 - position);
      uint32_t k = text < room ? text : room;
      ok = ReadExact(r->file, buffer + position, k);
      buffer[position + (ok ? k : 0)] = '\0';
      used += k;
    }
  }
  if (ok) ok = SkipBytes(r->file, body - used);
  if (!ok) {
    EndFilePart(r);
    r->damaged = true;
    return 0;
  }
  return 1;
}

void Release(Reader* r) {
  if (r->entry && r->entry->references) --r->entry->references;
}
}  // namespace

void ReadersInit() {
  for (Reader& r : g_readers) r = Reader{};
}

void ReadersForget(const DConEntry* entry) {
  for (Reader& r : g_readers) {
    if (r.key && r.entry && (!entry || r.entry == entry)) {
      r.entry = nullptr;
      r.entry_size = 0;
    }
  }
}

void ReadersDropFiles() {
  for (Reader& r : g_readers) {
    if (r.key && r.file) EndFilePart(&r);
  }
}

uint32_t DCon_Open() {
  if (!DConReady()) return 0;
  Reader* r = nullptr;
  for (Reader& slot : g_readers) {
    if (slot.key == 0) {
      r = &slot;
      break;
    }
  }
  if (!r) return 0;
  KeepLastError keep;
  *r = Reader{};
  r->key = g_next_key++;
  if (g_next_key == 0) g_next_key = 1;
  SaveMend();
  r->file = FAT_Open(FAT_DEFAULT_DRIVE, DCON_FILE, FAT_OPEN_READ);
  if (r->file) {
    r->file_size = r->left = SaveValidBytes(FAT_FileSize(r->file));
    if (r->left == 0) EndFilePart(r);
  }
  return r->key;
}

int DCon_GetEntry(uint32_t key, char* buffer, uint32_t size) {
  Reader* r = Find(key);
  if (!r || r->fetched || !buffer || size == 0) return 0;
  KeepLastError keep;
  r->fetched = true;
  if (!CurrentEntry(r)) return 0;
  int room = size > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(size);
  if (r->file) return FileEntry(r, buffer, room);
  const DConEntry* e = r->entry;
  FormatBuffer(buffer, room, "%s%s%-16s%s%s", LogTimeText(e->time), " ", LogSystemName(e->system), " ", EntryText(e));
  return 1;
}

uint32_t DCon_GetEntrySize(uint32_t key) {
  Reader* r = Find(key);
  if (!r) return 0;
  KeepLastError keep;
  if (!CurrentEntry(r)) return 0;
  // Time, blank, the name in 16 columns, blank, text. Names in dcon.bin may be up to 31 long, and
  // "%-16s" does not cut them.
  uint32_t columns = r->name_length > 16 ? r->name_length : 16;
  return r->entry_size - r->name_length + columns + 2;
}

uint32_t DCon_GetEntryImportance(uint32_t key) {
  Reader* r = Find(key);
  if (!r) return 0;
  if (r->file || !r->entry) return 2;
  return r->entry->importance;
}

int DCon_NextEntry(uint32_t key) {
  Reader* r = Find(key);
  if (!r) return 0;
  KeepLastError keep;
  r->damaged = false;
  if (r->file) {
    r->left -= r->entry_size;
    if (r->left > 0) {
      r->entry_size = 0;
      r->fetched = false;
      return 1;
    }
    EndFilePart(r);
  } else if (r->entry) {
    DConEntry* next = r->entry->next;
    if (!next && LogLostCount() && !r->lost_given) {
      next = LogLostEntry();
      r->lost_given = true;
    }
    // At the end the entry stays current, so entries logged later are still found from it.
    if (!next) return 0;
    Release(r);
    r->entry = next;
    ++next->references;
    r->entry_size = 0;
    r->fetched = false;
    return 1;
  }
  if (!LogList().head) return 0;
  r->entry_size = 0;
  r->fetched = false;
  return 1;
}

void DCon_Close(uint32_t key) {
  Reader* r = Find(key);
  if (!r) return;
  KeepLastError keep;
  EndFilePart(r);
  Release(r);
  *r = Reader{};
}
