// The simulated parallel port and front panel: port latches, the pins a board derives from them,
// the enable strobe into the LCD controller, the backlight switches and the keypad's status levels.
#include "loader/platform/sim/panel.h"
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <atomic>
#include <mutex>
#include "loader/platform/sim/sim_internal.h"

namespace {
constexpr uint16_t kData = 0x378, kStatus = 0x379, kControl = 0x37A;
constexpr uint16_t kLatch440 = 0x440;
constexpr uint16_t kSioIndex = 0x2E, kSioData = 0x2F;
constexpr uint8_t kControlAfterPost = 0x0C;  // INIT high, SELECTIN active, as a BIOS leaves a printer port
constexpr uint8_t kControlReadHigh = 0xE0;   // bits 5-7 read as 1

// Status register bits and the lines behind them (BUSY reads inverted).
constexpr uint8_t kError = 0x08, kSelect = 0x10, kPaperOut = 0x20, kAck = 0x40, kBusyBit = 0x80;

struct Sio {
  int keys;  // 0x87 bytes seen in a row (two enter configuration mode)
  bool config;
  uint8_t index;
  uint8_t device;
  uint8_t backlight_reg;  // logical device 7, 0xF1
};

struct State {
  SimPanelBoard board;
  uint8_t data, control;
  uint8_t latch440;
  Sio sio;
  sim::Hd44780 lcd;
};

std::mutex g_lock;  // the simulated CPU changes the state; the panel control reads it
State g_state;
std::atomic<uint8_t> g_buttons{0};

// Pin levels (true = high) of the control outputs.
bool Strobe(uint8_t c) { return !(c & 0x01); }
bool AutoFd(uint8_t c) { return !(c & 0x02); }
bool Init(uint8_t c) { return (c & 0x04) != 0; }
bool SelectIn(uint8_t c) { return !(c & 0x08); }

void ControlChanged(uint8_t before, uint8_t after) {
  State& s = g_state;
  switch (s.board.wiring) {
    case SimLcdWiring::kNone: return;
    case SimLcdWiring::kFirst:
      if (Init(before) && !Init(after)) s.lcd.Write(AutoFd(after), s.data);
      return;
    case SimLcdWiring::kSecond:
      if (AutoFd(before) && !AutoFd(after)) s.lcd.Write(SelectIn(after), s.data);
      return;
  }
}

bool Backlight(const State& s) {
  switch (s.board.backlight) {
    case SimBacklight::kNone: return false;
    case SimBacklight::kPort440: return (s.latch440 & 0x01) != 0;
    case SimBacklight::kSuperIo: return (s.sio.backlight_reg & 0x10) == 0;
    case SimBacklight::kStrobe: return Strobe(s.control);
  }
  return false;
}

// The button codes on (PAPER-OUT, ERROR) of the three code tables, for up, down, left, right; and
// the levels of status bits 0-2 on those boards.
struct CodeTable {
  uint8_t code[4];
  uint8_t unused;
};
const CodeTable kCodes[3] = {
    {{0x1, 0x0, 0x3, 0x2}, 0x07},
    {{0x1, 0x3, 0x0, 0x2}, 0x07},
    {{0x1, 0x3, 0x2, 0x0}, 0x06},
};

uint8_t Status(SimKeypad keypad, uint8_t held) {
  uint8_t lines = kError | kSelect | kPaperOut | kAck;  // every line high, BUSY high (bit 7 reads 0)
  switch (keypad) {
    case SimKeypad::kNone:
      return lines | 0x07;
    case SimKeypad::kLines:
      if (held & SIM_BUTTON_RIGHT) lines &= static_cast<uint8_t>(~kSelect);
      if (held & SIM_BUTTON_LEFT) lines &= static_cast<uint8_t>(~kPaperOut);
      if (held & SIM_BUTTON_UP) lines &= static_cast<uint8_t>(~kAck);
      if (held & SIM_BUTTON_DOWN) lines |= kBusyBit;
      return lines | 0x07;
    case SimKeypad::kCodes1:
    case SimKeypad::kCodes2:
    case SimKeypad::kCodes3: {
      const CodeTable& t = kCodes[static_cast<int>(keypad) - static_cast<int>(SimKeypad::kCodes1)];
      // BUSY is held low on these boards; the held buttons pull their code's zero bits low.
      lines |= kBusyBit;
      if (!held) return lines | t.unused;
      uint8_t code = 0x3;
      for (int b = 0; b < 4; ++b)
        if (held & (1 << b)) code &= t.code[b];
      lines &= static_cast<uint8_t>(~(kSelect | kPaperOut | kError));
      if (code & 0x2) lines |= kPaperOut;
      if (code & 0x1) lines |= kError;
      return lines | t.unused;
    }
  }
  return 0xFF;
}

bool SioRead(uint16_t port, uint32_t* value) {
  Sio& c = g_state.sio;
  if (port == kSioIndex) {
    *value = 0xFF;
  } else if (!c.config) {
    *value = 0xFF;
  } else if (c.index == 0x07) {
    *value = c.device;
  } else if (c.index == 0xF1 && c.device == 7) {
    *value = c.backlight_reg;
  } else {
    *value = 0x00;
  }
  return true;
}

bool SioWrite(uint16_t port, uint8_t byte) {
  Sio& c = g_state.sio;
  if (port == kSioIndex) {
    if (!c.config) {
      c.keys = byte == 0x87 ? c.keys + 1 : 0;
      if (c.keys == 2) {
        c.config = true;
        c.keys = 0;
      }
    } else if (byte == 0xAA) {
      c.config = false;
    } else {
      c.index = byte;
    }
    return true;
  }
  if (!c.config) return true;
  if (c.index == 0x07) c.device = byte;
  else if (c.index == 0xF1 && c.device == 7) c.backlight_reg = byte;
  return true;
}

void ResetState() {
  g_state = State{};
  g_state.control = kControlAfterPost;
  g_state.sio.backlight_reg = 0x10;  // dark after power-on
  g_state.lcd.Reset();
}

void Put(char*& at, char* end, const char* text, size_t n) {
  for (size_t i = 0; i < n && at < end; ++i) *at++ = text[i];
}

char Printable(uint8_t c) { return c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?'; }
}  // namespace

bool SimPanelPortRead(uint16_t port, int width, uint32_t* value) {
  if (width != 1) return false;
  std::lock_guard<std::mutex> hold(g_lock);
  const State& s = g_state;
  switch (port) {
    case kData: *value = s.data; return true;
    case kStatus: *value = Status(s.board.keypad, g_buttons.load()); return true;
    case kControl: *value = kControlReadHigh | (s.control & 0x1F); return true;
    case kLatch440:
      if (s.board.backlight != SimBacklight::kPort440) return false;
      *value = s.latch440;
      return true;
    case kSioIndex:
    case kSioData:
      return s.board.backlight == SimBacklight::kSuperIo && SioRead(port, value);
    default: return false;
  }
}

bool SimPanelPortWrite(uint16_t port, int width, uint32_t value) {
  if (width != 1) return false;
  std::lock_guard<std::mutex> hold(g_lock);
  State& s = g_state;
  const uint8_t byte = static_cast<uint8_t>(value);
  switch (port) {
    case kData: s.data = byte; return true;
    case kStatus: return true;  // read-only
    case kControl: {
      const uint8_t before = s.control;
      s.control = byte & 0x3F;
      ControlChanged(before, s.control);
      return true;
    }
    case kLatch440:
      if (s.board.backlight != SimBacklight::kPort440) return false;
      s.latch440 = byte;
      return true;
    case kSioIndex:
    case kSioData:
      return s.board.backlight == SimBacklight::kSuperIo && SioWrite(port, byte);
    default: return false;
  }
}

void SimPanelResetDevices() {
  std::lock_guard<std::mutex> hold(g_lock);
  ResetState();
  g_buttons = 0;
}

SimPanelBoard SimPanelBoardOf(uint32_t id) {
  switch (id) {
    case 8: return {SimLcdWiring::kFirst, SimKeypad::kNone, SimBacklight::kPort440};
    case 9: return {SimLcdWiring::kFirst, SimKeypad::kLines, SimBacklight::kPort440};
    case 10: case 11: return {SimLcdWiring::kFirst, SimKeypad::kLines, SimBacklight::kSuperIo};
    case 12: case 25: return {SimLcdWiring::kSecond, SimKeypad::kCodes1, SimBacklight::kStrobe};
    case 13: return {SimLcdWiring::kSecond, SimKeypad::kCodes2, SimBacklight::kStrobe};
    case 26: case 27: return {SimLcdWiring::kSecond, SimKeypad::kCodes3, SimBacklight::kStrobe};
    default: return {SimLcdWiring::kNone, SimKeypad::kNone, SimBacklight::kNone};
  }
}

bool SimPanelBoardByName(const char* name, uint32_t* model_id) {
  if (!name || !*name) return false;
  const char* digits = strncasecmp(name, "HWT", 3) == 0 ? name + 3 : name;
  char* end;
  unsigned long id = strtoul(digits, &end, 10);
  if (*end || end == digits || id > 99) return false;
  *model_id = static_cast<uint32_t>(id);
  return true;
}

void SimPanelSetup(const SimPanelBoard& board) {
  std::lock_guard<std::mutex> hold(g_lock);
  ResetState();
  g_state.board = board;
}

SimPanelBoard SimPanelCurrentBoard() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_state.board;
}

