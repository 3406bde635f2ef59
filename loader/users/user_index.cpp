// The database in memory: the ordered list of entries and the bucket index on their names.
#include "loader/boot/errors.h"
#include "loader/lib/lib.h"
#include "loader/memory/memory.h"
#include "loader/storage/storage.h"
#include "loader/users/users_internal.h"

namespace {
UserDatabase g_users;

// The chain is picked from the stored name_hash, so that field must be set and the bucket table
// allocated before this is called.
UserEntry** BucketHead(const UserEntry* entry) {
  UserDatabase& db = g_users;
  return &db.buckets[UserBucketOf(entry->name_hash, db.bucket_bits)];
}
}  // namespace

UserDatabase& Users() { return g_users; }

bool UserNamesEqual(const char* a, const char* b) { return StrCaseCompare(a, b) == 0; }

uint32_t UserNameHash(const char* name) {
  uint32_t h = 0;
  uint32_t n = 0;
  for (; name[n]; ++n) {
    // The cast keeps bytes above 0x7F from being sign-extended.
    uint32_t c = static_cast<uint8_t>(name[n]);
    // The subtraction is unsigned, so one comparison tests both ends: 'B' gives 1 and is folded,
    // while '0' wraps to a huge value and stays.
    if (c - 'A' < 26) c += 'a' - 'A';
    h += c * 0x20001u;
    h ^= h >> 2;
  }
  h += n * 0x20001u;
  h ^= h >> 2;
  return h;
}

// The top bits of the product choose the bucket: 6 bits give 0 to 63. bits must be 1 to 31, as a
// shift by 32 is undefined.
uint32_t UserBucketOf(uint32_t hash, uint32_t bits) { return (hash * 0x9E3779B9u) >> (32 - bits); }

// Sets the list links only; the buckets learn of the entry through UserIndexInsert or a rebuild.
void UserListAppend(UserList* list, UserEntry* entry) {
  entry->next = nullptr;
  entry->prev = list->tail;
  if (list->tail) list->tail->next = entry;
  else list->head = entry;
  list->tail = entry;
  ++list->count;
}

void UserEntryFree(UserEntry* entry) {
  PoolFree(KernelPool(), entry->extra_fields);
  // The wipe comes after extra_fields is freed, because it covers that pointer too.
  UserWipe(entry, sizeof(*entry));
  PoolFree(KernelPool(), entry);
}

void UserListFree(UserList* list) {
  for (UserEntry* e = list->head; e;) {
    UserEntry* next = e->next;
    UserEntryFree(e);
    e = next;
  }
  list->head = list->tail = nullptr;
  list->count = 0;
}

// A null bucket_prev marks the head of a chain, which UserUnlink relies on.
void UserIndexInsert(UserEntry* entry) {
  UserEntry** head = BucketHead(entry);
  entry->bucket_prev = nullptr;
  entry->bucket_next = *head;
  if (*head) (*head)->bucket_prev = entry;
  *head = entry;
}

void UserIndexRebuild() {
  UserDatabase& db = g_users;
  PoolFree(KernelPool(), db.buckets);
  db.buckets = nullptr;
  ++db.generation;
  uint32_t n = db.list.count < USERS_MIN_INDEXED ? USERS_MIN_INDEXED : db.list.count;
  // Sizes the table to at least twice the entries: 40 entries need 80, so k becomes 7 and there
  // are 128 buckets.
  uint32_t k = 1;
  while (k < 31 && (1u << k) < 2 * n) ++k;
  db.buckets = static_cast<UserEntry**>(PoolCalloc(KernelPool(), 1u << k, sizeof(UserEntry*)));
  if (!db.buckets) {
    SetLastError(ERR_OUT_OF_MEMORY);  // lookups scan the list meanwhile
    return;
  }
  // Must be set before the inserts below, which read it through BucketHead.
  db.bucket_bits = k;
  // One more than half the buckets: 64 buckets give 33, the first count for which the loop above
  // would pick a larger table.
  db.threshold = (1u << (k - 1)) + 1;
  for (UserEntry* e = db.list.head; e; e = e->next) UserIndexInsert(e);
}

void UserUnlink(UserEntry* entry) {
  UserDatabase& db = g_users;
  // Without a table the bucket links may be left over from an earlier one, so they are not
  // followed.
  if (db.buckets) {
    if (entry->bucket_prev) entry->bucket_prev->bucket_next = entry->bucket_next;
    else *BucketHead(entry) = entry->bucket_next;
    if (entry->bucket_next) entry->bucket_next->bucket_prev = entry->bucket_prev;
  }
  if (entry->prev) entry->prev->next = entry->next;
  else db.list.head = entry->next;
  if (entry->next) entry->next->prev = entry->prev;
  else db.list.tail = entry->prev;
  --db.list.count;
  // The caller frees the entry next, so the enumeration cursor must not keep pointing at it.
  if (db.cursor_entry == entry) db.cursor_entry = nullptr;
}

void UserDatabaseClear() {
  UserDatabase& db = g_users;
  UserListFree(&db.list);
  PoolFree(KernelPool(), db.buckets);
  db.buckets = nullptr;
  db.cursor_entry = nullptr;
  ++db.generation;
}

UserEntry* UserFindLoaded(const char* name) {
  UserDatabase& db = g_users;
  if (db.buckets) {
    // Names that compare equal fold to the same bytes and so share a bucket; a miss in this chain
    // is therefore final.
    UserEntry* e = db.buckets[UserBucketOf(UserNameHash(name), db.bucket_bits)];
    for (; e; e = e->bucket_next) {
      if (UserNamesEqual(e->record.name, name)) return e;
    }
    return nullptr;
  }
  for (UserEntry* e = db.list.head; e; e = e->next) {
    if (UserNamesEqual(e->record.name, name)) return e;
  }
  return nullptr;
}

void UsersReset() {
  UserDatabase& db = g_users;
  // Clearing and unregistering come before the wipe, which would lose the pointers they need.
  UserDatabaseClear();
  if (db.watch) FAT_UnRegisterEvent(db.watch);
  UserWipe(&db, sizeof(db));
  UserLoginReset();
}
