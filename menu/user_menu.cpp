// Main menu item 6: the local user accounts. The default user is the console account: hidden here
// and never added, removed, edited or taken as a new name (item 4 sets its password).
#include "menu.h"

namespace {
char g_reason[128];

const char* LastErrorText() { return ErrorCodeToStr(g_reason, sizeof(g_reason), GetLastError()); }

bool IsDefaultUser(const char* name) { return TextEqualNoCase(name, User_GetDefaultUser()); }

// The default user's name and an empty name are refused with their messages.
bool AcceptableName(const char* name) {
  if (IsDefaultUser(name)) {
    MenuPrint("Error: %s is a reserved username\r\n", name);
    return false;
  }
  if (!*name) {
    MenuPrint("Error: Illegal username\r\n");
    return false;
  }
  return true;
}

void ListUsers(UserRecord* record) {
  MenuPrint("1\r\n\n");
  uint32_t cursor = 0, generation = 0;
  if (!g_loader.find_first_user(record, MENU_RECORD_SIZE, &cursor, &generation)) {
    MenuPrint("\r\nUnable to find any users\r\n\n");
    return;
  }
  MenuPrint("User list:\r\n\n");
  do {
    if (!IsDefaultUser(record->name)) MenuPrint("User:   %s\r\nGroups: %s\r\n\r\n", record->name, record->groups);
  } while (g_loader.find_next_user(record, MENU_RECORD_SIZE, &cursor, generation));
}

void AddUser(UserRecord* record) {
  char password[MENU_PASSWORD_SIZE];
  MenuPrint("2\r\n\n");
  ZeroBytes(record, sizeof(*record));
  MenuPrint("Username: ");
  ConsoleGetString(record->name, sizeof(record->name));
  if (!AcceptableName(record->name)) return;
  MenuPrint("Password: ");
  ReadPassword(password, sizeof(password));
  MenuPrint("Groups (separated by \";\"): ");
  ConsoleGetString(record->groups, sizeof(record->groups));
  bool added = g_loader.add(record, MENU_RECORD_SIZE, password) != 0;
  ZeroBytes(password, sizeof(password));
  if (added) {
    g_loader.save_db();
    MenuPrint("User successfully added\r\n");
  } else {
    MenuPrint("Error: Failed to add user (%s)\r\n", LastErrorText());
  }
}

void RemoveUser() {
  char name[sizeof(UserRecord::name)];
  MenuPrint("3\r\n\nUsername: ");
  ConsoleGetString(name, sizeof(name));
  if (IsDefaultUser(name)) {
    MenuPrint("Error: %s is a reserved username\r\n", name);
    return;
  }
  if (g_loader.remove(name)) {
    g_loader.save_db();
    MenuPrint("User successfully removed\r\n");
  } else {
    MenuPrint("Error: Failed to remove user (%s)\r\n", LastErrorText());
  }
}

bool Asked(const char* question) {
  MenuPrint("%s", question);
  bool yes = YesNoPrompt() == kAnswerYes;
  MenuPrint(yes ? "y\r\n" : "n\r\n");
  return yes;
}

// Rename: the old entry goes and the record comes back under the new name with its stored password.
// When the new name cannot be added the old entry is put back, so a failed rename loses nobody.
bool Rename(const UserRecord* original, UserRecord* record) {
  if (!g_loader.remove(original->name)) {
    MenuPrint("Error: Failed to remove user (%s)\r\n", LastErrorText());
    return false;
  }
  if (g_loader.add(record, MENU_RECORD_SIZE, nullptr)) return true;
  MenuPrint("Error: Failed to add user (%s)\r\n", LastErrorText());
  UserRecord restore;
  CopyBytes(&restore, original, sizeof(restore));
  g_loader.add(&restore, MENU_RECORD_SIZE, nullptr);
  return false;
}

void EditUser(UserRecord* record) {
  char name[sizeof(UserRecord::name)];
  char password[MENU_PASSWORD_SIZE];
  MenuPrint("4\r\n\nUsername: ");
  ConsoleGetString(name, sizeof(name));
  if (IsDefaultUser(name)) {
    MenuPrint("Error: %s is a reserved username\r\n", name);
    return;
  }
  if (!g_loader.find(record, MENU_RECORD_SIZE, name)) {
    MenuPrint("Error: Unable to locate user\r\n");
    return;
  }
  UserRecord original;
  CopyBytes(&original, record, sizeof(original));
  bool rename = false;
  if (Asked("Edit username? ")) {
    MenuPrint("New username: ");
    ConsoleGetString(record->name, sizeof(record->name));
    if (!AcceptableName(record->name)) return;
    rename = true;
  }
  bool new_password = Asked("Change password? ");
  if (new_password) {
    MenuPrint("New password: ");
    ReadPassword(password, sizeof(password));
  }
  MenuPrint("Groups: %s\r\n", record->groups);
  if (Asked("Change groups? ")) {
    MenuPrint("New groups (separated by \";\"): ");
    ConsoleGetString(record->groups, sizeof(record->groups));
  }
  bool applied;
  if (rename) {
    applied = Rename(&original, record);
  } else {
    applied = g_loader.modify(record, MENU_RECORD_SIZE) != 0;
    if (!applied) MenuPrint("Error: Failed to edit user (%s)\r\n", LastErrorText());
  }
  if (applied && new_password && !g_loader.set_password(nullptr, 0, record->name, password)) {
    MenuPrint("Error: Failed to set password for user (%s)\r\n", LastErrorText());
    applied = false;
  }
  if (new_password) ZeroBytes(password, sizeof(password));
  if (!applied) return;
  g_loader.save_db();
  MenuPrint("User successfully edited\r\n");
}
}  // namespace

void UserMenu(void) {
  UserRecord record;
  for (;;) {
    MenuPrint("\r\n" MENU_RULE " Brevon User management\r\n" MENU_RULE
              " 1. List users\r\n 2. Add user\r\n 3. Remove user\r\n 4. Edit user\r\n 0. Return to main menu\r\n"
              "\r\nSelect menu item: ");
    switch (ConsoleWaitKey()) {
      case '0': MenuPrint("0\r\n\r\n"); return;
      case '1': ListUsers(&record); break;
      case '2': AddUser(&record); break;
      case '3': RemoveUser(); break;
      case '4': EditUser(&record); break;
      default: MenuPrint(MENU_INVALID); break;
    }
  }
}
