// The simulated LCD controller's instruction set and memories.
#include "loader/platform/sim/hd44780.h"
#include <string.h>

namespace sim {
namespace {
constexpr int kColumns = 20;
constexpr uint8_t kLineLength = 40;  // DDRAM characters per line in two-line mode
constexpr uint8_t kSecondLine = 0x40;
}  // namespace

void Hd44780::Reset() {
  memset(ddram_, ' ', sizeof(ddram_));
  memset(cgram_data_, 0, sizeof(cgram_data_));
  address_ = 0;
  cgram_ = false;
  increment_ = true;
  shift_entry_ = false;
  shift_ = 0;
  display_ = cursor_ = blink_ = false;
  two_lines_ = false;
}

// The next address: two-line mode runs 0x00-0x27 into 0x40-0x67 and back; one-line mode 0x00-0x4F.
uint8_t Hd44780::Step(uint8_t a, bool forward) const {
  if (cgram_) return static_cast<uint8_t>((forward ? a + 1 : a - 1) & 0x3F);
  if (two_lines_) {
    if (forward) return a == 0x27 ? kSecondLine : a == 0x67 ? 0x00 : static_cast<uint8_t>((a + 1) & 0x7F);
    return a == 0x00 ? 0x67 : a == kSecondLine ? 0x27 : static_cast<uint8_t>((a - 1) & 0x7F);
  }
  if (forward) return a >= 0x4F ? 0x00 : static_cast<uint8_t>(a + 1);
  return a == 0x00 ? 0x4F : static_cast<uint8_t>(a - 1);
}

void Hd44780::Instruction(uint8_t b) {
  if (b & 0x80) {  // set DDRAM address
    address_ = b & 0x7F;
    cgram_ = false;
  } else if (b & 0x40) {  // set CGRAM address
    address_ = b & 0x3F;
    cgram_ = true;
  } else if (b & 0x20) {  // function set: only the 8-bit interface is wired; N picks the lines
    two_lines_ = (b & 0x08) != 0;
  } else if (b & 0x10) {  // cursor or display shift
    const bool right = (b & 0x04) != 0;
    if (b & 0x08) {
      shift_ = static_cast<uint8_t>((shift_ + (right ? kLineLength - 1 : 1)) % kLineLength);
    } else {
      address_ = Step(address_, right);
    }
  } else if (b & 0x08) {  // display control
    display_ = (b & 0x04) != 0;
    cursor_ = (b & 0x02) != 0;
    blink_ = (b & 0x01) != 0;
  } else if (b & 0x04) {  // entry mode
    increment_ = (b & 0x02) != 0;
    shift_entry_ = (b & 0x01) != 0;
  } else if (b & 0x02) {  // return home
    address_ = 0;
    cgram_ = false;
    shift_ = 0;
  } else if (b & 0x01) {  // clear display
    memset(ddram_, ' ', sizeof(ddram_));
    address_ = 0;
    cgram_ = false;
    increment_ = true;
    shift_ = 0;
  }
  // 0x00 is no instruction.
}

void Hd44780::Write(bool rs, uint8_t byte) {
  if (!rs) {
    Instruction(byte);
    return;
  }
  if (cgram_) {
    cgram_data_[address_ & 0x3F] = byte;
  } else {
    ddram_[address_ & 0x7F] = byte;
    if (shift_entry_)
      shift_ = static_cast<uint8_t>((shift_ + (increment_ ? 1 : kLineLength - 1)) % kLineLength);
  }
  address_ = Step(address_, increment_);
}

void Hd44780::Line(int line, uint8_t out[20]) const {
  for (int i = 0; i < kColumns; ++i) {
    if (line == 1 && !two_lines_) {
      out[i] = ' ';
      continue;
    }
    const uint8_t base = line ? kSecondLine : 0;
    const uint8_t length = two_lines_ ? kLineLength : 80;
    out[i] = ddram_[base + (i + shift_) % length];
  }
}

int Hd44780::CursorCell() const {
  if (cgram_) return -1;
  const uint8_t length = two_lines_ ? kLineLength : 80;
  const int line = two_lines_ && address_ >= kSecondLine ? 1 : 0;
  const int offset = address_ - (line ? kSecondLine : 0);
  if (offset >= length) return -1;
  const int column = (offset - shift_ + length) % length;
  return column < kColumns ? line * kColumns + column : -1;
}

}  // namespace sim
