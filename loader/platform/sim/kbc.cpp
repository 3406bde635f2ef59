// The 8042 keyboard controller with a keyboard behind it, and system control port A (0x92): enough
// for the loader's keyboard driver, its LED protocol and the two ways of resetting the machine.
#include "loader/platform/sim/sim_internal.h"
#include "loader/platform/sim/sim_io.h"

namespace {
constexpr int kQueueSize = 64;
constexpr uint8_t kAck = 0xFA;

uint8_t g_queue[kQueueSize];  // bytes from the keyboard and the controller, not yet in the buffer
int g_head = 0, g_count = 0;
uint8_t g_output = 0;
bool g_output_full = false;
bool g_last_was_command = true;
uint8_t g_command_byte = 0;
uint8_t g_output_port = 0;
uint8_t g_controller_pending = 0;  // controller command waiting for its data byte
uint8_t g_keyboard_pending = 0;    // keyboard command waiting for its data byte
uint8_t g_leds = 0;
uint8_t g_port92 = 0;

// The controller moves the next byte into its output buffer and, if enabled, raises IRQ 1.
void Load() {
  if (g_output_full || !g_count) return;
  g_output = g_queue[g_head];
  g_head = (g_head + 1) % kQueueSize;
  --g_count;
  g_output_full = true;
  if (g_command_byte & 0x01) sim::PicRaise(1, true);
}

void Push(uint8_t byte) {
  if (g_count < kQueueSize) {
    g_queue[(g_head + g_count) % kQueueSize] = byte;
    ++g_count;
  }
  Load();
}

void KeyboardCommand(uint8_t v) {
  uint8_t refusal;
  if (SimKeyboardRefuses(v, &refusal)) {
    if (refusal) Push(refusal);
    return;
  }
  if (g_keyboard_pending) {
    if (g_keyboard_pending == 0xED) g_leds = v & 0x07;
    g_keyboard_pending = 0;
    Push(kAck);
    return;
  }
  switch (v) {
    case 0xED:  // set LEDs, data follows
    case 0xF3:  // typematic rate, data follows
      g_keyboard_pending = v;
      Push(kAck);
      break;
    case 0xEE: Push(0xEE); break;  // echo
    case 0xF2: Push(kAck); Push(0xAB); Push(0x83); break;  // identify
    case 0xFF: Push(kAck); Push(0xAA); break;  // reset and self test passed
    default: Push(kAck);
  }
}

void ControllerCommand(uint8_t v) {
  if ((v & 0xF0) == 0xF0) {  // pulse the output lines whose bit is 0; bit 0 is the CPU reset
    if (!(v & 0x01)) sim::RequestReset();
    return;
  }
  switch (v) {
    case 0x20: Push(g_command_byte); break;
    case 0x60:
    case 0xD1: g_controller_pending = v; break;
    case 0xAA: Push(0x55); break;  // self test passed
    case 0xAB: Push(0x00); break;  // interface test passed
    case 0xAD: g_command_byte |= 0x10; break;
    case 0xAE: g_command_byte &= 0xEF; break;
    case 0xD0: Push(g_output_port); break;
    default: break;
  }
}

void ControllerData(uint8_t v) {
  uint8_t pending = g_controller_pending;
  g_controller_pending = 0;
  if (pending == 0x60) {
    g_command_byte = v;
  } else if (pending == 0xD1) {
    g_output_port = v;
    if (!(v & 0x01)) sim::RequestReset();
  } else {
    KeyboardCommand(v);
  }
}
}  // namespace

namespace sim {
void KbcReset() {
  g_head = g_count = 0;
  g_output = 0;
  g_output_full = false;
  g_last_was_command = true;
  g_command_byte = 0x61;  // keyboard interrupt on, mouse off, scan code translation
  g_output_port = 0x03;   // reset line inactive, A20 on
  g_controller_pending = g_keyboard_pending = 0;
  g_leds = 0;
  g_port92 = 0x02;  // A20 on
}

uint8_t KbcRead(uint16_t port) {
  if (port == 0x64) {  // status: output full, system flag, last write a command, not inhibited
    return static_cast<uint8_t>((g_output_full ? 0x01 : 0) | 0x04 | (g_last_was_command ? 0x08 : 0) | 0x10);
  }
  uint8_t v = g_output;
  g_output_full = false;
  Load();
  return v;
}

void KbcWrite(uint16_t port, uint8_t value) {
  g_last_was_command = port == 0x64;
  if (port == 0x64) ControllerCommand(value); else ControllerData(value);
}

uint8_t SysCtlRead(uint16_t) { return g_port92; }

void SysCtlWrite(uint16_t, uint8_t value) {
  bool reset = (value & 0x01) && !(g_port92 & 0x01);
  g_port92 = value & 0xFE;  // bit 0 clears with the reset it starts
  if (reset) RequestReset();
}
}  // namespace sim

void SimKeyboardInput(uint8_t byte) {
  SIM_SECTION;
  Push(byte);
}

uint8_t SimKeyboardLeds() { return g_leds; }
