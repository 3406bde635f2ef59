// The certificate database file and its records in memory.
#include "certdb.h"

namespace {
constexpr uint32_t kHeaderSize = 4;
constexpr uint8_t kHeader[kHeaderSize] = {4, 1, 0, 0};
constexpr uint32_t kRecordHead = 10;  // fixed fields before the name
constexpr uint32_t kGrain = 4096;

uint32_t Get16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, v >> 16);
  Put16(p + 2, v);
}

uint32_t RoundDown(uint32_t n) { return n / kGrain * kGrain; }

// Files beside the database, named after it with another extension: the complete copy a save
// writes first (never taken up: a factory reset deletes the database, not its copies), and the same
// copy renamed on its way to the database's name when writing the database itself failed.
constexpr char kCopyExtension[] = ".cpy";
constexpr char kNextExtension[] = ".new";
constexpr uint32_t kSideNameSize = CERTDB_NAME_SIZE + 4;

void SideName(const char* file, const char* extension, char* out) {
  TextCopy(out, file, kSideNameSize);
  uint32_t length = TextLength(out), dot = length;
  for (uint32_t i = 0; i < length; ++i)
    if (out[i] == '.') dot = i;
  if (dot + 5 > kSideNameSize) dot = kSideNameSize - 5;
  CopyBytes(out + dot, extension, 5);
}

bool Present(const char* name) {
  MenuFile* file = MenuOpen(name, "rb");
  if (!file) return false;
  MenuClose(file);
  return true;
}

bool WriteAll(MenuFile* file, const void* data, uint32_t length) {
  return !length || MenuWrite(file, data, length) == length;
}

// The header and records as one file. The open replaces an existing file only when the new one is
// closed, in one directory write: until then, and after a power cut, the old file is all there is.
bool WriteDatabase(const char* name, const CertDb* db) {
  MenuFile* file = MenuOpen(name, "wb+");
  if (!file) return false;
  bool ok = WriteAll(file, kHeader, kHeaderSize) && WriteAll(file, db->records, db->used);
  return MenuClose(file) && ok;
}

CertLoad LoadFile(CertDb* db, const char* name);

// Whether the walk reaches the end of the area: nothing was cut off. Behind a broken record a new
// record would never be found, or the broken record's length would take it in.
bool Whole(const CertDb* db) {
  uint32_t offset = 0;
  CertRecord record;
  CertWalk walk;
  while ((walk = CertDbNext(db, &offset, &record)) == kWalkRecord) {
  }
  return walk == kWalkEnd;
}

// What a save that did not finish left beside the database. Its first copy goes. The renamed copy
// is stale beside the database; without the database it is the newest one there is, when complete,
// and takes its name.
void TakeUpCopy(const char* name) {
  char copy[kSideNameSize], next[kSideNameSize];
  SideName(name, kCopyExtension, copy);
  SideName(name, kNextExtension, next);
  if (Present(copy)) MenuDelete(copy);
  if (!Present(next)) return;
  if (Present(name)) {
    MenuDelete(next);
    return;
  }
  CertDb staged;
  bool whole = LoadFile(&staged, next) == kLoadOk && Whole(&staged);
  CertDbFree(&staged);
  // The rename fails when the name is taken after all: nothing is overwritten.
  if (whole) MenuRename(next, name);
}

bool NamesEqual(const CertRecord& record, const char* name) { return TextEqualNoCase(record.name, name); }

}  // namespace

CertWalk CertDbNext(const CertDb* db, uint32_t* offset, CertRecord* record) {
  const uint32_t at = *offset;
  if (at >= db->used) return kWalkEnd;
  const uint32_t left = db->used - at;
  if (left < kRecordHead) return kWalkBroken;
  const uint8_t* p = db->records + at;
  const uint32_t name_offset = p[1], data_offset = Get16(p + 2), length = Get32(p + 6);
  if (length < name_offset || length < data_offset || length > left) return kWalkBroken;
  // The name must end inside its field: nothing is read past the record.
  if (name_offset < kRecordHead || data_offset <= name_offset) return kWalkBroken;
  uint32_t end = name_offset;
  while (end < data_offset && p[end]) ++end;
  if (end == data_offset) return kWalkBroken;
  record->offset = at;
  record->length = length;
  record->type = Get16(p + 4);
  record->name = reinterpret_cast<const char*>(p + name_offset);
  record->data = p + data_offset;
  record->data_length = length - data_offset;
  *offset = at + length;
  return kWalkRecord;
}

