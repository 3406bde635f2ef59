// Saving the log to dcon.bin: appends, trimming from the front through dcon.tmp, and the mend of
// what a power cut or a failed save leaves behind.
#include "loader/base/errors.h"
#include "loader/base/lib.h"
#include "loader/log/log_internal.h"
#include "loader/storage/storage.h"

namespace {
constexpr uint32_t kDrive = FAT_DEFAULT_DRIVE;
constexpr uint32_t kAllValid = 0xFFFFFFFFu;
constexpr uint64_t kPlentyFree = 0x100000;  // 1 MiB
constexpr uint64_t kSizeLimit = 0x40000;    // 256 KiB
constexpr uint64_t kSlack = 128;

// Bytes at the front of dcon.bin known to hold whole records. Past them lies damage, or what a save
// that failed half-way wrote (its entries are still in memory); the next flush cuts it off.
uint32_t g_valid = kAllValid;
uint8_t g_copy[4096];

bool WriteExact(HandleHeader* h, const void* p, uint32_t n) { return n == 0 || FAT_Write(h, p, n) == n; }

void PutBigEndian32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

uint64_t FreeBytes() { return static_cast<uint64_t>(FAT_GetFreeSectors(kDrive)) * 512; }

// Gives up a file that cannot be closed cleanly, then removes it.
void Discard(HandleHeader* h, const char* name) {
  if (!FAT_Close(h)) FatAbandon(h);
  FAT_Delete(kDrive, name);
}

// Bytes from the start of the file that hold whole, valid records.
uint32_t ValidPrefix(HandleHeader* h, uint32_t size) {
  uint32_t at = 0;
  while (at < size) {
    uint8_t head[5];
    if (size - at < DCON_RECORD_HEADER || !ReadExact(h, head, 5)) break;
    uint32_t length = ReadBigEndian32(head);
    if (!RecordValid(length, head[4], size - at) || !SkipBytes(h, length - 5)) break;
    at += length;
  }
  return at;
}

// Copies the records of the first `bytes` bytes of in to out, leaving out records from the front
// until `drop` bytes are gone. A damaged record ends the copy with the records before it. False
// when out must not be used: a short write, or a record that could not be read to its end.
bool CopyRecords(HandleHeader* in, HandleHeader* out, uint32_t bytes, uint64_t drop) {
  uint32_t left = bytes;
  while (left > 0) {
    uint8_t head[5];
    if (left < DCON_RECORD_HEADER || !ReadExact(in, head, 5)) return true;
    uint32_t length = ReadBigEndian32(head);
    if (!RecordValid(length, head[4], left)) return true;
    left -= length;
    if (drop > 0) {
      drop = drop > length ? drop - length : 0;
      if (!SkipBytes(in, length - 5)) return true;
      continue;
    }
    if (!WriteExact(out, head, 5)) return false;
    for (uint32_t rest = length - 5; rest > 0;) {
      uint32_t k = rest < sizeof(g_copy) ? rest : sizeof(g_copy);
      if (!ReadExact(in, g_copy, k) || !WriteExact(out, g_copy, k)) return false;
      rest -= k;
    }
  }
  return true;
}

uint32_t RecordLength(const DConEntry* e) {
  return DCON_RECORD_HEADER + static_cast<uint32_t>(strlen(LogSystemName(e->system))) + (e->length - 1);
}

bool WriteRecord(HandleHeader* h, const DConEntry* e) {
  const char* name = LogSystemName(e->system);
  uint32_t n = static_cast<uint32_t>(strlen(name));
  uint8_t head[DCON_RECORD_HEADER + DCON_NAME_LENGTH];
  PutBigEndian32(head, RecordLength(e));
  head[4] = static_cast<uint8_t>(n);
  memcpy(head + 5, LogTimeText(e->time), DCON_TIME_TEXT);
  memcpy(head + DCON_RECORD_HEADER, name, n);
  return WriteExact(h, head, DCON_RECORD_HEADER + n) && WriteExact(h, EntryText(e), e->length - 1);
}

// The records of a flush: the lost-messages entry first when entries were dropped, then the
// entries oldest first.
bool WriteEntries(HandleHeader* h) {
  bool ok = !LogLostCount() || WriteRecord(h, LogLostEntry());
  for (DConEntry* e = LogList().head; e && ok; e = e->next) ok = WriteRecord(h, e);
  return ok;
}

// Trims or repairs dcon.bin through dcon.tmp: the kept records, and the new ones when there is room
// for them, go to dcon.tmp, which then replaces dcon.bin. Until the rename dcon.bin is whole, and
// after its deletion dcon.tmp is. True when the new records are in the new dcon.bin.
// Closes in (dcon.bin opened for reading, or null).
bool Rebuild(HandleHeader* in, uint32_t valid, uint64_t drop, uint64_t need) {
  ReadersDropFiles();
  FAT_Delete(kDrive, DCON_TEMP);
  HandleHeader* tmp = FAT_Open(kDrive, DCON_TEMP, FAT_OPEN_WRITE | FAT_OPEN_ALWAYS);
  if (!tmp) {
    if (in) FAT_Close(in);
    return false;
  }
  bool entries = false;
  bool ok = !in || valid == 0 || CopyRecords(in, tmp, valid, drop);
  if (in) FAT_Close(in);
  if (ok && FreeBytes() >= need + kSlack) ok = entries = WriteEntries(tmp);
  if (!ok) {
    Discard(tmp, DCON_TEMP);
    return false;
  }
  if (!FAT_Close(tmp)) {
    FatAbandon(tmp);
    FAT_Delete(kDrive, DCON_TEMP);
    return false;
  }
  FAT_Delete(kDrive, DCON_FILE);
  // A failed rename leaves a lone dcon.tmp, which the next mend renames.
  bool renamed = FAT_Rename(kDrive, DCON_TEMP, DCON_FILE);
  if (renamed || !FAT_FileExists(kDrive, DCON_FILE, nullptr)) {
    g_valid = kAllValid;
    return entries;
  }
  return false;
}
}  // namespace

