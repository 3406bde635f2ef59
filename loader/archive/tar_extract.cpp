// Tar members into the root directory. Only plain files with valid 8.3 names are written; names with
// a directory part (or a ustar prefix), "." and "..", and names that are no 8.3 name fail the
// extraction, as the FAT layer could not create them. Links, devices and directories are skipped.
#include "loader/archive/archive.h"
#include "loader/base/lib.h"
#include "loader/storage/storage.h"

namespace {
constexpr uint32_t kBlock = 512;
constexpr uint32_t kCopyPiece = 65536;
uint8_t g_copy[kCopyPiece];  // one static copy buffer: the loader has no room for it on its stack

struct TarHeader {
  uint8_t bytes[kBlock];
  const char* Name() const { return reinterpret_cast<const char*>(bytes); }
  uint8_t Type() const { return bytes[156]; }
  bool IsUstar() const { return memcmp(bytes + 257, "ustar\0", 6) == 0; }
};

// The size field: octal digits in the first 12 bytes, leading blanks allowed, ending at the first
// other character. Wider than 32 bits so that a huge size cannot wrap.
uint64_t ParseSize(const TarHeader& h) {
  uint64_t size = 0;
  uint32_t i = 0;
  while (i < 12 && h.bytes[124 + i] == ' ') ++i;
  for (; i < 12; ++i) {
    uint8_t c = h.bytes[124 + i];
    if (c < '0' || c > '7') break;
    size = size * 8 + (c - '0');
  }
  return size;
}

bool SameNameNoCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b)
    if (AsciiLower(*a) != AsciiLower(*b)) return false;
  return *a == *b;
}

bool Listed(const char* name, const char* const* names) {
  for (; *names; ++names)
    if (SameNameNoCase(name, *names)) return true;
  return false;
}

// A member may only name a file of the root directory: no prefix, a valid 8.3 name, not the temporary.
bool RootFileName(const TarHeader& h, char* name, uint32_t size) {
  if (h.IsUstar() && h.bytes[345] != 0) return false;
  uint32_t length = 0;
  while (length < 100 && h.bytes[length]) ++length;
  if (length >= size) return false;  // longer than any 8.3 name (or not terminated at all)
  memcpy(name, h.bytes, length);
  name[length] = 0;
  // Compared as the directory stores them: "extract.tmp." names the temporary too.
  uint8_t name11[11], temp11[11];
  return NameTo83(name, name11) && NameTo83(ARCHIVE_TEMP_NAME, temp11) && memcmp(name11, temp11, 11) != 0;
}

// Copies size bytes from the archive's position into the temporary file, then moves it into place.
bool WriteMember(HandleHeader* archive, uint32_t size, const char* name) {
  HandleHeader* out = FAT_Open(FAT_DEFAULT_DRIVE, ARCHIVE_TEMP_NAME,
                               FAT_OPEN_READWRITE | FAT_OPEN_REPLACE | FAT_OPEN_ALWAYS);
  if (!out) return false;
  bool ok = true;
  for (uint32_t left = size; left && ok;) {
    uint32_t want = left < kCopyPiece ? left : kCopyPiece;
    uint32_t got = FAT_Read(archive, g_copy, want);
    ok = got != 0 && FAT_Write(out, g_copy, got) == got;
    left -= got;
  }
  ok = FAT_Close(out) && ok;
  if (ok) {
    FAT_Delete(FAT_DEFAULT_DRIVE, name);  // a missing file is no error
    ok = FAT_Rename(FAT_DEFAULT_DRIVE, ARCHIVE_TEMP_NAME, name) != 0;
  }
  if (!ok) FAT_Delete(FAT_DEFAULT_DRIVE, ARCHIVE_TEMP_NAME);
  return ok;
}

// Moves the read position from at to position: a seek, except over a member's padding, which is
// read instead so that the handle's track buffer stays valid.
bool MoveTo(HandleHeader* archive, uint32_t at, uint32_t position) {
  if (position == at) return true;
  if (position > at && position - at < kBlock) return FAT_Read(archive, g_copy, position - at) == position - at;
  return FAT_Seek(archive, position) != 0;
}

bool ExtractFrom(HandleHeader* archive, const char* const* names, uint32_t* extracted) {
  const uint32_t total = FAT_FileSize(archive);
  uint32_t position = 0, at = 0;  // where the next header may start, where the handle reads
  TarHeader h;
  for (;;) {
    position = (position + kBlock - 1) / kBlock * kBlock;
    if (position >= total) return true;
    // A piece of a header at the end is a cut archive, not its end.
    if (total - position < kBlock) return false;
    if (!MoveTo(archive, at, position) || FAT_Read(archive, h.bytes, kBlock) != kBlock) return false;
    position += kBlock;
    at = position;
    const uint64_t size = ParseSize(h);
    if (size == 0) continue;
    if (size > total - position) return false;  // the member's data is cut off
    const bool regular = h.Type() == 0 || h.Type() == '0';
    char name[13];
    if (regular && (!*names || Listed(h.Name(), names))) {
      if (!RootFileName(h, name, sizeof(name))) return false;
      if (!WriteMember(archive, static_cast<uint32_t>(size), name)) return false;
      ++*extracted;
      at += static_cast<uint32_t>(size);
    }
    position += static_cast<uint32_t>(size);
  }
}
}  // namespace

bool ExtractArchive(const char* archive, const char*, const char* const* names) {
  static const char* const kEveryMember[] = {nullptr};
  if (!names) names = kEveryMember;
  HandleHeader* h = FAT_Open(FAT_DEFAULT_DRIVE, archive, FAT_OPEN_READ);
  if (!h) return false;
  uint32_t wanted = 0;
  while (names[wanted]) ++wanted;
  uint32_t extracted = 0;
  bool ok = ExtractFrom(h, names, &extracted);
  FAT_Close(h);
  return ok && (wanted == 0 || extracted == wanted);
}
