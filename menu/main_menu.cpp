// The main menu. Nothing here runs before the operator has logged in while console protection is on.
#include "certdb.h"

namespace {
// Runs the console's top-level loop: login if needed, print the menu, wait for a choice, act on
// it. Console keys go to Choose and keypad choices to RunKeypadAction; after most of them the loop
// starts over, so login state is checked again before the next menu.
bool NobodyLoggedIn() { return User_SecurityEnabled() && !User_GetCurrent(nullptr); }

void PrintMainMenu() {
  MenuPrint("\r\n" MENU_RULE " Brevon serial console menu v%s\r\n" MENU_RULE, MENU_VERSION);
  MenuPrint(" 1. Start firewall\r\n 2. Reset unit to factory defaults\r\n 3. Revert to default configuration\r\n"
            " 4. Set console password\r\n");
  // Hiding the entries does not disable their keys; Choose repeats the model test for 5 to 8.
  if (!IsRestrictedModel()) {
    MenuPrint(" 5. Edit firewall configuration files\r\n 6. User management\r\n 7. Certificate management\r\n");
    if (User_SecurityEnabled()) MenuPrint(" 8. Logout\r\n");
  }
  MenuPrint("\r\nSelect menu item: ");
}

// The reset function is passed in, so the full reset and the restore of core.cfg share one dialog.
// On failure the key wait keeps the message readable before the menu is printed again.
void Reset(const char* echo, const char* question, bool (*reset)()) {
  MenuPrint("%s", echo);
  if (!ConfirmOrAbort(question)) return;
  MenuPrint("Resetting to factory defaults...");
  if (!reset()) {
    MenuPrint("Error. Press any key to continue");
    ConsoleWaitKey();
  }
}

void Logout() {
  MenuPrint("8\r\n\n");
  // The key is accepted even while entry 8 is hidden, so protection is checked again here.
  if (!User_SecurityEnabled()) return;
  if (User_Logout()) MenuPrint("Console protection enabled\r\n");
  else MenuPrint("Error: Failed to enable console protection?\r\n");
}

// Handled keys return; a break leads to the invalid-choice message, which is also what restricted
// models answer to 5 to 8.
void Choose(uint32_t key) {
  const bool full = !IsRestrictedModel();
  switch (key) {
    case '1':
      MenuPrint("1\r\n");
      FwLdr_Exec("fwcore.lmd", nullptr);  // returns only when the core cannot be started
      return;
    case '2':
      Reset("2\r\n\r\n",
            "This operation will reset this unit to factory defaults.\r\nAre you sure you want to continue? (Y/N) ",
            MenuFactoryReset);
      return;
    case '3':
      if (full) {
        DefaultConfigDialog();
      } else {
        Reset("3\r\n\r\n",
              "This operation will reset this units config to factory defaults.\r\n"
              "Are you sure you want to continue? (Y/N) ",
              ConfigRestore);
      }
      return;
    case '4': SetConsolePassword(); return;
    case '5':
      if (!full) break;
      MenuPrint("5\r\n\n");
      EditMenu();
      return;
    case '6':
      if (!full) break;
      MenuPrint("6\r\n\n");
      UserMenu();
      return;
    case '7':
      if (!full) break;
      MenuPrint("7\r\n\n");
      CertMenu();
      return;
    case '8':
      if (!full) break;
      Logout();
      return;
    default: break;
  }
  MenuPrint(MENU_INVALID);
}
}  // namespace

// Returns only when a keypad action reports false, directly or through LoginMenu; ModuleMain then
// ends with 0.
void MainMenu(void) {
  for (;;) {
    // Again after every return of the login menu: it also returns when a start of the core failed.
    while (NobodyLoggedIn())
      if (!LoginMenu()) return;
    PrintMainMenu();
    const MenuChoice choice = WaitMenuChoice();
    if (!choice.keypad) Choose(choice.value);
    else if (!RunKeypadAction(choice.value)) return;  // the loader tries the recorded start
  }
}
