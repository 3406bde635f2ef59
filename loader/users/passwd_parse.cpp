// One passwd line to an entry and back: name:uid:hash id:password hash[:groups[:extra fields]].
#include "loader/console/console.h"
#include "loader/lib/lib.h"
#include "loader/memory/memory.h"
#include "loader/users/users_internal.h"

namespace {

// The next field from *at: its length up to the next ':' or the end; *last tells which.
uint32_t NextField(const char* line, uint32_t length, uint32_t at, bool* last) {
  uint32_t end = at;
  while (end < length && line[end] != ':') ++end;
  *last = end == length;
  return end - at;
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

void TakeText(char* out, const char* p, uint32_t n) {
  memcpy(out, p, n);
  out[n] = 0;
}

}  // namespace

int UserParseLine(const char* line, uint32_t length, UserEntry* entry) {
  UserRecord& r = entry->record;
  memset(&r, 0, sizeof(r));
  // A NUL could not be written back: such a line is as broken as one with a field too long.
  for (uint32_t i = 0; i < length; ++i) {
    if (line[i] == 0) return USER_LINE_BROKEN;
  }
  bool last;
  uint32_t at = 0;
  uint32_t n = NextField(line, length, at, &last);
  if (n < 1 || n > USER_NAME_MAX || last) return USER_LINE_BROKEN;
  TakeText(r.name, line + at, n);
  at += n + 1;
  n = NextField(line, length, at, &last);
  if (n < 1 || n > 10 || last || !AllDigits(line + at, n)) return USER_LINE_BROKEN;
  r.uid = ParseUid(line + at, n);
  at += n + 1;
  n = NextField(line, length, at, &last);
  if (n < 1 || n > USER_HASH_ID_MAX || last) return USER_LINE_BROKEN;
  TakeText(r.hash_id, line + at, n);
  at += n + 1;
  n = NextField(line, length, at, &last);
  if (n > USER_PASSWORD_HASH_MAX) return USER_LINE_BROKEN;
  TakeText(r.password_hash, line + at, n);
  at += n + 1;
  if (!last) {
    n = NextField(line, length, at, &last);
    if (n > USER_GROUPS_MAX) return USER_LINE_BROKEN;
    TakeText(r.groups, line + at, n);
    at += n + 1;
  }
  r.size = USER_RECORD_SIZE;
  PoolFree(KernelPool(), entry->extra_fields);
  entry->extra_fields = nullptr;
  if (!last) {
    uint32_t rest = length - at;
    entry->extra_fields = static_cast<char*>(PoolAlloc(KernelPool(), rest + 1));
    // Keeping the user without them would drop them from passwd at the next save.
    if (!entry->extra_fields) return USER_LINE_NO_MEMORY;
    TakeText(entry->extra_fields, line + at, rest);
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
