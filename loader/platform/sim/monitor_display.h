// The 122 x 32 pixel serial display module of the status monitor: its command stream decoded into a
// pixel buffer, and its side of the image upload handshake. Plain C++ without the simulator, so that
// the host tool that renders captured streams decodes them with the very same code.
#pragma once
#include <stddef.h>
#include <stdint.h>

class MonitorDisplay {
 public:
  static constexpr int kWidth = 122, kHeight = 32;
  static constexpr int kImageBytes = (kWidth * kHeight + 7) / 8;
  static constexpr int kImages = 256;  // an image number is one byte
  static constexpr uint8_t kCommand = 0xFE;

  MonitorDisplay() { Reset(); }
  // Power-on: a blank display, drawing colour on, no stored images, between commands.
  void Reset();
  // One byte from the host. The module's replies (at most two) go to reply; returns their count.
  int Feed(uint8_t byte, uint8_t reply[2]);
  // A whole stream with the replies dropped (what a capture holds).
  void FeedAll(const uint8_t* bytes, size_t count);

  bool Lit(int x, int y) const;
  // The pixels as a binary PBM ("P4", 122 x 32, a set bit for a lit pixel): the simulator's dump.
  static constexpr size_t kPbmSize = 10 + kHeight * ((kWidth + 7) / 8);
  size_t WritePbm(uint8_t* out, size_t size) const;  // kPbmSize, or 0 when it does not fit
  bool LoadPbm(const uint8_t* bytes, size_t count);   // false, changing nothing, for anything else
  bool Idle() const { return state_ == State::kIdle; }     // no command begun but unfinished
  uint32_t IgnoredBytes() const { return ignored_; }       // bytes that were not part of a command
  uint32_t Commands() const { return commands_; }          // commands carried out
  bool Stored(int n, int* width, int* height) const;
  uint8_t StoredByte(int n, int index) const {
    return images_[n & 0xFF].bits[static_cast<unsigned>(index) % kImageBytes];
  }

 private:
  enum class State : uint8_t {
    kIdle, kOpcode, kArguments,
    // Store image: the host's 0x01 before each field, the field, and the bit stream byte by byte.
    kAckLow, kSizeLow, kAckHigh, kSizeHigh, kMarkFirst, kAckMark, kMarkSecond, kAckWidth, kWidth,
    kAckHeight, kHeight, kAckData, kData, kAckNext,
  };
  struct Image {
    bool stored;
    uint8_t width, height;
    uint8_t bits[kImageBytes];
  };

  void Execute();
  void Set(int x, int y, bool on);
  void Line(int x1, int y1, int x2, int y2);
  void Rectangle(bool on, int x1, int y1, int x2, int y2);
  void Show(int n, int x, int y);
  int Store(uint8_t byte, uint8_t reply[2]);
  void AbandonStore() { state_ = State::kIdle; }
  void Keep();

  uint8_t pixels_[kHeight][(kWidth + 7) / 8];
  bool colour_on_;
  State state_;
  uint8_t opcode_;
  uint8_t arguments_[5];
  int have_, need_;
  // The upload in progress.
  uint8_t number_;
  uint16_t size_;
  uint8_t width_, height_;
  uint16_t received_;
  uint8_t bits_[kImageBytes];
  Image images_[kImages];
  uint32_t ignored_, commands_;
};