KeepLastError::KeepLastError() : saved(GetLastError()) {}
KeepLastError::~KeepLastError() { SetLastError(saved); }

uint32_t ReadBigEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

bool RecordValid(uint32_t length, uint32_t name_length, uint32_t left) {
  return name_length < 32 && length >= DCON_RECORD_HEADER + name_length && length <= left;
}

bool ReadExact(HandleHeader* file, void* buffer, uint32_t n) { return n == 0 || FAT_Read(file, buffer, n) == n; }

bool SkipBytes(HandleHeader* file, uint32_t n) {
  uint8_t scratch[32];
  while (n > 0) {
    uint32_t k = n < sizeof(scratch) ? n : sizeof(scratch);
    if (!ReadExact(file, scratch, k)) return false;
    n -= k;
  }
  return true;
}

void SaveMend() {
  if (!FAT_FileExists(kDrive, DCON_TEMP, nullptr)) return;
  if (FAT_FileExists(kDrive, DCON_FILE, nullptr)) FAT_Delete(kDrive, DCON_TEMP);
  else FAT_Rename(kDrive, DCON_TEMP, DCON_FILE);
}

void SaveInit() {
  KeepLastError keep;
  g_valid = kAllValid;
  SaveMend();
  HandleHeader* h = FAT_Open(kDrive, DCON_FILE, FAT_OPEN_READ);
  if (!h) return;
  uint32_t size = FAT_FileSize(h);
  uint32_t valid = ValidPrefix(h, size);
  if (valid < size) g_valid = valid;
  FAT_Close(h);
}

uint32_t SaveValidBytes(uint32_t size) { return size < g_valid ? size : g_valid; }

void DCon_Flush(uint32_t force) {
  if (!DConReady()) return;
  DConList& list = LogList();
  if (!list.head) return;
  if (!force) {
    bool important = false;
    for (DConEntry* e = list.head; e && !important; e = e->next) important = e->importance >= 2;
    if (!important) return;
  }
  KeepLastError keep;
  SaveMend();
  uint64_t free = FreeBytes();
  HandleHeader* in = FAT_Open(kDrive, DCON_FILE, FAT_OPEN_READ);
  uint32_t size = in ? FAT_FileSize(in) : 0;
  uint32_t valid = SaveValidBytes(size);
  uint32_t& lost = LogLostCount();
  uint64_t need = 0;
  if (lost) need += RecordLength(LogLostEntry()) + 1;
  for (DConEntry* e = list.head; e; e = e->next) need += RecordLength(e) + 1;
  uint64_t drop = 0;
  if (free >= kPlentyFree) {
    if (valid + need > kSizeLimit) drop = valid + need - kSizeLimit;
  } else {
    drop = need;
  }
  bool saved = false;
  if (drop > 0 || valid < size) saved = Rebuild(in, valid, drop, need);
  else if (in) FAT_Close(in);

  if (!saved) {
    if (FreeBytes() < need + kSlack) return;
    // Appending now would create a second dcon.bin beside the only copy of the old records.
    SaveMend();
    if (FAT_FileExists(kDrive, DCON_TEMP, nullptr)) return;
    HandleHeader* out = FAT_Open(kDrive, DCON_FILE, FAT_OPEN_WRITE | FAT_OPEN_APPEND | FAT_OPEN_ALWAYS);
    if (!out) return;
    uint32_t before = FAT_FileSize(out);
    // Records appended after damage that could not be cut off would never be read: wait instead.
    if (SaveValidBytes(before) < before) {
      FAT_Close(out);
      return;
    }
    bool ok = WriteEntries(out);
    if (!FAT_Close(out)) {
      FatAbandon(out);
      ok = false;
    }
    if (!ok) {
      // The entries stay in memory and are written again, once, after the next flush cuts this off.
      g_valid = before;
      return;
    }
  }
  lost = 0;
  LogEmpty();
}

void DCon_WipeAll() {
  if (!DConReady()) return;
  KeepLastError keep;
  ReadersDropFiles();
  FAT_Delete(kDrive, DCON_TEMP);
  FAT_Delete(kDrive, DCON_FILE);
  LogEmpty();
  LogLostCount() = 0;
  g_valid = kAllValid;
}
