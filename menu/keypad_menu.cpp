// The front panel of the keypad models: one menu entry on the LCD, the four buttons move between
// entries and confirm. The main and login menus wait on the keypad and the console together.
#include "menu.h"

namespace {
constexpr uint32_t kScreens = 1, kConsoleKeys = 2, kLcd = 5, kKeypad = 6;  // channels
constexpr uint32_t kUp = 0x101, kDown = 0x102, kLeft = 0x103, kRight = 0x104, kNoKey = 0xFFFF;
constexpr uint32_t kWaitSeconds = 10;
constexpr uint32_t kDoneSeconds = 2, kFailedSeconds = 5;
const uint32_t kInputs[] = {kConsoleKeys, kKeypad};  // the console first, so it is never starved

struct Entry {
  const char* line1;
  const char* line2;
  uint8_t next[4];       // state after Up, Down, Left, Right
  uint8_t down_answer;   // Down confirms here: this answer, the state stays
};
const Entry kEntries[] = {
    {"<  Start Firewall  >", "", {0, 0, 4, 1}, KEYPAD_START_FIREWALL},
    {"<  Reset Firewall  >", "", {1, 2, 0, 4}, KEYPAD_NO_ACTION},
    {"   Reset Firewall", "<       NO         >", {1, 1, 3, 3}, KEYPAD_NO_ACTION},
    {"   Reset Firewall", "<       YES        >", {1, 3, 2, 2}, KEYPAD_FACTORY_RESET},
    {"<  Restore Config  >", "", {4, 5, 1, 0}, KEYPAD_NO_ACTION},
    {"   Restore Config", "<       NO         >", {4, 4, 6, 6}, KEYPAD_NO_ACTION},
    {"   Restore Config", "<       YES        >", {4, 6, 5, 5}, KEYPAD_RESTORE_CONFIG},
};

uint32_t g_state = 0;
// The keypad is read as levels: a button held down reads as its key at every poll. After a press has
// been acted on, that button must be let go before it counts again, or one press walks through
// entries. Another button is a new press: the release may have fallen into the LCD's redraw.
uint32_t g_held = kNoKey;

void Redraw() { LcdShow(kEntries[g_state].line1, kEntries[g_state].line2); }

uint32_t KeypadLevel() { return g_loader.get_key_ex ? g_loader.get_key_ex(kKeypad) : kNoKey; }

// The reset entries: the console line, the LCD, the work, its result, and a pause to read it.
void ResetFromKeypad(const char* console, const char* lcd_line1, bool (*reset)()) {
  MenuPrint("%s", console);
  LcdShow(lcd_line1, "Defaults...");
  const bool done = reset();
  MenuPrint(done ? " DONE\r\n" : " FAILED\r\n");
  LcdAppend(done ? " DONE" : " FAILED");
  // A key ends the pause early; the press that confirmed the reset, still down, is not such a key.
  const bool held = g_held != kNoKey && KeypadLevel() == g_held;
  g_loader.wait_multiple_input_events(kInputs, held ? 1 : 2, done ? kDoneSeconds : kFailedSeconds);
}
}  // namespace

uint32_t KeypadMenuKey(uint32_t code) {
  const Entry& entry = kEntries[g_state];
  if (code == kDown && entry.down_answer != KEYPAD_NO_ACTION) return entry.down_answer;
  if (code >= kUp && code <= kRight) g_state = entry.next[code - kUp];
  Redraw();
  return KEYPAD_NO_ACTION;
}

void KeypadMenuReset(void) {
  g_state = 0;
  Redraw();
}

void KeypadMenuStart(void) {
  KeypadMenuReset();
  g_held = KeypadLevel();  // the press that stopped the countdown may still be down
}

void LcdShow(const char* line1, const char* line2) {
  const LoaderBinding& b = g_loader;
  if (!b.clear_ex || !b.enable_displayer_ex || !b.text_out_ex || !b.move_xy_ex) return;
  b.clear_ex(kLcd);
  b.enable_displayer_ex(kLcd, 0);
  b.move_xy_ex(kLcd, 1, 1);
  b.text_out_ex(kLcd, line1);
  b.move_xy_ex(kLcd, 1, 2);
  b.text_out_ex(kLcd, line2);
  b.enable_displayer_ex(kLcd, 1);
}

void LcdAppend(const char* text) {
  if (g_loader.text_out_ex) g_loader.text_out_ex(kLcd, text);
}

bool KeypadWaitAvailable(void) {
  return IsKeypadModel() && g_loader.wait_multiple_input_events && g_loader.get_key_ex && g_loader.clear_ex;
}

MenuChoice KeypadWait(void) {
  for (;;) {
    while (g_held != kNoKey) {
      if (KeypadLevel() != g_held) {
        g_held = kNoKey;
        break;
      }
      const uint32_t key = g_loader.get_key_ex(kConsoleKeys);  // the console stays usable meanwhile
      if (key != kNoKey) return {false, key};
    }
    const uint32_t channel = g_loader.wait_multiple_input_events(kInputs, 2, kWaitSeconds);
    if (channel == kConsoleKeys) {
      const uint32_t key = g_loader.get_key_ex(kConsoleKeys);
      if (key != kNoKey) return {false, key};
      continue;
    }
    if (channel != kKeypad || g_loader.get_key_ex(kKeypad) == kNoKey) continue;  // time-out, or gone
    const uint32_t code = g_loader.get_key_ex(kKeypad);
    if (code == kNoKey) continue;  // let go between the two reads: no press
    g_held = code;
    return {true, KeypadMenuKey(code)};
  }
}

bool RunKeypadAction(uint32_t action) {
  switch (action) {
    case KEYPAD_START_FIREWALL:
      FwLdr_Exec("fwcore.lmd", nullptr);  // returns only when the core cannot be started
      return false;
    case KEYPAD_FACTORY_RESET:
      ResetFromKeypad("Resetting to Factory Defaults...", "Resetting to Factory", MenuFactoryReset);
      break;
    case KEYPAD_RESTORE_CONFIG:
      ResetFromKeypad("Resetting config to Factory Defaults...", "Resetting config to ", ConfigRestore);
      KeypadMenuReset();
      break;
    default: break;
  }
  g_loader.clear_ex(kScreens);
  return true;
}

MenuChoice WaitMenuChoice(void) {
  if (!KeypadWaitAvailable()) return {false, ConsoleWaitKey()};
  return KeypadWait();
}
