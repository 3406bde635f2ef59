// The database functions of modules: lookups, enumeration, adding, removing, changing, passwords
// and the save.
#include "loader/boot/errors.h"
#include "loader/lib/lib.h"
#include "loader/memory/memory.h"
#include "loader/users/users_internal.h"

namespace {
// Cursors are positions in the list, offset so that none is null or a small number; a forged one
// names no entry instead of some memory.
constexpr uint32_t kCursorBase = 0x10000u;
constexpr uint32_t kCursorLast = 0xFFFF0000u;

// Looks at the text only up to its terminator, or to the end of the field if it has none.
bool HasChar(const char* text, uint32_t size, char c) {
  for (uint32_t i = 0; i < size && text[i]; ++i) {
    if (text[i] == c) return true;
  }
  return false;
}

// Each text field has room for its maximum length plus a terminator, so the index equal to the
// maximum is the last byte. The reserved words are cleared so that a caller's values there are not
// stored.
void Terminate(UserRecord* r) {
  r->name[USER_NAME_MAX] = 0;
  r->hash_id[USER_HASH_ID_MAX] = 0;
  r->password_hash[USER_PASSWORD_HASH_MAX] = 0;
  r->groups[USER_GROUPS_MAX] = 0;
  r->reserved[0] = r->reserved[1] = 0;
}

// Sets the error code and returns false, which the exported functions pass on as 0.
bool Fail(uint32_t code) {
  SetLastError(code);
  return false;
}

// Finds an entry by position. The remembered entry saves walking from the head on each step of an
// enumeration. Its pointer may be used only while the generation is unchanged, because a removal
// or reload can have freed it. Null when the list is shorter than index.
UserEntry* EntryAt(uint32_t index) {
  UserDatabase& db = Users();
  if (db.cursor_entry && db.cursor_generation == db.generation && db.cursor_index == index) return db.cursor_entry;
  UserEntry* e = db.list.head;
  for (uint32_t i = 0; e && i < index; ++i) e = e->next;
  return e;
}

void Remember(UserEntry* e, uint32_t index) {
  UserDatabase& db = Users();
  db.cursor_entry = e;
  db.cursor_index = index;
  db.cursor_generation = db.generation;
}
}  // namespace

// Fits the record to the caller's size: a smaller buffer gets only the leading bytes, a larger one
// has the part beyond the record zeroed. A null out is allowed and copies nothing, so callers can
// act on a user without asking for its record.
void UserCopyOut(const UserRecord* record, UserRecord* out, uint32_t size) {
  if (!out) return;
  if (size >= USER_RECORD_SIZE) {
    memset(out, 0, size);
    memcpy(out, record, USER_RECORD_SIZE);
  } else {
    memcpy(out, record, size);
  }
}

// Works on a private copy of the caller's record. Fields beyond a short size read as zero, and
// bytes beyond USER_RECORD_SIZE are ignored.
void UserTakeIn(const UserRecord* in, uint32_t size, UserRecord* out) {
  memset(out, 0, sizeof(*out));
  memcpy(out, in, size < USER_RECORD_SIZE ? size : USER_RECORD_SIZE);
  // Every text ends inside its field, whatever the caller left there.
  Terminate(out);
}

bool UserFieldsStorable(const UserRecord* r, bool check_name) {
  // A ':' separates fields in passwd: groups "a:b" would come back from the next load as groups
  // "a" with the extra field "b".
  if (HasChar(r->groups, sizeof(r->groups), ':') || HasChar(r->hash_id, sizeof(r->hash_id), ':')) return false;
  // User_Modify skips this check, since its name has already matched a loaded user.
  if (check_name && (HasChar(r->name, sizeof(r->name), ':') || !r->name[0])) return false;
  // A line feed would start a line of its own in passwd.
  return !HasChar(r->name, sizeof(r->name), '\n') && !HasChar(r->hash_id, sizeof(r->hash_id), '\n') &&
         !HasChar(r->password_hash, sizeof(r->password_hash), '\n') && !HasChar(r->groups, sizeof(r->groups), '\n');
}

int User_Find(UserRecord* record, uint32_t size, const char* name) {
  if (!name) return Fail(ERR_INVALID_PARAMS);
  UserEntry* e = UserLookup(name);
  if (!e) return Fail(ERR_USER_NOT_FOUND);
  UserCopyOut(&e->record, record, size);
  return 1;
}

// Starts an enumeration. The generation is read after UserRefresh, because a reload raises it. The
// caller hands both cursor and generation to User_FindNextUser.
int User_FindFirstUser(UserRecord* record, uint32_t size, uint32_t* cursor, uint32_t* generation) {
  UserDatabase& db = Users();
  if (!UserRefresh() || !db.list.head) return 0;
  if (cursor) *cursor = kCursorBase;
  if (generation) *generation = db.generation;
  Remember(db.list.head, 0);
  UserCopyOut(&db.list.head->record, record, size);
  return 1;
}

