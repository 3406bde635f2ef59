// The display module's command decoder. Every command starts with 0xFE and has a fixed number of
// argument bytes; anything else between commands is ignored, and an unknown command byte ends the
// command. Drawing outside the 122 x 32 pixels is clipped, as the module's own controller does.
#include "loader/platform/sim/monitor_display.h"

#include <string.h>

namespace {
enum : uint8_t {
  kClear = 0x58, kPixel = 0x70, kLine = 0x6C, kColour = 0x63, kRectangle = 0x78, kShow = 0x62, kStore = 0x5E,
};
constexpr uint8_t kAck = 0x01, kMark = 0xFF;

// Argument bytes after the command byte, or -1 for a byte that is no command.
int ArgumentCount(uint8_t opcode) {
  switch (opcode) {
    case kClear: return 0;
    case kPixel: return 2;
    case kLine: return 4;
    case kColour: return 1;
    case kRectangle: return 5;
    case kShow: return 3;
    case kStore: return 1;
    default: return -1;
  }
}

int Abs(int v) { return v < 0 ? -v : v; }
}  // namespace

void MonitorDisplay::Reset() {
  memset(pixels_, 0, sizeof(pixels_));
  memset(images_, 0, sizeof(images_));
  memset(bits_, 0, sizeof(bits_));
  colour_on_ = true;
  state_ = State::kIdle;
  opcode_ = 0;
  have_ = need_ = 0;
  number_ = width_ = height_ = 0;
  size_ = received_ = 0;
  ignored_ = commands_ = 0;
}

bool MonitorDisplay::Lit(int x, int y) const {
  if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return false;
  return (pixels_[y][x / 8] >> (x % 8)) & 1;
}

namespace {
const char kPbmHeader[] = "P4\n122 32\n";
constexpr int kRowBytes = (MonitorDisplay::kWidth + 7) / 8;
}  // namespace

size_t MonitorDisplay::WritePbm(uint8_t* out, size_t size) const {
  if (size < kPbmSize) return 0;
  memcpy(out, kPbmHeader, 10);
  uint8_t* row = out + 10;
  for (int y = 0; y < kHeight; ++y, row += kRowBytes) {
    memset(row, 0, kRowBytes);
    for (int x = 0; x < kWidth; ++x)
      if (Lit(x, y)) row[x / 8] |= static_cast<uint8_t>(0x80u >> (x % 8));
  }
  return kPbmSize;
}

bool MonitorDisplay::LoadPbm(const uint8_t* bytes, size_t count) {
  if (count != kPbmSize || memcmp(bytes, kPbmHeader, 10) != 0) return false;
  const uint8_t* row = bytes + 10;
  for (int y = 0; y < kHeight; ++y, row += kRowBytes)
    for (int x = 0; x < kWidth; ++x) Set(x, y, row[x / 8] & (0x80u >> (x % 8)));
  return true;
}

bool MonitorDisplay::Stored(int n, int* width, int* height) const {
  if (n < 0 || n >= kImages || !images_[n].stored) return false;
  if (width) *width = images_[n].width;
  if (height) *height = images_[n].height;
  return true;
}

void MonitorDisplay::Set(int x, int y, bool on) {
  if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return;
  uint8_t bit = static_cast<uint8_t>(1u << (x % 8));
  if (on) pixels_[y][x / 8] |= bit;
  else pixels_[y][x / 8] &= static_cast<uint8_t>(~bit);
}

// Bresenham's line, both end points included.
void MonitorDisplay::Line(int x1, int y1, int x2, int y2) {
  const int dx = Abs(x2 - x1), dy = -Abs(y2 - y1);
  const int sx = x1 < x2 ? 1 : -1, sy = y1 < y2 ? 1 : -1;
  int error = dx + dy;
  for (;;) {
    Set(x1, y1, colour_on_);
    if (x1 == x2 && y1 == y2) return;
    const int twice = 2 * error;
    if (twice >= dy) {
      error += dy;
      x1 += sx;
    }
    if (twice <= dx) {
      error += dx;
      y1 += sy;
    }
  }
}

// Filled, corners included, whichever corner comes first.
void MonitorDisplay::Rectangle(bool on, int x1, int y1, int x2, int y2) {
  const int left = x1 < x2 ? x1 : x2, right = x1 < x2 ? x2 : x1;
  const int top = y1 < y2 ? y1 : y2, bottom = y1 < y2 ? y2 : y1;
  for (int y = top; y <= bottom && y < kHeight; ++y)
    for (int x = left; x <= right && x < kWidth; ++x) Set(x, y, on);
}

// A stored image covers its box: a set bit lights the pixel, a clear one puts it out.
void MonitorDisplay::Show(int n, int x, int y) {
  const Image& image = images_[n & 0xFF];
  if (!image.stored) return;
  for (int column = 0; column < image.width; ++column) {
    for (int row = 0; row < image.height; ++row) {
      const int bit = column * image.height + row;
      Set(x + column, y + row, (image.bits[bit / 8] >> (bit % 8)) & 1);
    }
  }
}

