// The factory archive's members into the root directory. A member may only name a plain file there:
// a name with a directory part (or a ustar prefix), one starting with '.', or one longer than an 8.3
// name is refused like a file that cannot be created. Each member is copied to a temporary file and
// renamed into place, so a member that cannot be read whole leaves the old file as it was.
#include "menu.h"

namespace {
constexpr uint32_t kBlock = 512;
constexpr uint32_t kPiece = 65536;
constexpr uint32_t kOutputName = 16;  // 15 characters and the terminator
const char kTemporary[] = "extract.tmp";

uint64_t OctalSize(const uint8_t* header) {
  uint64_t size = 0;
  uint32_t i = 0;
  while (i < 12 && header[124 + i] == ' ') ++i;
  for (; i < 12 && header[124 + i] >= '0' && header[124 + i] <= '7'; ++i) size = size * 8 + (header[124 + i] - '0');
  return size;
}

uint32_t NameLength(const uint8_t* header) {
  uint32_t n = 0;
  while (n < 100 && header[n]) ++n;
  return n;
}

bool Listed(const uint8_t* header, const char* const* names) {
  uint32_t length = NameLength(header);
  for (; *names; ++names) {
    if (TextLength(*names) != length) continue;
    uint32_t i = 0;
    while (i < length && header[i] == static_cast<uint8_t>((*names)[i])) ++i;
    if (i == length) return true;
  }
  return false;
}

// A name of the root directory: no path, not "." or "..", at most eight and three characters.
bool PlainFileName(const uint8_t* header) {
  const bool ustar = header[257] == 'u' && header[258] == 's' && header[259] == 't' && header[260] == 'a' &&
                     header[261] == 'r' && header[262] == 0;
  if (ustar && header[345]) return false;
  uint32_t length = NameLength(header), base = 0, ext = 0, dots = 0;
  if (length == 0 || header[0] == '.') return false;
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t c = header[i];
    if (c == '/' || c == '\\' || c == ':') return false;
    if (c == '.') ++dots;
    else if (dots) ++ext;
    else ++base;
  }
  return dots <= 1 && base >= 1 && base <= 8 && ext <= 3 && !TextEqualNoCase(reinterpret_cast<const char*>(header), kTemporary);
}

bool CopyMember(MenuFile* tar, uint32_t size, const char* output, uint8_t* piece) {
  MenuFile* out = MenuOpen(kTemporary, "wb+");
  if (!out) {
    MenuPrint("Tar_Extract: unable to open file \"%s\" for write\r\n", output);
    return false;
  }
  bool ok = true;
  for (uint32_t left = size; left && ok;) {
    uint32_t got = MenuRead(tar, piece, left < kPiece ? left : kPiece);
    if (!got) {
      MenuPrint("Tar_Extract: error reading \"%s\" from tar \r\n", output);
      ok = false;
    } else if (MenuWrite(out, piece, got) != got) {
      MenuPrint("Tar_Extract: unable to write to file \"%s\"\r\n", output);
      ok = false;
    }
    left -= ok ? got : 0;
  }
  if (!MenuClose(out) && ok) {
    MenuPrint("Tar_Extract: unable to write to file \"%s\"\r\n", output);
    ok = false;
  }
  if (ok) {
    MenuDelete(output);
    if (!MenuRename(kTemporary, output)) {
      MenuPrint("Tar_Extract: unable to open file \"%s\" for write\r\n", output);
      ok = false;
    }
  }
  if (!ok) MenuDelete(kTemporary);
  return ok;
}

enum Step { kEnd, kNext, kFailed };

Step Member(MenuFile* tar, uint32_t total, uint32_t* position, const char* archive, const char* directory,
            const char* const* names, uint8_t* piece, uint32_t* extracted) {
  uint8_t header[kBlock];
  *position = (*position + kBlock - 1) / kBlock * kBlock;
  if (*position >= total) return kEnd;
  if (total - *position < kBlock || !MenuSeek(tar, *position) || MenuRead(tar, header, kBlock) != kBlock) {
    MenuPrint("Tar_Extract: error reading \"%s\" from tar \r\n", archive);  // a torn header
    return kFailed;
  }
  *position += kBlock;
  uint64_t size = OctalSize(header);
  if (size == 0) return kNext;
  char output[kOutputName];
  char name[101];
  CopyBytes(name, header, 100);
  name[100] = 0;
  if (*directory) MenuFormatTo(output, sizeof(output), "%s\\%s", directory, name);
  else TextCopy(output, name, sizeof(output));
  if (size > total - *position) {
    MenuPrint("Tar_Extract: error reading \"%s\" from tar \r\n", output);  // the data is cut off
    return kFailed;
  }
  const bool regular = header[156] == 0 || header[156] == '0';
  if (regular && (!*names || Listed(header, names))) {
    if (*directory || !PlainFileName(header)) {
      MenuPrint("Tar_Extract: unable to open file \"%s\" for write\r\n", output);
      return kFailed;
    }
    if (!CopyMember(tar, static_cast<uint32_t>(size), output, piece)) return kFailed;
    ++*extracted;
  }
  *position += static_cast<uint32_t>(size);
  return kNext;
}
}  // namespace

bool Tar_Extract(const char* archive, const char* directory, const char* const* names) {
  for (const char* p = directory; *p; ++p) {
    if (*p == '\\' || *p == '/') {
      MenuPrint("Tar_Extract: bad tar file name\r\n");
      return false;
    }
  }
  MenuFile* tar = MenuOpen(archive, "rb");
  if (!tar) {
    MenuPrint("Tar_Extract: unable to open tar file \"%s\"\r\n", archive);
    return false;
  }
  uint8_t* piece = static_cast<uint8_t*>(MallocHigh(kPiece));
  uint32_t wanted = 0, extracted = 0, position = 0;
  while (names[wanted]) ++wanted;
  Step step = piece ? kNext : kFailed;
  while (step == kNext) step = Member(tar, MenuFileSize(tar), &position, archive, directory, names, piece, &extracted);
  if (piece) FreeHigh(piece);
  MenuClose(tar);
  return step == kEnd && (wanted == 0 || extracted == wanted);
}