namespace {
CertLoad LoadFile(CertDb* db, const char* name) {
  ZeroBytes(db, sizeof(*db));
  MenuFile* file = MenuOpen(name, "rb");
  if (!file) return kLoadMissing;
  TextCopy(db->file, name, sizeof(db->file));
  const uint32_t size = MenuFileSize(file);
  uint8_t header[kHeaderSize];
  bool ok = size >= kHeaderSize && MenuRead(file, header, kHeaderSize) == kHeaderSize && header[1] != 0 &&
            header[0] >= kHeaderSize && header[0] <= size;
  if (ok) {
    // The rest of a longer header is read and dropped.
    uint8_t skip[255];
    const uint32_t extra = header[0] - kHeaderSize;
    ok = !extra || MenuRead(file, skip, extra) == extra;
  }
  if (ok) {
    db->capacity = RoundDown(size) + kGrain;
    db->records = static_cast<uint8_t*>(MallocHigh(db->capacity));
    db->used = size - header[0];
    ok = db->records && (!db->used || MenuRead(file, db->records, db->used) == db->used);
  }
  MenuClose(file);
  if (ok) return kLoadOk;
  CertDbFree(db);
  return kLoadBad;
}
}  // namespace

CertLoad CertDbLoad(CertDb* db, const char* name) {
  TakeUpCopy(name);
  return LoadFile(db, name);
}

bool CertDbCreate(const char* name) {
  MenuFile* file = MenuOpen(name, "wb+");
  if (!file) return false;
  bool ok = WriteAll(file, kHeader, kHeaderSize);
  return MenuClose(file) && ok;
}

bool CertDbFindRecord(const CertDb* db, const char* name, uint32_t type, CertRecord* record) {
  uint32_t offset = 0;
  while (CertDbNext(db, &offset, record) == kWalkRecord)
    if (record->type == type && NamesEqual(*record, name)) return true;
  return false;
}

bool CertDbFind(const CertDb* db, const char* name, uint32_t type, char* buffer, uint32_t size) {
  CertRecord record;
  if (!CertDbFindRecord(db, name, type, &record) || record.data_length >= size) return false;
  CopyBytes(buffer, record.data, record.data_length);
  buffer[record.data_length] = 0;
  return true;
}

uint32_t CertDbExists(const CertDb* db, const char* name) {
  uint32_t offset = 0;
  CertRecord record;
  while (CertDbNext(db, &offset, &record) == kWalkRecord)
    if (NamesEqual(record, name)) return record.data_length;
  return 0;
}

bool CertDbAdd(CertDb* db, const char* name, uint32_t type, const char* text, uint32_t length) {
  if (!db->records || !Whole(db)) return false;
  const uint32_t name_size = TextLength(name) + 1;
  const uint32_t data_offset = kRecordHead + name_size;
  if (data_offset > 0xFFFFu || length > 0xFFFFFFFFu - data_offset) return false;
  const uint32_t need = data_offset + length;
  if (need > db->capacity - db->used) {
    const uint32_t capacity = db->capacity + RoundDown(need) + kGrain;
    if (capacity < db->capacity) return false;
    uint8_t* grown = static_cast<uint8_t*>(ReallocHigh(db->records, capacity));
    if (!grown) return false;
    db->records = grown;
    db->capacity = capacity;
  }
  uint8_t* p = db->records + db->used;
  p[0] = kRecordHead;
  p[1] = kRecordHead;
  Put16(p + 2, data_offset);
  Put16(p + 4, type);
  Put32(p + 6, need);
  CopyBytes(p + kRecordHead, name, name_size);
  CopyBytes(p + data_offset, text, length);
  db->used += need;
  return true;
}

bool CertDbRemove(CertDb* db, const char* name, uint32_t type) {
  CertRecord record;
  if (!CertDbFindRecord(db, name, type, &record)) return false;
  uint8_t* at = db->records + record.offset;
  const uint32_t after = db->used - record.offset - record.length;
  for (uint32_t i = 0; i < after; ++i) at[i] = at[i + record.length];
  db->used -= record.length;
  ZeroBytes(db->records + db->used, record.length);  // no key text left behind in the heap
  return true;
}

bool CertDbSave(const CertDb* db) {
  char copy[kSideNameSize], next[kSideNameSize];
  SideName(db->file, kCopyExtension, copy);
  SideName(db->file, kNextExtension, next);
  // A complete copy first, so that a database cut short by a failed write can still be replaced.
  if (!WriteDatabase(copy, db)) {
    MenuDelete(copy);
    return false;
  }
  if (WriteDatabase(db->file, db)) {
    MenuDelete(copy);  // a copy that stays is dropped by the next load
    return true;
  }
  // The database may now hold part of the records: the copy takes its place, renamed first so that a
  // power cut after the database went leaves a copy that the next load takes up.
  if (Present(next)) MenuDelete(next);
  if (!MenuRename(copy, next)) return false;
  MenuDelete(db->file);
  return MenuRename(next, db->file);
}

void CertDbFree(CertDb* db) {
  if (db->records) {
    ZeroBytes(db->records, db->capacity);
    FreeHigh(db->records);
  }
  ZeroBytes(db, sizeof(*db));
}