int User_FindNextUser(UserRecord* record, uint32_t size, uint32_t* cursor, uint32_t generation) {
  UserDatabase& db = Users();
  // The upper limit keeps the additions below from wrapping. A different generation means that
  // users were added, removed or reloaded since the start, so positions no longer hold and the
  // enumeration ends. No refresh is done here, so the step itself cannot cause that.
  if (!cursor || *cursor < kCursorBase || *cursor > kCursorLast || generation != db.generation) return 0;
  uint32_t index = *cursor - kCursorBase;
  if (index >= db.list.count) return 0;
  UserEntry* e = EntryAt(index);
  // The cursor names the entry returned last, so the one after it is wanted. At the end the cursor
  // becomes 0, which is below kCursorBase and makes further calls return 0.
  if (!e || !e->next) {
    *cursor = 0;
    return 0;
  }
  Remember(e->next, index + 1);
  *cursor = kCursorBase + index + 1;
  UserCopyOut(&e->next->record, record, size);
  return 1;
}

int User_Add(UserRecord* record, uint32_t size, const char* password) {
  if (!record) return Fail(ERR_INVALID_PARAMS);
  UserRecord in;
  UserTakeIn(record, size, &in);
  // Adding to a database that could not be read would drop passwd's users at the next save.
  if (!UserRefresh()) return Fail(ERR_CANT_OPEN_PASSWD);
  // The refresh above comes first, so the name is compared with the current passwd and no reload
  // can replace the list before the append.
  if (UserFindLoaded(in.name)) return Fail(ERR_USER_EXISTS);
  if (!UserFieldsStorable(&in, true)) return Fail(ERR_INVALID_PARAMS);
  UserEntry* e = static_cast<UserEntry*>(PoolCalloc(KernelPool(), 1, sizeof(UserEntry)));
  if (!e) return Fail(ERR_OUT_OF_MEMORY);
  e->record = in;
  UserWipe(&in, sizeof(in));
  e->record.size = USER_RECORD_SIZE;
  e->name_hash = UserNameHash(e->record.name);
  if (!e->record.hash_id[0]) StrCopyBounded(e->record.hash_id, "MD5", sizeof(e->record.hash_id));
  UserDatabase& db = Users();
  UserListAppend(&db.list, e);
  // Ends enumerations that are under way, as the list has changed.
  ++db.generation;
  // Below the threshold the new entry is put into the existing index. Otherwise the index is built
  // again from the list, which already holds the entry.
  if (db.buckets && db.list.count < db.threshold) UserIndexInsert(e);
  else UserIndexRebuild();
  // A null password keeps the hash that came in the record; an empty one clears it. If hashing
  // fails, the entry is taken out again and the error code from UserSetPasswordOf stands.
  if (password && !UserSetPasswordOf(&e->record, password)) {
    UserUnlink(e);
    ++db.generation;
    UserEntryFree(e);
    return 0;
  }
  UserCopyOut(&e->record, record, size);
  return 1;
}

int User_Remove(const char* name) {
  if (!name) return Fail(ERR_INVALID_PARAMS);
  UserEntry* e = UserLookup(name);
  if (!e) return Fail(ERR_USER_NOT_FOUND);
  UserUnlink(e);
  // Must change before anyone uses the remembered cursor entry again, as that may be the entry
  // freed here.
  ++Users().generation;
  UserEntryFree(e);
  return 1;
}

// Replaces the whole record, password hash included, but keeps the entry's extra fields and its
// place in the list. The generation therefore stays and enumerations can go on. The change is in
// memory until User_SaveDB.
int User_Modify(const UserRecord* record, uint32_t size) {
  if (!record) return Fail(ERR_INVALID_PARAMS);
  UserRecord in;
  UserTakeIn(record, size, &in);
  UserEntry* e = UserLookup(in.name);
  if (!e) return Fail(ERR_USER_NOT_FOUND);
  if (!UserFieldsStorable(&in, false)) return Fail(ERR_INVALID_PARAMS);
  in.size = USER_RECORD_SIZE;
  // passwd has no line for a user without a hash id: the record keeps the one method there is.
  if (!in.hash_id[0]) StrCopyBounded(in.hash_id, "MD5", sizeof(in.hash_id));
  e->record = in;
  UserWipe(&in, sizeof(in));
  return 1;
}

// Changes the password in memory only; User_ChangePassword follows it with User_SaveDB. A null or
// empty password removes the hash.
int User_SetPassword(UserRecord* record, uint32_t size, const char* name, const char* password) {
  if (!name) return Fail(ERR_INVALID_PARAMS);
  UserEntry* e = UserLookup(name);
  if (!e) return Fail(ERR_USER_NOT_FOUND);
  if (!UserSetPasswordOf(&e->record, password)) return 0;
  UserCopyOut(&e->record, record, size);
  return 1;
}

// Only checks the password and leaves the login state alone. On a mismatch the error code is the
// one UserCheckPasswordOf set, and the record is not copied out.
int User_VerifyPassword(UserRecord* record, uint32_t size, const char* name, const char* password) {
  if (!name || !password) return Fail(ERR_INVALID_PARAMS);
  UserEntry* e = UserLookup(name);
  if (!e) return Fail(ERR_USER_NOT_FOUND);
  if (!UserCheckPasswordOf(&e->record, password)) return 0;
  UserCopyOut(&e->record, record, size);
  return 1;
}

int User_SaveDB() { return UserSave() ? 1 : 0; }
