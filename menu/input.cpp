// The menus' one-key answers and the hidden password entry.
#include "menu.h"

namespace {
constexpr uint32_t kLeft = 3;  // ConsoleRelativeMoveCursor direction
constexpr uint32_t kBackspace = 8;
}  // namespace

YesNo YesNoPrompt(void) {
  uint32_t key = ConsoleWaitKey();
  if (key == 'Y' || key == 'y') return kAnswerYes;
  if (key == 'N' || key == 'n') return kAnswerNo;
  return kAnswerOther;
}

void ReadPassword(char* buffer, uint32_t size) {
  if (!size) return;
  uint32_t held = 0;
  for (;;) {
    uint32_t key = ConsoleGetKey();
    if (key == '\r' || key == '\n') {
      ConsoleTextOut("\r\n");
      break;
    }
    if (key >= 0x100) continue;  // no key yet, or a key without a character
    if (key == kBackspace) {
      if (held) {
        --held;
        ConsoleRelativeMoveCursor(kLeft, 1);
        ConsoleTextOut(" ");
        ConsoleRelativeMoveCursor(kLeft, 1);
      }
      continue;
    }
    if (held + 1 >= size) break;  // full: this key ends the entry unseen
    buffer[held++] = static_cast<char>(key);
    ConsoleTextOut("*");
  }
  buffer[held] = 0;
}

bool ConfirmOrAbort(const char* question) {
  MenuPrint("%s", question);
  YesNo answer = YesNoPrompt();
  if (answer == kAnswerNo) {
    MenuPrint("N\r\nOperation aborted!\r\n");
    return false;
  }
  if (answer == kAnswerYes) MenuPrint("Y\r\n");
  return true;
}
