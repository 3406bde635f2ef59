// One passwd line to an entry and back: name:uid:hash id:password hash[:groups[:extra fields]].
#include "loader/console/console.h"
#include "loader/lib/lib.h"
#include "loader/memory/memory.h"
#include "loader/users/users_internal.h"

namespace {

constexpr uint32_t kBroken = 0xFFFFFFFFu;

// Copies the field at *at into out (room for max characters and a terminator) up to the next ':'
// or the end of the line, and moves *at past the ':'. Its length, or kBroken when it is longer
// than max or holds a NUL (which could not be written back). *last: the line ends with it.
uint32_t TakeField(const char* line, uint32_t length, uint32_t* at, char* out, uint32_t max, bool* last) {
  uint32_t i = *at;
  uint32_t n = 0;
  for (; i < length; ++i, ++n) {
    char c = line[i];
    if (c == ':') break;
    if (!c || n == max) return kBroken;
    out[n] = c;
  }
  out[n] = 0;
  *last = i == length;
  *at = i + 1;
  return n;
}

// An unsigned number with automatic base: a leading 0 makes it octal, and reading stops at the
// first digit that the base lacks. Values beyond 32 bits give the largest one.
uint32_t ParseUid(const char* p, uint32_t n) {
  uint32_t base = n > 1 && p[0] == '0' ? 8 : 10;
  uint64_t value = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t d = static_cast<uint32_t>(p[i] - '0');
    if (d >= base) break;
    value = value * base + d;
    if (value > 0xFFFFFFFFu) return 0xFFFFFFFFu;
  }
  return static_cast<uint32_t>(value);
}

bool AllDigits(const char* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
  }
  return true;
}

}  // namespace

int UserParseLine(const char* line, uint32_t length, UserEntry* entry) {
  UserRecord& r = entry->record;
  bool last = false;
  uint32_t at = 0;
  uint32_t n = TakeField(line, length, &at, r.name, USER_NAME_MAX, &last);
  if (n < 1 || n == kBroken || last) return USER_LINE_BROKEN;
  entry->name_hash = UserNameHash(r.name);
  char uid[11];
  n = TakeField(line, length, &at, uid, 10, &last);
  if (n < 1 || n == kBroken || last || !AllDigits(uid, n)) return USER_LINE_BROKEN;
  r.uid = ParseUid(uid, n);
  n = TakeField(line, length, &at, r.hash_id, USER_HASH_ID_MAX, &last);
  if (n < 1 || n == kBroken || last) return USER_LINE_BROKEN;
  if (TakeField(line, length, &at, r.password_hash, USER_PASSWORD_HASH_MAX, &last) == kBroken) return USER_LINE_BROKEN;
  if (!last && TakeField(line, length, &at, r.groups, USER_GROUPS_MAX, &last) == kBroken) return USER_LINE_BROKEN;
  r.size = USER_RECORD_SIZE;
  if (!last) {
    uint32_t rest = length - at;
    for (uint32_t i = at; i < length; ++i) {
      if (!line[i]) return USER_LINE_BROKEN;
    }
    entry->extra_fields = static_cast<char*>(PoolAlloc(KernelPool(), rest + 1));
    // Keeping the user without them would drop them from passwd at the next save.
    if (!entry->extra_fields) return USER_LINE_NO_MEMORY;
    memcpy(entry->extra_fields, line + at, rest);
    entry->extra_fields[rest] = 0;
  }
  return USER_LINE_COMPLETE;
}

uint32_t UserFormatLine(const UserEntry* entry, char* out) {
  const UserRecord& r = entry->record;
  const char* extra = entry->extra_fields ? entry->extra_fields : "";
  int n = FormatBuffer(out, USERS_FORMAT_SIZE, "%s:%u:%s:%s:%s:%s", r.name, r.uid, r.hash_id, r.password_hash,
                       r.groups, extra);
  if (n < 0 || static_cast<uint32_t>(n) > (entry->extra_fields ? USERS_LINE_MAX : USERS_LINE_MAX + 1)) return 0;
  if (entry->extra_fields) {
    out[n++] = '\n';
    out[n] = 0;
  } else {
    out[n - 1] = '\n';
  }
  return static_cast<uint32_t>(n);
}
