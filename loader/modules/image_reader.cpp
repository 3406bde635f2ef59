// The module container: its header records, and the reader that decompresses the image behind them
// front to back through libbz2, in small-memory mode, with the decompressor's memory in the user pool.
#include "loader/base/version.h"
#include "loader/console/console.h"
#include "loader/base/lib.h"
#include "loader/memory/memory.h"
#include "loader/modules/modules_internal.h"

#define BZ_NO_STDIO
#include <bzlib.h>

namespace {

constexpr uint32_t kInputSize = 8192;
constexpr uint32_t kMinHeader = 12;
constexpr uint32_t kMaxRequirement = 256;
constexpr uint8_t kMagic[4] = {0x00, 0x0E, 0x0F, 0x0C};

// Record types; an unknown type with bit 15 set must be understood, so it rejects the container.
constexpr uint32_t kRecordEmpty = 0x8000;
constexpr uint32_t kRecordVersion = 0x8002;
constexpr uint32_t kRecordRequirement = 0x8004;
constexpr uint32_t kMustUnderstand = 0x8000;

}  // namespace

struct ImageReader {
  bz_stream stream;
  bool stream_started;
  bool stream_ended;
  HandleHeader* file;
  bool busy;
  uint32_t position;
  char version[MODULE_CONTAINER_VERSION_SIZE];
  uint8_t input[kInputSize];
};

