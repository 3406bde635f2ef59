// Main menu item 5: one of the core's text files opened in editor.lmd. The loader runs the editor in
// place of the boot menu and starts the menu afresh when it ends; localadm.log records each opening.
#include "menu.h"

namespace {
constexpr uint32_t kLogLineSize = 32;
constexpr uint32_t kSecondsPerDay = 86400;
const char* const kLogFile = "localadm.log";
const char* const kEditor = "editor.lmd";

struct Editable {
  char key;
  const char* line;
  const char* file;
  const char* command;
};
const Editable kFiles[] = {
    {'1', " 1. Firewall configuration file (brevon.cfg)\r\n", "brevon.cfg", "-ff brevon.cfg"},
    {'2', " 2. IDS signatures (idssigs.dat)\r\n", "idssigs.dat", "-ff idssigs.dat"},
    {'3', " 3. URL whitelist (urlwhite.dat)\r\n", "urlwhite.dat", "-ff urlwhite.dat"},
    {'4', " 4. URL blacklist (urlblack.dat)\r\n", "urlblack.dat", "-ff urlblack.dat"},
};

bool IsLeapYear(uint32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Leap years in 1970 .. year - 1.
uint32_t LeapYearsBefore(uint32_t year) {
  auto through = [](uint32_t y) { return y / 4 - y / 100 + y / 400; };  // leap years in 1 .. y
  return through(year - 1) - through(1969);
}

void PrintEditMenu() {
  MenuPrint("\r\n" MENU_RULE " Brevon Edit configuration files\r\n" MENU_RULE);
  for (const Editable& file : kFiles) MenuPrint("%s", file.line);
  MenuPrint(" 0. Return to main menu\r\n\r\nSelect menu item: ");
}

const Editable* Find(uint32_t key) {
  for (const Editable& file : kFiles)
    if (key == static_cast<uint8_t>(file.key)) return &file;
  return nullptr;
}
}  // namespace

uint32_t UnixSeconds(void) {
  const ClockTime* clock = GetUTCTime();
  if (!clock) return 0;
  // One copy: the tick may carry into the next second while we read.
  const ClockTime now = *clock;
  if (now.year < 1970 || now.month < 1 || now.month > 12) return 0;
  static const uint16_t kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  uint32_t days = (now.year - 1970u) * 365u + LeapYearsBefore(now.year) + kDaysBefore[now.month - 1] + now.day;
  if (IsLeapYear(now.year) && now.month > 2) ++days;
  return ((days * 24u + now.hour) * 60u + now.minute) * 60u + now.second - kSecondsPerDay;
}

bool LogEdit(const char* name) {
  MenuFile* log = MenuOpen(kLogFile, "ab");
  if (!log) return false;
  // A name too long for the line is cut; the line end stays, so the next entry starts a line.
  static const char kEnd[] = "\r\n";
  char line[kLogLineSize];
  uint32_t length = MenuFormatTo(line, sizeof(line) - (sizeof(kEnd) - 1), "%u %s", UnixSeconds(), name);
  CopyBytes(line + length, kEnd, sizeof(kEnd));
  length += sizeof(kEnd) - 1;
  const bool written = MenuWrite(log, line, length) == length;
  return MenuClose(log) && written;
}

void EditMenu(void) {
  for (;;) {
    PrintEditMenu();
    const uint32_t key = ConsoleWaitKey();
    if (key == '0') {
      MenuPrint("0\r\n\r\n");
      return;
    }
    const Editable* file = Find(key);
    if (!file) {
      MenuPrint(MENU_INVALID);
      continue;
    }
    MenuPrint("%c\r\n", file->key);
    LogEdit(file->file);  // an unwritable log does not keep the operator from the file
    FwLdr_Exec(kEditor, file->command);  // returns only when the editor cannot be started
    MenuPrint("\r\n");
    return;
  }
}
