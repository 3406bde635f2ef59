// PS/2 keyboard on IRQ 1: scan code set 1 to key codes, lock keys and their lights.
#include "loader/console/input.h"
#include "loader/platform/platform.h"

namespace {
RestartHook g_restart_hook = nullptr;

[[noreturn]] void RestartFromKeyboard() {
  if (g_restart_hook) g_restart_hook();
  HwResetCpu();  // nobody registered the orderly restart: reset at once
}
}  // namespace

void SetRestartKeyHook(RestartHook hook) { g_restart_hook = hook; }

namespace {
constexpr uint16_t kData = 0x60, kStatus = 0x64;
constexpr uint8_t kOutputFull = 0x01, kInputFull = 0x02, kAuxData = 0x20;
constexpr uint8_t kLedScroll = 0x01, kLedNum = 0x02, kLedCaps = 0x04;
constexpr uint8_t kLastMake = 0x53;
// A controller that keeps reporting data must not hold the handler for ever.
constexpr int kMaxBytesPerInterrupt = 32;
constexpr int kInputWaitReads = 1000;
constexpr uint32_t kReplyTicks = 10;
constexpr int kSendAttempts = 3;

// Scan code set 1 make codes 0x00-0x53; 0 marks entries handled elsewhere or never looked up.
constexpr uint8_t N = 0x80;
const uint8_t kNormal[kLastMake + 1] = {
    0,   0x1B, '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '-', '=', 0x08, 0x09,  // 00-0F
    'q', 'w', 'e', 'r', 't', 'y', 'u', 'i', 'o', 'p', '[', ']', 0x0D, 0, 'a', 's',       // 10-1F
    'd', 'f', 'g', 'h', 'j', 'k', 'l', ';', '\'', '`', 0, '\\', 'z', 'x', 'c', 'v',      // 20-2F
    'b', 'n', 'm', ',', '.', '/', 0, '*', 0, ' ', 0, 0, 0, 0, 0, N,                      // 30-3F
    N,   N,   N,   N,   N,   0,   0,   0,   0,   0,   N,   0,   0,   0,   N,   0,         // 40-4F
    0,   0,   0,   0};                                                                    // 50-53
const uint8_t kShifted[kLastMake + 1] = {
    0,   0x1B, '!', '@', '#', '$', '%', '^', '&', '*', '(', ')', '_', '+', 0x08, 0x09,  // 00-0F
    'Q', 'W', 'E', 'R', 'T', 'Y', 'U', 'I', 'O', 'P', '{', '}', 0x0D, 0, 'A', 'S',       // 10-1F
    'D', 'F', 'G', 'H', 'J', 'K', 'L', ':', '"', '~', 0, '|', 'Z', 'X', 'C', 'V',        // 20-2F
    'B', 'N', 'M', '<', '>', '?', 0, '*', 0, ' ', 0, 0, 0, 0, 0, N,                      // 30-3F
    N,   N,   N,   N,   N,   0,   0,   0,   0,   0,   N,   0,   0,   0,   N,   0,         // 40-4F
    0,   0,   0,   0};                                                                    // 50-53

// Keypad 0x47-0x53: the character with Num Lock, else the navigation key (0 for 0x4A, 0x4E: tables).
struct KeypadKey { uint8_t character; uint16_t navigation; };
const KeypadKey kKeypad[kLastMake - 0x47 + 1] = {
    {'7', KEY_HOME}, {'8', KEY_UP},   {'9', KEY_PAGE_UP},   {0, 0},           {'4', KEY_LEFT},
    {'5', 0},        {'6', KEY_RIGHT}, {0, 0},              {'1', KEY_END},   {'2', KEY_DOWN},
    {'3', KEY_PAGE_DOWN}, {'0', KEY_INSERT}, {'.', KEY_DELETE}};

struct KeyboardState {
  bool e0, shift, ctrl, alt, caps, num, scroll;
  uint8_t e1_left;  // bytes of a Pause sequence still to swallow
  volatile bool ack, resend, error, led_busy;
  uint8_t leds;
};
KeyboardState g_kb;

bool IsLetter(uint8_t c) { return c >= 'a' && c <= 'z'; }

void SetLedBit(uint8_t bit, bool on) {
  g_kb.leds = static_cast<uint8_t>(on ? g_kb.leds | bit : g_kb.leds & ~bit);
}

// One byte to the keyboard, with its acknowledge protocol; failures are silent.
void SendToKeyboard(uint8_t byte) {
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    int reads = 0;
    while (reads < kInputWaitReads && (PortRead8(kStatus) & kInputFull)) ++reads;
    if (reads == kInputWaitReads) return;
    // A reply left over from an earlier byte that timed out must not answer this one.
    g_kb.ack = g_kb.resend = g_kb.error = false;
    PortWrite8(kData, byte);
    uint32_t start = TickCount();
    while (!g_kb.ack && !g_kb.resend && !g_kb.error && TickCount() - start < kReplyTicks) HwHalt();
    bool resend_alone = g_kb.resend && !g_kb.ack && !g_kb.error;
    g_kb.ack = g_kb.resend = g_kb.error = false;
    if (!resend_alone) return;
  }
}

