// The login state, the default user and console protection, with the cached answer that costs one
// poll of the passwd watch while nothing changes.
#include "loader/boot/errors.h"
#include "loader/lib/lib.h"
#include "loader/storage/storage.h"
#include "loader/users/users_internal.h"

namespace {
struct LoginState {
  bool logged_in;
  UserRecord current_user;
  bool protection_enabled;
  bool recheck;
  bool first_call;
};
LoginState g_login = {false, {}, false, true, true};

void LogOut() {
  g_login.logged_in = false;
  UserWipe(&g_login.current_user, sizeof(g_login.current_user));
}

// The full computation. Whatever keeps it from knowing (a directory that cannot be read, a passwd
// that cannot be loaded, no watch) answers "protected" and leaves the recheck for the next call.
int Compute() {
  int presence = UserPasswdPresence();
  if (presence < 0) return 1;
  int answer = 0;
  if (presence == 1) {
    UserEntry* admin = UserLookup(USERS_DEFAULT_USER);
    if (!UserDatabaseTrusted()) return 1;
    answer = admin && !User_Login(USERS_DEFAULT_USER, "", 1) ? 1 : 0;
  }
  g_login.protection_enabled = answer != 0;
  g_login.recheck = false;
  return answer;
}
}  // namespace

void UserSecurityRecheck() { g_login.recheck = true; }

void UserLoginReset() {
  LogOut();
  g_login.protection_enabled = false;
  g_login.recheck = true;
  g_login.first_call = true;
}

const char* User_GetDefaultUser() { return USERS_DEFAULT_USER; }

int User_Login(const char* name, const char* password, int check_only) {
  if (!name || !password) {
    SetLastError(ERR_INVALID_PARAMS);
    return 0;
  }
  UserEntry* e = UserLookup(name);
  if (!e) return 0;
  if (!UserCheckPasswordOf(&e->record, password)) return 0;
  if (!check_only) {
    g_login.current_user = e->record;
    g_login.logged_in = true;
  }
  return 1;
}

int User_Logout() {
  if (!g_login.logged_in) return 0;
  LogOut();
  return 1;
}

int User_GetCurrent(CurrentUserInfo* info) {
  if (!g_login.logged_in) return 0;
  if (info) {
    info->uid = g_login.current_user.uid;
    StrCopyBounded(info->name, g_login.current_user.name, sizeof(info->name));
  }
  return 1;
}

int User_SecurityEnabled() {
  UserDatabase& db = Users();
  if (g_login.first_call) {
    UserLookup(USERS_DEFAULT_USER);
    g_login.first_call = false;
  }
  bool compute = g_login.recheck || !db.watch || db.changed || db.stale;
  if (!compute) {
    uint16_t fired = 0;
    if (FAT_CheckEvent(db.watch, &fired)) {
      db.changed = true;  // the next lookup reloads passwd
      compute = true;
    }
  }
  int answer = compute ? Compute() : (g_login.protection_enabled ? 1 : 0);
  if (!answer) LogOut();
  return answer;
}

int User_ChangePassword(const char* name, const char* password) {
  if (!name || !password) {
    SetLastError(ERR_INVALID_PARAMS);
    return 0;
  }
  if (UserNamesEqual(name, USERS_DEFAULT_USER) && !UserLookup(name)) {
    if (!UserDatabaseTrusted()) {
      SetLastError(ERR_CANT_OPEN_PASSWD);
      return 0;
    }
    UserRecord r;
    memset(&r, 0, sizeof(r));
    r.size = USER_RECORD_SIZE;
    StrCopyBounded(r.name, name, sizeof(r.name));
    StrCopyBounded(r.hash_id, "MD5", sizeof(r.hash_id));
    int added = User_Add(&r, USER_RECORD_SIZE, password);
    UserWipe(&r, sizeof(r));
    if (!added) return 0;
  } else if (!User_SetPassword(nullptr, 0, name, password)) {
    return 0;
  }
  return User_SaveDB();
}
