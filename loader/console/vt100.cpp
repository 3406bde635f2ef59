// The VT100 serial console: which port carries it, and the decoder of what the terminal sends.
#include "loader/base/settings.h"
#include "loader/console/input.h"
#include "loader/platform/platform.h"

namespace {
constexpr uint32_t kEscapeTicks = 10;  // a lone Esc is a key after 100 ms
constexpr uint8_t kMaxParameters = 32;

int g_port = -1;

// The parameters of a sequence are never used; only whether any came matters.
struct Parser {
  bool escape, csi, intermediate;
  uint32_t escape_tick;
  uint8_t parameters;
};
Parser g_parser;

void Reset() {
  g_parser.escape = g_parser.csi = g_parser.intermediate = false;
  g_parser.parameters = 0;
}

bool IsParameter(uint8_t b) { return (b >= '0' && b <= '9') || b == ';' || b == '?'; }
bool IsIntermediate(uint8_t b) { return b == '#' || b == '(' || b == ')' || b == 'O'; }
}  // namespace

void SerialConsoleReceive(uint8_t byte) {
  Parser& s = g_parser;
  if (byte == 0x1B) {
    s.escape = true;
    s.escape_tick = TickCount();
    return;
  }
  if (!s.escape) {
    if (byte) KeyQueuePut(byte);
    return;
  }
  if (byte == '[') {
    s.csi = true;
  } else if (byte >= 'A' && byte <= 'D') {
    static const uint16_t kArrows[4] = {KEY_UP, KEY_DOWN, KEY_RIGHT, KEY_LEFT};
    if (s.csi || !s.intermediate) KeyQueuePut(kArrows[byte - 'A']);
    Reset();
  } else if (IsIntermediate(byte)) {
    if (s.csi) Reset(); else s.intermediate = true;
  } else if (IsParameter(byte)) {
    if (s.intermediate) Reset();
    else if (s.parameters < kMaxParameters) ++s.parameters;
  } else {
    Reset();
  }
}

void SerialConsoleEscapeTick() {
  Parser& s = g_parser;
  if (g_port < 0 || !s.escape || s.csi || s.intermediate || s.parameters) return;
  if (TickCount() - s.escape_tick < kEscapeTicks) return;
  s.escape = false;
  s.escape_tick = 0;
  KeyQueuePut(KEY_ESC);
}

int SerialConsolePort() { return g_port; }

void SerialConsoleClose() {
  if (g_port < 0) return;
  SerialClose(static_cast<uint32_t>(g_port));
  g_port = -1;
}

int VT100_Init(uint32_t port, uint32_t baud, uint32_t parity, uint32_t word_length, uint32_t stop_bits,
               uint32_t flow) {
  const uint8_t par = static_cast<uint8_t>(parity), len = static_cast<uint8_t>(word_length);
  const uint8_t stop = static_cast<uint8_t>(stop_bits), fl = static_cast<uint8_t>(flow);
  const SerialPort* p = SerialPortRecord(port);
  if (p && p->rx_callback && p->baud == baud && p->parity == par && p->word_length == len &&
      p->stop_bits == stop && p->flow == fl && p->fifo_trigger == 0)
    return 1;
  SerialConsoleClose();
  if (!SerialOpen(port, baud, par, len, stop, fl, 0)) return 0;
  // A sequence cut off on the previous port must not swallow the first byte of this one.
  uint32_t saved = HwSaveDisableInterrupts();
  Reset();
  HwRestoreInterrupts(saved);
  SerialSetReceiveCallback(port, SerialConsoleReceive);
  g_port = static_cast<int>(port);
  return 1;
}

bool SerialConsoleStart() {
  const LoaderSettings& s = LoaderConfig();
  return VT100_Init(s.console_port, s.baud_rate, s.parity, s.word_length, s.stop_bits, s.flow_control) != 0;
}

void BootStartSerialConsole() {
  if (LoaderConfig().serial_console && !SerialConsoleStart())
    WarningPause("Failed to initialize serial console support. Verify that the\r\n"
                 "selected communications port is not in use by something else.", 10);
}
