// passwd on the boot drive: loading it when it changed, and writing it back through passwd.tmp so
// that a failed write or a power cut leaves the old or the new database, whole.
#include "loader/boot/errors.h"
#include "loader/lib/lib.h"
#include "loader/memory/memory.h"
#include "loader/storage/storage.h"
#include "loader/users/users_internal.h"

namespace {
constexpr uint32_t kDrive = FAT_DEFAULT_DRIVE;

bool NotThere(uint32_t code) { return code == ERR_NO_MORE_FILES || code == ERR_FILE_NOT_FOUND; }

// FAT_ReadS ends a line after its line feed, unless a NUL in front of it hides it: then what
// follows the first line feed goes back to the file. False when the file cannot seek.
bool TrimToFirstLine(HandleHeader* file, const char* line, uint32_t* n) {
  uint32_t end = 0;
  while (end < *n && line[end] != '\n') ++end;
  if (end + 1 >= *n) return true;
  uint32_t at = 0;
  if (!FAT_Tell(file, &at) || !FAT_Seek(file, at - (*n - end - 1))) return false;
  *n = end + 1;
  return true;
}

// Reads every line into list. False, with the code set, on a read error or when memory ran out; the
// list then holds what was read and the caller frees it.
bool ReadEntries(HandleHeader* file, UserList* list) {
  char* line = Users().line;
  UserEntry* entry = nullptr;
  bool skipping = false;  // inside a line longer than the reader takes
  bool ok = true;
  for (;;) {
    uint32_t n = FAT_ReadS(file, line, USERS_LINE_READ);
    if (n == 0) {
      ok = FAT_AtEOF(file) != 0;
      break;
    }
    if ((skipping || n == USERS_LINE_READ) && !TrimToFirstLine(file, line, &n)) {
      ok = false;
      break;
    }
    bool complete = line[n - 1] == '\n';
    if (!complete && n == USERS_LINE_READ) {
      skipping = true;
      continue;
    }
    // A short piece without a line feed is the last line, or the disk failed.
    if (!complete && !FAT_AtEOF(file)) {
      ok = false;
      break;
    }
    if (skipping) {
      skipping = false;
      if (complete) continue;
      break;
    }
    if (!entry) {
      entry = static_cast<UserEntry*>(PoolCalloc(KernelPool(), 1, sizeof(UserEntry)));
      if (!entry) {
        SetLastError(ERR_OUT_OF_MEMORY);
        ok = false;
        break;
      }
    }
    int parsed = UserParseLine(line, complete ? n - 1 : n, entry);
    if (parsed == USER_LINE_NO_MEMORY) {
      SetLastError(ERR_OUT_OF_MEMORY);
      ok = false;
      break;
    }
    if (parsed == USER_LINE_COMPLETE) {
      UserListAppend(list, entry);
      entry = nullptr;
    } else {
      memset(entry, 0, sizeof(*entry));  // used again for the next line
      // Only a broken line can hold the NUL that hides a line feed.
      uint32_t before = n;
      if (!TrimToFirstLine(file, line, &n)) {
        ok = false;
        break;
      }
      if (n != before) continue;
    }
    if (!complete) break;
  }
  if (entry) UserEntryFree(entry);
  UserWipe(line, USERS_LINE_BUFFER);
  return ok;
}

// Opens passwd for reading; a passwd.tmp left beside it by an interrupted save goes.
HandleHeader* OpenPasswd() {
  HandleHeader* file = FAT_Open(kDrive, USERS_FILE, FAT_OPEN_READ);
  if (!file) {
    if (!NotThere(GetLastError()) || UserPasswdPresence() != 1) return nullptr;
    file = FAT_Open(kDrive, USERS_FILE, FAT_OPEN_READ);
    if (!file) return nullptr;
  }
  uint32_t code = GetLastError();
  if (FAT_FileExists(kDrive, USERS_TEMP_FILE, nullptr)) FAT_Delete(kDrive, USERS_TEMP_FILE);
  SetLastError(code);
  return file;
}

void Reload() {
  UserLoad();
  UserIndexRebuild();
  Users().changed = false;
  // A lookup may take the change notice before the protection check sees it.
  UserSecurityRecheck();
}

// Gives up a file that cannot be closed cleanly, then removes it.
void Discard(HandleHeader* file) {
  if (!FAT_Close(file)) FatAbandon(file);
  FAT_Delete(kDrive, USERS_TEMP_FILE);
}

bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}
}  // namespace