void LedUpdate(uint8_t bit, bool on) {
  if (g_kb.led_busy) {
    SetLedBit(bit, on);
    return;
  }
  g_kb.led_busy = true;
  SendToKeyboard(0xED);
  SetLedBit(bit, on);
  SendToKeyboard(g_kb.leds);
  g_kb.led_busy = false;
}

void DeferredLedToggle(uint32_t bit) {
  uint8_t b = static_cast<uint8_t>(bit);
  LedUpdate(b, !(g_kb.leds & b));
}

void ToggleLock(bool* lock, uint8_t bit) {
  *lock = !*lock;
  QueueDeferredWork(DeferredLedToggle, bit);  // a full queue loses the light, not the state
}

// Modifier and lock bytes, with or without the E0 prefix; true when the byte was one.
bool Modifier(uint8_t byte) {
  switch (byte) {
    case 0x1D: g_kb.ctrl = true; return true;
    case 0x9D: g_kb.ctrl = false; return true;
    case 0x2A: case 0x36: g_kb.shift = true; return true;
    case 0xAA: case 0xB6: g_kb.shift = false; return true;
    case 0x38: g_kb.alt = true; return true;
    case 0xB8: g_kb.alt = false; return true;
    case 0x3A: case 0x45: case 0x46: return true;  // presses: the lock changes on release
    case 0xBA: ToggleLock(&g_kb.caps, kLedCaps); return true;
    case 0xC5: ToggleLock(&g_kb.num, kLedNum); return true;
    case 0xC6: ToggleLock(&g_kb.scroll, kLedScroll); return true;
    default: return false;
  }
}

uint16_t TableKey(uint8_t make) {
  uint8_t normal = kNormal[make];
  if (g_kb.ctrl) return IsLetter(normal) ? static_cast<uint16_t>(normal - 'a' + 1) : 0;
  if (g_kb.caps && IsLetter(normal)) return g_kb.shift ? normal : kShifted[make];
  return g_kb.shift ? kShifted[make] : normal;
}

// The key code of a make code, or 0 for none.
uint16_t MakeKey(uint8_t make) {
  if (make == 0 || make > kLastMake) return 0;
  if (make >= 0x3B && make <= 0x3E) return static_cast<uint16_t>(KEY_F1 + make - 0x3B);
  if (make >= 0x47 && make != 0x4A && make != 0x4E) {
    if (make == 0x53 && g_kb.ctrl && g_kb.alt) RestartFromKeyboard();
    const KeypadKey& k = kKeypad[make - 0x47];
    if (make == 0x4C || (g_kb.num && !g_kb.e0)) return k.character;
    return k.navigation;
  }
  return TableKey(make);
}

void HandleByte(uint8_t byte) {
  if (g_kb.e1_left) {
    --g_kb.e1_left;
    return;
  }
  if (!g_kb.e0) {
    switch (byte) {
      case 0xFA: g_kb.ack = true; return;
      case 0xFE: g_kb.resend = true; return;
      case 0xFF: case 0xFC: g_kb.error = true; return;
      default: break;
    }
  }
  if (byte == 0xE0) {
    g_kb.e0 = true;
    return;
  }
  if (byte == 0xE1) {
    // Pause sends E1 1D 45 and E1 9D C5; read as keys they would press Ctrl and toggle Num Lock.
    g_kb.e1_left = 2;
    return;
  }
  if (!Modifier(byte) && !(byte & 0x80)) {
    uint16_t code = MakeKey(byte);
    if (code) KeyQueuePut(code);
  }
  g_kb.e0 = false;
}
}  // namespace

int KeyboardInterrupt(uint32_t) {
  for (int i = 0; i < kMaxBytesPerInterrupt; ++i) {
    uint8_t status = PortRead8(kStatus);
    if (!(status & kOutputFull)) break;
    uint8_t byte = PortRead8(kData);
    if (!(status & kAuxData)) HandleByte(byte);
  }
  return 1;
}

void KeyboardInit() {
  g_kb = KeyboardState{};
  g_kb.num = true;
  g_kb.leds = kLedNum;
  uint32_t saved = HwSaveDisableInterrupts();
  HandleHeader* h = IRQ_Register(0, 1, KeyboardInterrupt, 0, 0);
  HwRestoreInterrupts(saved);
  if (h) LedUpdate(kLedNum, true);
}

uint8_t KeyboardLedByte() { return g_kb.leds; }
bool KeyboardCapsLock() { return g_kb.caps; }
bool KeyboardNumLock() { return g_kb.num; }
bool KeyboardScrollLock() { return g_kb.scroll; }
