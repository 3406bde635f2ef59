// Test shell of the login run (installed as usertest.lmd): on a disk whose passwd gives the default
// user the password "Rt-9931", it checks protection, logs in with a wrong and then the right
// password, reads the current user, logs out and changes the password to "Chg-4417". Then it deletes
// itself so that the shell loop ends.
#include "haldrune.h"
#include "../common/print.h"

namespace {

void Report(const char* what, int result) {
  ConsoleTextOut("usertest: ");
  ConsoleTextOut(what);
  PrintUnsigned((uint32_t)result);
  if (!result) PrintLine(" error ", GetLastError());
  else ConsoleTextOut("\r\n");
}

}  // namespace

extern "C" uint32_t ModuleMain(ModuleArgs*) {
  const char* admin = User_GetDefaultUser();
  Report("protection ", User_SecurityEnabled());
  Report("current before login ", User_GetCurrent(0));
  Report("login with a wrong password ", User_Login(admin, "wrong", 0));
  Report("current after the wrong one ", User_GetCurrent(0));
  Report("login with the correct password ", User_Login(admin, "Rt-9931", 0));
  CurrentUserInfo info;
  info.uid = 0xFFFFFFFFu;
  info.name[0] = 0;
  if (User_GetCurrent(&info)) {
    ConsoleTextOut("usertest: current user ");
    ConsoleTextOut(info.name);
    PrintLine(" uid ", info.uid);
  } else {
    ConsoleTextOut("usertest: no current user\r\n");
  }
  Report("logout ", User_Logout());
  Report("current after logout ", User_GetCurrent(0));
  Report("change password ", User_ChangePassword(admin, "Chg-4417"));
  Report("old password ", User_VerifyPassword(0, 0, admin, "Rt-9931"));
  Report("new password ", User_VerifyPassword(0, 0, admin, "Chg-4417"));
  Report("protection after the change ", User_SecurityEnabled());
  FAT_Delete(HALDRUNE_DEFAULT_DRIVE, "usertest.lmd");
  ConsoleTextOut("usertest: done\r\n");
  return 0;
}