void SimPanelHold(uint8_t buttons) { g_buttons = buttons & 0x0F; }
uint8_t SimPanelHeld() { return g_buttons.load(); }

namespace {
SimLcdView ViewOf(const State& s) {
  SimLcdView v{};
  s.lcd.Line(0, v.line[0]);
  s.lcd.Line(1, v.line[1]);
  v.backlight = Backlight(s);
  v.display = s.lcd.display();
  v.cursor = s.lcd.cursor();
  v.blink = s.lcd.blink();
  v.cursor_cell = s.lcd.CursorCell();
  if (s.board.wiring == SimLcdWiring::kNone) {
    memset(v.line, ' ', sizeof(v.line));
    v.display = v.cursor = v.blink = false;
    v.cursor_cell = -1;
  }
  return v;
}
}  // namespace

SimLcdView SimPanelView() {
  std::lock_guard<std::mutex> hold(g_lock);
  return ViewOf(g_state);
}

std::string SimPanelLine(const SimLcdView& view, int line) {
  std::string text(20, ' ');
  for (int i = 0; i < 20; ++i) text[i] = Printable(view.line[line & 1][i]);
  return text;
}

std::string SimPanelReply() {
  const SimLcdView v = SimPanelView();
  auto flag = [](bool on) { return on ? "on" : "off"; };
  return SimPanelLine(v, 0) + "|" + SimPanelLine(v, 1) + "|backlight=" + flag(v.backlight) +
         "|display=" + flag(v.display) + "|cursor=" + flag(v.cursor);
}

