// Password digests: two salt bytes and the MD5 digest of the salt followed by the password, stored
// as 36 lower-case hexadecimal characters.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include "loader/boot/errors.h"
#include "loader/console/console.h"
#include "loader/lib/lib.h"
#include "loader/platform/platform.h"
#include "loader/users/users_internal.h"

namespace {
constexpr uint32_t kSalt = 2;
constexpr uint32_t kDigest = MD5_DIGEST_LENGTH;

void Digest(const uint8_t* salt, const char* password, uint8_t* digest) {
  MD5_CTX context;
  MD5_Init(&context);
  MD5_Update(&context, salt, kSalt);
  MD5_Update(&context, password, strlen(password));
  MD5_Final(digest, &context);  // clears the context
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One byte from a group of two characters: blanks and a sign in front are skipped, reading stops at
// the first character that is no hexadecimal digit. False when the group holds no digit.
bool ReadByte(const char* group, uint8_t* out) {
  uint32_t i = 0;
  while (i < 2 && (group[i] == ' ' || group[i] == '\t')) ++i;
  bool negative = false;
  if (i < 2 && (group[i] == '+' || group[i] == '-')) negative = group[i++] == '-';
  uint32_t value = 0;
  bool any = false;
  for (; i < 2 && HexValue(group[i]) >= 0; ++i) {
    value = value * 16 + static_cast<uint32_t>(HexValue(group[i]));
    any = true;
  }
  if (negative) value = 0u - value;
  *out = static_cast<uint8_t>(value);
  return any;
}

// Reads count bytes from text, stopping at its end: a group is never taken from beyond it.
bool ReadBytes(const char* text, uint32_t count, uint8_t* out) {
  for (uint32_t k = 0; k < count; ++k) {
    char group[2] = {text[0], text[0] ? text[1] : '\0'};
    if (!ReadByte(group, &out[k])) return false;
    text += text[0] && text[1] ? 2 : (text[0] ? 1 : 0);
  }
  return true;
}

bool IsMd5(const UserRecord* r) { return UserNamesEqual(r->hash_id, "MD5"); }
}  // namespace

void UserWipe(void* p, uint32_t n) {
  memset(p, 0, n);
  // The compiler may not drop the clearing of memory that is about to be freed or left.
  asm volatile("" : : "r"(p) : "memory");
}

bool UserSetPasswordOf(UserRecord* r, const char* password) {
  if (!password || !*password) {
    UserWipe(r->password_hash, sizeof(r->password_hash));
    return true;
  }
  if (!IsMd5(r)) {
    SetLastError(ERR_UNKNOWN_HASH_ID);
    return false;
  }
  UserDatabase& db = Users();
  ++db.salt_counter;
  RandomSeed(TickCount() + db.salt_counter);
  uint8_t bytes[kSalt + kDigest];
  for (uint32_t i = 0; i < kSalt; ++i) bytes[i] = static_cast<uint8_t>(RandomNext() & 0xFF);
  Digest(bytes, password, bytes + kSalt);
  int at = 0;
  for (uint8_t b : bytes) AppendBuffer(r->password_hash, sizeof(r->password_hash), &at, "%02x", b);
  UserWipe(bytes, sizeof(bytes));
  return true;
}

bool UserCheckPasswordOf(const UserRecord* r, const char* password) {
  if (!r->password_hash[0]) {
    if (*password) SetLastError(ERR_INCORRECT_PASSWORD);
    return !*password;
  }
  if (!IsMd5(r)) {
    SetLastError(ERR_UNKNOWN_HASH_ID);
    return false;
  }
  uint8_t salt[kSalt], stored[kDigest], computed[kDigest];
  bool ok = ReadBytes(r->password_hash, kSalt, salt);
  const char* rest = r->password_hash;
  for (uint32_t i = 0; i < 2 * kSalt && *rest; ++i) ++rest;
  if (ok) {
    Digest(salt, password, computed);
    ok = ReadBytes(rest, kDigest, stored);
    if (ok) {
      uint8_t difference = 0;
      for (uint32_t i = 0; i < kDigest; ++i) difference |= static_cast<uint8_t>(stored[i] ^ computed[i]);
      if (difference) {
        SetLastError(ERR_INCORRECT_PASSWORD);
        ok = false;
      }
    }
  }
  UserWipe(salt, sizeof(salt));
  UserWipe(stored, sizeof(stored));
  UserWipe(computed, sizeof(computed));
  return ok;
}
