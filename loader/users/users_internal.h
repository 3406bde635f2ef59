// Shared inside the users subsystem: the stored entries, the one database and its operations.
#pragma once
#include <stdint.h>
#include "loader/boot/handles.h"
#include "loader/users/users.h"

#define USERS_FILE "passwd"
#define USERS_TEMP_FILE "passwd.tmp"
#define USERS_DEFAULT_USER "administrator"
// A passwd line, its line feed included, is at most this long; the reader asks for no more.
#define USERS_LINE_READ 1433u
#define USERS_LINE_MAX (USERS_LINE_READ - 1)  // without the line feed
#define USERS_FORMAT_SIZE 1434u
#define USERS_LINE_BUFFER 1440u
#define USERS_MIN_INDEXED 32u
#define USERS_WATCH_MASK 0x0Cu  // file changed, disk changed

struct UserEntry {
  UserRecord record;
  char* extra_fields;  // what follows the groups field, verbatim; null when the line had none
  uint32_t name_hash;  // UserNameHash of the name
  UserEntry* next;
  UserEntry* prev;
  UserEntry* bucket_next;
  UserEntry* bucket_prev;
};

struct UserList {
  UserEntry* head;
  UserEntry* tail;
  uint32_t count;
};

struct UserDatabase {
  UserList list;
  uint32_t generation;
  UserEntry** buckets;  // 2^bucket_bits chains, or null: lookups scan the list
  uint32_t bucket_bits;
  uint32_t threshold;
  HandleHeader* watch;
  bool changed;  // a change notice was consumed by the protection check and not yet acted on
  // The last load failed while passwd was there (a read error, no file handle, no memory): what is in
  // memory may not be what the file says, so nothing is answered from it until a load succeeds.
  bool stale;
  uint32_t salt_counter;
  char line[USERS_LINE_BUFFER];
  // Where the last enumeration step stood, so that the next one costs no walk.
  UserEntry* cursor_entry;
  uint32_t cursor_index;
  uint32_t cursor_generation;
};

UserDatabase& Users();

// Names: equal after folding 'A'-'Z' only; the bucket hash over the folded bytes.
bool UserNamesEqual(const char* a, const char* b);
uint32_t UserNameHash(const char* name);
uint32_t UserBucketOf(uint32_t hash, uint32_t bits);

// The list and the index.
void UserListAppend(UserList* list, UserEntry* entry);
void UserListFree(UserList* list);
void UserIndexInsert(UserEntry* entry);
void UserIndexRebuild();
void UserUnlink(UserEntry* entry);  // out of the index and the list; the caller frees it
void UserEntryFree(UserEntry* entry);
void UserDatabaseClear();
UserEntry* UserFindLoaded(const char* name);

// The file: refresh (load when passwd changed) and save. UserRefresh is false when the database
// cannot be trusted to be what passwd holds (no watch, or the last load failed with passwd there).
bool UserRefresh();
UserEntry* UserLookup(const char* name);  // refreshes first; null when not found or not trusted
bool UserDatabaseTrusted();
bool UserLoad();
bool UserSave();
// 1 passwd is there (a save cut between its two last steps is completed first), 0 it is not, -1 the
// disk could not tell.
int UserPasswdPresence();
// Parses one line (without its line feed and without NUL bytes) into a zero-filled entry.
#define USER_LINE_COMPLETE 1
#define USER_LINE_BROKEN 0     // a field rule is broken: the line is skipped
#define USER_LINE_NO_MEMORY -1  // its extra fields found no memory
int UserParseLine(const char* line, uint32_t length, UserEntry* entry);
// Formats the entry's line with its line feed into the line buffer; 0 when it would be longer than
// the reader takes.
uint32_t UserFormatLine(const UserEntry* entry, char* out);

// Passwords.
bool UserSetPasswordOf(UserRecord* record, const char* password);
bool UserCheckPasswordOf(const UserRecord* record, const char* password);
void UserWipe(void* p, uint32_t n);

// Records in and out of modules.
void UserCopyOut(const UserRecord* record, UserRecord* out, uint32_t size);
void UserTakeIn(const UserRecord* in, uint32_t size, UserRecord* out);
// No ':' in the name, groups or hash id, no line feed in any text, a name of at least one character.
bool UserFieldsStorable(const UserRecord* record, bool check_name);

// Console protection: recomputed at the next check after a save.
void UserSecurityRecheck();
void UserLoginReset();