size_t SimPanelTextTo(char* buffer, size_t size) {
  if (!size) return 0;
  // No waiting here: the caller may have interrupted the CPU inside a port write.
  const bool locked = g_lock.try_lock();
  const SimLcdView v = ViewOf(g_state);
  if (locked) g_lock.unlock();
  char* at = buffer;
  char* end = buffer + size;
  const char border[] = "+--------------------+";
  Put(at, end, border, sizeof(border) - 1);
  for (int line = 0; line < 2; ++line) {
    Put(at, end, "\n|", 2);
    for (int i = 0; i < 20; ++i) {
      const char c = v.display ? Printable(v.line[line][i]) : ' ';
      Put(at, end, &c, 1);
    }
    Put(at, end, "|", 1);
  }
  Put(at, end, "\n", 1);
  Put(at, end, border, sizeof(border) - 1);
  char flags[64];
  int n = snprintf(flags, sizeof(flags), " backlight=%s display=%s cursor=%s", v.backlight ? "on" : "off",
                   v.display ? "on" : "off", v.cursor ? "on" : "off");
  Put(at, end, flags, static_cast<size_t>(n));
  return static_cast<size_t>(at - buffer);
}

sim::Hd44780 SimPanelController() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_state.lcd;
}

uint8_t SimPanelSuperIoRegister() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_state.sio.backlight_reg;
}

void SimPanelSetSuperIoRegister(uint8_t value) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_state.sio.backlight_reg = value;
}

uint8_t SimLptData() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_state.data;
}

uint8_t SimLptControl() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_state.control;
}