void MonitorDisplay::Execute() {
  ++commands_;
  const uint8_t* a = arguments_;
  switch (opcode_) {
    case kClear: memset(pixels_, 0, sizeof(pixels_)); break;
    case kPixel: Set(a[0], a[1], colour_on_); break;
    case kLine: Line(a[0], a[1], a[2], a[3]); break;
    case kColour: colour_on_ = a[0] != 0; break;
    case kRectangle: Rectangle(a[0] != 0, a[1], a[2], a[3], a[4]); break;
    case kShow: Show(a[0], a[1], a[2]); break;
    default: break;
  }
}

// The module's side of an upload. The host sends 0x01 before each field and after each byte of
// the bit stream; the module echoes every field, adds a 0x01 of its own after the size, and
// keeps the image once the last byte is acknowledged. A byte out of turn abandons the upload
// (nothing is stored, nothing answered) and is taken as the start of what follows; so does a size
// beyond the module's memory or a picture larger than the display. An empty picture is kept.
int MonitorDisplay::Store(uint8_t byte, uint8_t reply[2]) {
  auto out_of_turn = [&]() {
    AbandonStore();
    return Feed(byte, reply);
  };
  auto ack = [&](State next) {
    if (byte != kAck) return out_of_turn();
    state_ = next;
    return 0;
  };
  auto echo = [&](State next) {
    reply[0] = byte;
    state_ = next;
    return 1;
  };
  switch (state_) {
    case State::kAckLow: return ack(State::kSizeLow);
    case State::kSizeLow:
      size_ = byte;
      return echo(State::kAckHigh);
    case State::kAckHigh: return ack(State::kSizeHigh);
    case State::kSizeHigh:
      size_ = static_cast<uint16_t>(size_ | byte << 8);
      // Four of the counted bytes are the two marks, the width and the height.
      if (size_ < 4 || size_ - 4 > kImageBytes) {
        AbandonStore();
        return 0;
      }
      reply[0] = byte;
      reply[1] = kAck;
      state_ = State::kMarkFirst;
      return 2;
    case State::kMarkFirst: return byte == kMark ? echo(State::kAckMark) : out_of_turn();
    case State::kAckMark: return ack(State::kMarkSecond);
    case State::kMarkSecond: return byte == kMark ? echo(State::kAckWidth) : out_of_turn();
    case State::kAckWidth: return ack(State::kWidth);
    case State::kWidth:
    case State::kHeight: {
      const bool width = state_ == State::kWidth;
      if (byte > (width ? kWidth : kHeight)) {
        AbandonStore();
        return 0;
      }
      (width ? width_ : height_) = byte;
      return echo(width ? State::kAckHeight : State::kAckData);
    }
    case State::kAckHeight: return ack(State::kHeight);
    case State::kAckData:
      if (byte != kAck) return out_of_turn();
      if (size_ == 4) Keep();  // an empty bit stream
      else state_ = State::kData;
      return 0;
    case State::kData:
      bits_[received_++] = byte;
      return echo(State::kAckNext);
    case State::kAckNext:
      if (byte != kAck) return out_of_turn();
      if (received_ < size_ - 4) state_ = State::kData;
      else Keep();
      return 0;
    default: return 0;
  }
}

void MonitorDisplay::Keep() {
  Image& image = images_[number_];
  image.stored = true;
  image.width = width_;
  image.height = height_;
  memset(image.bits, 0, sizeof(image.bits));
  memcpy(image.bits, bits_, received_);
  ++commands_;
  state_ = State::kIdle;
}

int MonitorDisplay::Feed(uint8_t byte, uint8_t reply[2]) {
  switch (state_) {
    case State::kIdle:
      if (byte == kCommand) state_ = State::kOpcode;
      else ++ignored_;
      return 0;
    case State::kOpcode:
      need_ = ArgumentCount(byte);
      if (need_ < 0) {
        ignored_ += 2;  // the 0xFE and this byte
        state_ = State::kIdle;
        return 0;
      }
      opcode_ = byte;
      have_ = 0;
      state_ = State::kArguments;
      if (need_ == 0) {
        Execute();
        state_ = State::kIdle;
      }
      return 0;
    case State::kArguments:
      arguments_[have_++] = byte;
      if (have_ < need_) return 0;
      state_ = State::kIdle;
      if (opcode_ != kStore) {
        Execute();
        return 0;
      }
      number_ = byte;
      size_ = received_ = 0;
      width_ = height_ = 0;
      state_ = State::kAckLow;
      reply[0] = kAck;
      return 1;
    default: return Store(byte, reply);
  }
}

void MonitorDisplay::FeedAll(const uint8_t* bytes, size_t count) {
  uint8_t reply[2];
  for (size_t i = 0; i < count; ++i) Feed(bytes[i], reply);
}
