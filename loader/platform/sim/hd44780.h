// The LCD controller behind the simulated front panel: an HD44780-type controller on an 8-bit
// interface, fed one byte per enable strobe with the register-select level of that strobe.
#pragma once
#include <stdint.h>

namespace sim {

class Hd44780 {
 public:
  Hd44780() { Reset(); }
  // The state after power-on: one-line mode, display off, DDRAM blank, address 0, increment.
  void Reset();
  // One strobe: rs false writes an instruction, true a data byte to DDRAM or CGRAM.
  void Write(bool rs, uint8_t byte);

  // The 20 characters the panel shows on line 0 or 1 (display shift applied; blanks on the second
  // line in one-line mode). Shown even while the display is off.
  void Line(int line, uint8_t out[20]) const;
  bool display() const { return display_; }
  bool cursor() const { return cursor_; }
  bool blink() const { return blink_; }
  bool two_lines() const { return two_lines_; }
  bool increment() const { return increment_; }
  bool cgram_selected() const { return cgram_; }
  uint8_t address() const { return address_; }  // the address counter (DDRAM or CGRAM)
  uint8_t ddram(uint8_t address) const { return ddram_[address & 0x7F]; }
  uint8_t cgram(uint8_t address) const { return cgram_data_[address & 0x3F]; }
  // The cell of the 20x2 view the cursor stands on: line * 20 + column, or -1 when it is off view.
  int CursorCell() const;

 private:
  void Instruction(uint8_t byte);
  uint8_t Step(uint8_t address, bool forward) const;

  uint8_t ddram_[128];
  uint8_t cgram_data_[64];
  uint8_t address_;
  bool cgram_;        // the address counter points into CGRAM (after a set-CGRAM-address)
  bool increment_;    // entry mode I/D
  bool shift_entry_;  // entry mode S: the display shifts with each data write
  uint8_t shift_;     // display shift, 0-39 characters to the left
  bool display_, cursor_, blink_;
  bool two_lines_;
};

}  // namespace sim
