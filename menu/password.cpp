// Main menu item 4: the console password, which is the default user's.
#include "menu.h"

void SetConsolePassword(void) {
  char password[MENU_PASSWORD_SIZE], again[MENU_PASSWORD_SIZE];
  MenuPrint("4\r\n\nEnter new Password: ");
  ReadPassword(password, sizeof(password));
  MenuPrint("Verify Password: ");
  ReadPassword(again, sizeof(again));
  // Exactly the same text: an entry that differs, if only in letter case, is a typing error.
  if (!TextEqual(password, again)) {
    MenuPrint("Passwords do not match\r\n");
  } else {
    const char* admin = User_GetDefaultUser();
    UserRecord record;
    if (g_loader.find(&record, MENU_RECORD_SIZE, admin)) {
      if (User_ChangePassword(admin, password)) {
        MenuPrint("Password successfully changed!\r\n");
      } else {
        MenuPrint("Error: Failed to access user/password database, Password NOT changed!\r\n");
        g_loader.save_db();
      }
    } else {
      ZeroBytes(&record, sizeof(record));
      record.size = MENU_RECORD_SIZE;
      record.uid = 0;
      TextCopy(record.name, admin, sizeof(record.name));
      if (g_loader.add(&record, MENU_RECORD_SIZE, password)) g_loader.save_db();
      else MenuPrint("Error: Failed to add admin user!");
    }
  }
  ZeroBytes(password, sizeof(password));
  ZeroBytes(again, sizeof(again));
}