namespace {

ImageReader g_reader;
uint8_t g_scratch[kInputSize];

uint32_t Be16(const uint8_t* p) { return static_cast<uint32_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

bool ReadExact(HandleHeader* file, void* buffer, uint32_t n) { return FAT_Read(file, buffer, n) == n; }

bool SkipTo(HandleHeader* file, uint32_t offset) { return FAT_Seek(file, offset) != 0; }

// The component named before the first ";" of the requirement text, and the version after its NUL.
bool RequirementMet(const uint8_t* value, uint32_t length) {
  uint32_t nul = 0;
  while (nul < length && value[nul] != 0) ++nul;
  if (nul >= length || length - nul - 1 < 4) return false;
  uint32_t field = 0;
  while (field < nul && value[field] != ';') ++field;
  static const char kLoader[] = "Haldrune";
  if (field != sizeof(kLoader) - 1) return true;
  for (uint32_t i = 0; i < field; ++i) {
    if (AsciiLower(static_cast<char>(value[i])) != AsciiLower(kLoader[i])) return true;
  }
  return Le32(value + nul + 1) <= LOADER_VERSION;
}

void* BzAlloc(void*, int count, int size) {
  if (count < 0 || size < 0) return nullptr;
  return PoolCalloc(UserPool(), static_cast<uint32_t>(count), static_cast<uint32_t>(size));
}

void BzFree(void*, void* block) { PoolFree(UserPool(), block); }

void ResetReader() {
  memset(&g_reader.stream, 0, sizeof(g_reader.stream));
  g_reader.stream_started = false;
  g_reader.stream_ended = false;
  g_reader.file = nullptr;
  g_reader.busy = false;
  g_reader.position = 0;
  g_reader.version[0] = 0;
}

}  // namespace

bool CheckContainerHeader(HandleHeader* file, char* version, uint32_t version_size) {
  uint32_t start = 0;
  if (!FAT_Tell(file, &start)) return false;
  uint8_t head[kMinHeader];
  if (!ReadExact(file, head, sizeof(head)) || memcmp(head, kMagic, sizeof(kMagic)) != 0) return false;
  const uint32_t length = Be32(head + 8);
  const uint32_t file_size = FAT_FileSize(file);
  if (length < kMinHeader || length > file_size || start > file_size - length) return false;
  uint32_t at = start + kMinHeader;
  uint32_t remaining = length - kMinHeader;
  while (remaining > 0) {
    uint8_t record[4];
    if (remaining < 4 || !ReadExact(file, record, 4)) return false;
    remaining -= 4;
    at += 4;
    const uint32_t type = Be16(record), n = Be16(record + 2);
    if (n > remaining) return false;
    if (type == kRecordVersion) {
      // Checked with or without a buffer, so that the check before an exec agrees with the load.
      if (n < 4) return false;
      if (version && version_size) {
        uint8_t b[4];
        if (!ReadExact(file, b, 4)) return false;
        FormatBuffer(version, static_cast<int>(version_size), "%lu.%lu.%lu.%lu", static_cast<unsigned long>(b[0]),
                     static_cast<unsigned long>(b[1]), static_cast<unsigned long>(b[2]),
                     static_cast<unsigned long>(b[3]));
      }
    } else if (type == kRecordRequirement) {
      if (n > kMaxRequirement) return false;
      uint8_t value[kMaxRequirement];
      if (!ReadExact(file, value, n) || !RequirementMet(value, n)) return false;
    } else if (type == kRecordEmpty) {
      if (n != 0) return false;
    } else if ((type & kMustUnderstand) && type != 0x8001 && type != 0x8003) {
      return false;
    }
    at += n;
    remaining -= n;
    if (!SkipTo(file, at)) return false;
  }
  return true;
}

ImageReader* ImageReaderOpen(const char* name, const LoadOptions* options) {
  if (!name || g_reader.busy) {
    SetLastError(ERR_INVALID_PARAMETER);
    return nullptr;
  }
  ResetReader();
  HandleHeader* file;
  if (options) {
    ProgressSpec steps = options->progress;
    file = FatOpenWithProgress(FAT_DEFAULT_DRIVE, name, FAT_OPEN_READWRITE, options->callback, 0, options->mode,
                               &steps);
  } else {
    file = FAT_Open(FAT_DEFAULT_DRIVE, name, FAT_OPEN_READWRITE);
  }
  if (!file) return nullptr;
  if (!CheckContainerHeader(file, g_reader.version, sizeof(g_reader.version))) {
    SetLastError(ERR_BAD_FORMAT);
    FAT_Close(file);
    return nullptr;
  }
  g_reader.stream.bzalloc = BzAlloc;
  g_reader.stream.bzfree = BzFree;
  if (BZ2_bzDecompressInit(&g_reader.stream, 0, 1) != BZ_OK) {
    SetLastError(ERR_DECOMPRESSION);
    FAT_Close(file);
    ResetReader();
    return nullptr;
  }
  g_reader.stream_started = true;
  g_reader.file = file;
  g_reader.busy = true;
  return &g_reader;
}

bool ImageReaderRead(ImageReader* r, void* destination, uint32_t n, uint32_t* count) {
  *count = 0;
  if (n == 0 || r->stream_ended) return true;
  r->stream.next_out = static_cast<char*>(destination);
  r->stream.avail_out = n;
  while (r->stream.avail_out > 0) {
    if (r->stream.avail_in == 0) {
      const uint32_t got = FAT_Read(r->file, r->input, kInputSize);
      if (got == 0) {
        // The file ended inside the stream.
        r->position += n - r->stream.avail_out;
        SetLastError(ERR_DECOMPRESSION);
        return false;
      }
      r->stream.next_in = reinterpret_cast<char*>(r->input);
      r->stream.avail_in = got;
    }
    const int status = BZ2_bzDecompress(&r->stream);
    if (status == BZ_STREAM_END) {
      r->stream_ended = true;
      break;
    }
    if (status != BZ_OK) {
      r->position += n - r->stream.avail_out;
      SetLastError(ERR_DECOMPRESSION);
      return false;
    }
  }
  *count = n - r->stream.avail_out;
  r->position += *count;
  return true;
}

bool ImageReaderSkip(ImageReader* r, uint32_t n) {
  while (n > 0) {
    const uint32_t piece = n < kInputSize ? n : kInputSize;
    uint32_t got;
    if (!ImageReaderRead(r, g_scratch, piece, &got) || got != piece) return false;
    n -= piece;
  }
  return true;
}

uint32_t ReaderPosition(const ImageReader* r) { return r->position; }

const char* ImageReaderVersion(const ImageReader* r) { return r->version; }

void ImageReaderClose(ImageReader* r) {
  if (r->stream_started) BZ2_bzDecompressEnd(&r->stream);
  if (r->file) FAT_Close(r->file);
  ResetReader();
}

bool ImageReaderBusy() { return g_reader.busy; }
