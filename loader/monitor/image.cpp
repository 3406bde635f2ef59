// The stored image: a 1-bit picture file of the boot drive, turned into the module's column-major bit
// stream and uploaded with its echo handshake as image 1.
//
// The file's header is a bitmap header whose fields sit 2 bytes further on than in the common 54-byte
// layout (pixel data offset at 12, width at 20, ...), with 0 at offset 8; the image files made for
// the module carry it that way.
#include <string.h>
#include "loader/base/errors.h"
#include "loader/console/input.h"
#include "loader/memory/memory.h"
#include "loader/monitor/monitor.h"
#include "loader/monitor/monitor_internal.h"
#include "loader/platform/platform.h"
#include "loader/storage/storage.h"

namespace {
constexpr uint32_t kFileBuffer = 4095;  // a file must be smaller than this
constexpr uint32_t kHeaderEnd = 36;
constexpr uint32_t kMaxStream = MONITOR_WIDTH * MONITOR_HEIGHT / 8;
constexpr uint8_t kStoreImage = 0x5E;
constexpr uint8_t kImageNumber = 1;
constexpr uint32_t kInterruptFlag = 0x200;  // EFLAGS.IF in what HwSaveDisableInterrupts returns
constexpr uint8_t kNext = 0x01;  // the handshake's "next byte" marker, and the module's go-ahead

struct Picture {
  uint32_t width, height;
  uint8_t stream[kMaxStream];
};

uint32_t Le16(const uint8_t* p) { return static_cast<uint32_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) { return Le16(p) | (Le16(p + 2) << 16); }

// Bit x * height + y is set for a dark (0) pixel; rows are stored bottom row first.
bool Convert(const uint8_t* file, uint32_t size, Picture* picture) {
  if (size < kHeaderEnd || file[0] != 'B' || file[1] != 'M' || Le32(file + 8) != 0) return false;
  const uint32_t offset = Le32(file + 12), width = Le32(file + 20), height = Le32(file + 24);
  if (width > MONITOR_WIDTH || height > MONITOR_HEIGHT) return false;
  if (Le16(file + 28) != 1 || Le16(file + 30) != 1 || Le32(file + 32) != 0) return false;
  // A row holds every pixel's byte, padded to 4 bytes; the pixel rows must lie inside the file.
  const uint32_t stride = ((width + 7) / 8 + 3) & ~3u;
  if (offset > size || height * stride > size - offset) return false;
  picture->width = width;
  picture->height = height;
  memset(picture->stream, 0, sizeof(picture->stream));
  for (uint32_t x = 0; x < width; ++x)
    for (uint32_t y = 0; y < height; ++y) {
      const uint8_t byte = file[offset + (height - 1 - y) * stride + x / 8];
      if (byte & (0x80u >> (x & 7))) continue;
      const uint32_t n = x * height + y;
      picture->stream[n / 8] = static_cast<uint8_t>(picture->stream[n / 8] | (1u << (n & 7)));
    }
  return true;
}

bool LoadPicture(const char* name, Picture* picture) {
  HandleHeader* file = FAT_Open(HALDRUNE_DEFAULT_DRIVE, name, FAT_OPEN_READ);
  if (!file) return false;
  bool ok = false;
  const uint32_t size = FAT_FileSize(file);
  if (size < kFileBuffer) {
    uint8_t* buffer = static_cast<uint8_t*>(PoolAlloc(LowPool(), kFileBuffer));
    if (buffer) {
      ok = FAT_Read(file, buffer, size) == size && Convert(buffer, size, picture);
      PoolFree(LowPool(), buffer);
    }
  }
  FAT_Close(file);
  return ok;
}

// One reply of the module; false when none came within MONITOR_REPLY_TICKS. Replies arrive through
// the receive interrupt, so with interrupts off there is nothing to wait for.
bool Reply(uint32_t port, uint8_t* byte) {
  const uint32_t start = TickCount();
  for (;;) {
    if (SerialGetByte(port, byte)) return true;
    const uint32_t flags = HwSaveDisableInterrupts();
    HwRestoreInterrupts(flags);
    if (!(flags & kInterruptFlag) || TickCount() - start >= MONITOR_REPLY_TICKS) return false;
    HwHalt();
  }
}

bool Expect(uint32_t port, uint8_t want) {
  uint8_t got;
  return Reply(port, &got) && got == want;
}

// Sends the marker and a byte, which the module echoes.
bool Echoed(uint32_t port, uint8_t byte) {
  SmSend(kNext);
  SmSend(byte);
  return Expect(port, byte);
}

bool Upload(uint32_t port, const Picture& p) {
  const uint32_t bytes = (p.width * p.height + 7) / 8;
  const uint32_t size = bytes + 4;
  // Replies left over from an upload that ended early (the go-ahead after a wrong size byte, a late
  // echo) would be taken for this upload's first ones.
  uint8_t stale;
  while (SerialGetByte(port, &stale)) {
  }
  SmSend(0xFE);
  SmSend(kStoreImage);
  SmSend(kImageNumber);
  if (!Expect(port, kImageNumber)) return false;
  if (!Echoed(port, static_cast<uint8_t>(size)) || !Echoed(port, static_cast<uint8_t>(size >> 8))) return false;
  if (!Expect(port, kNext)) return false;
  SmSend(0xFF);
  if (!Expect(port, 0xFF) || !Echoed(port, 0xFF)) return false;
  if (!Echoed(port, static_cast<uint8_t>(p.width)) || !Echoed(port, static_cast<uint8_t>(p.height))) return false;
  SmSend(kNext);
  for (uint32_t i = 0; i < bytes; ++i) {
    SmSend(p.stream[i]);
    if (!Expect(port, p.stream[i])) return false;
    SmSend(kNext);
  }
  return true;
}
}  // namespace

int SM_InstallDefaultImage(const char* name) {
  const int port = MonitorPort();
  if (port < 0 || !name) return 0;
  static Picture picture;  // one caller at a time; kept off the caller's stack
  // The file functions report into the last error; the monitor's functions leave it alone.
  const uint32_t error = GetLastError();
  const bool loaded = LoadPicture(name, &picture);
  SetLastError(error);
  return loaded && Upload(static_cast<uint32_t>(port), picture) ? 1 : 0;
}
