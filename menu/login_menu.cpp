// The login menu in front of the main menu while console protection is on.
#include "menu.h"

bool LoginMenu(void) {
  for (;;) {
    MenuPrint("\r\n" MENU_RULE " Brevon login\r\n" MENU_RULE " 1. Start firewall\r\n 2. Login\r\n\nSelect menu item: ");
    const MenuChoice choice = WaitMenuChoice();
    // After a keypad choice the main loop asks again: a factory reset may have ended the protection.
    if (choice.keypad) return RunKeypadAction(choice.value);
    const uint32_t key = choice.value;
    if (key == '1') {
      MenuPrint("1\r\n\n");
      FwLdr_Exec("fwcore.lmd", nullptr);
      return true;
    }
    if (key == '2') {
      char password[MENU_PASSWORD_SIZE];
      MenuPrint("2\r\n\nPassword: ");
      ReadPassword(password, sizeof(password));
      bool in = User_Login(User_GetDefaultUser(), password, 0) != 0;
      ZeroBytes(password, sizeof(password));
      if (in) return true;
      MenuPrint("Incorrect password\r\n");
      continue;
    }
    MenuPrint(MENU_INVALID);
  }
}