int UserPasswdPresence() {
  if (FAT_FileExists(kDrive, USERS_FILE, nullptr)) return 1;
  if (!NotThere(GetLastError())) return -1;
  // A save deletes passwd before it renames the complete passwd.tmp: finish that rename.
  if (FAT_FileExists(kDrive, USERS_TEMP_FILE, nullptr)) {
    return FAT_Rename(kDrive, USERS_TEMP_FILE, USERS_FILE) ? 1 : -1;
  }
  return NotThere(GetLastError()) ? 0 : -1;
}

bool UserLoad() {
  UserDatabase& db = Users();
  ++db.generation;
  HandleHeader* file = OpenPasswd();
  if (!file) {
    // A missing file keeps the users in memory; one that is there but cannot be read makes them
    // untrustworthy.
    db.stale = !NotThere(GetLastError());
    return Fail(ERR_CANT_OPEN_PASSWD);
  }
  UserList fresh = {nullptr, nullptr, 0};
  bool ok = ReadEntries(file, &fresh);
  FAT_Close(file);
  if (!ok) {
    // All or nothing: a part of passwd may lack the default user.
    UserListFree(&fresh);
    db.stale = true;
    return false;
  }
  UserDatabaseClear();
  db.list = fresh;
  db.stale = false;
  return true;
}

bool UserRefresh() {
  UserDatabase& db = Users();
  if (!db.watch) {
    db.watch = FatRegisterEventInternal(kDrive, USERS_FILE, USERS_WATCH_MASK);
    if (!db.watch) return false;
    Reload();
  } else {
    uint16_t fired = 0;
    // A load that failed on a file that is there is tried again, not left to the next change.
    if (db.changed || FAT_CheckEvent(db.watch, &fired) || db.stale) Reload();
  }
  return !db.stale;
}

bool UserDatabaseTrusted() { return Users().watch && !Users().stale; }

UserEntry* UserLookup(const char* name) {
  if (!UserRefresh()) return nullptr;
  return UserFindLoaded(name);
}

bool UserSave() {
  UserDatabase& db = Users();
  // Writing what memory holds over a passwd that could not be read would lose that file.
  if (!UserDatabaseTrusted()) return Fail(ERR_CANT_OPEN_PASSWD);
  HandleHeader* out = FAT_Open(kDrive, USERS_TEMP_FILE, FAT_OPEN_WRITE | FAT_OPEN_REPLACE | FAT_OPEN_ALWAYS);
  if (!out) return Fail(ERR_CANT_OPEN_PASSWD);
  bool ok = true;
  for (UserEntry* e = db.list.head; e && ok; e = e->next) {
    uint32_t n = UserFormatLine(e, db.line);
    ok = n != 0 && FAT_Write(out, db.line, n) == n;
  }
  UserWipe(db.line, USERS_LINE_BUFFER);
  if (!ok) {
    Discard(out);
    return Fail(ERR_WRITING_PASSWD);
  }
  // Only a completed close has put the data and the size on the disk.
  if (!FAT_Close(out)) {
    FatAbandon(out);
    FAT_Delete(kDrive, USERS_TEMP_FILE);
    return Fail(ERR_WRITING_PASSWD);
  }
  FAT_Delete(kDrive, USERS_FILE);
  if (!FAT_Rename(kDrive, USERS_TEMP_FILE, USERS_FILE)) {
    // With passwd still there the new content goes; without it passwd.tmp takes its place later.
    if (FAT_FileExists(kDrive, USERS_FILE, nullptr)) FAT_Delete(kDrive, USERS_TEMP_FILE);
    return Fail(ERR_WRITING_PASSWD);
  }
  // Our own write is no change to act on.
  uint16_t fired = 0;
  FAT_CheckEvent(db.watch, &fired);
  UserSecurityRecheck();
  return true;
}
