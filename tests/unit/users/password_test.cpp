// Password digests against md5sum, the checks of stored digests, and the hash id rules.
#include <stdlib.h>

#include <string>

#include "tests/unit/users/users_fixture.h"

namespace users_test {
namespace {

// Reads the two characters from `at` as one hex number. strtoul gives 0 when they hold no hex
// digit, and substr throws when `at` lies past the end, so check the text's length first.
uint8_t HexByte(const std::string& text, size_t at) { return static_cast<uint8_t>(strtoul(text.substr(at, 2).c_str(), nullptr, 16)); }

// A stored digest is 36 hex digits: two salt bytes in the first four, then the 32 digits of the
// MD5. The salt differs from call to call, so the test reads it back out of the result and hands
// it to OutsideDigest to get the expected text.
TEST_F(UsersTest, DigestsAgreeWithMd5sum) {
  DiskWithPasswd("alice:1:MD5::\n");
  // The 100 and 1000 byte passwords run over MD5's 64-byte block, so more than one block is
  // hashed. A colon is fine here because only the hex digest goes into the record.
  const std::string passwords[] = {"a", "secret", std::string(100, 'p'), "with spaces and : colons",
                                   "\xe4\xf6\xfc high bytes", std::string(1000, 'q')};
  std::string previous;
  for (const std::string& pw : passwords) {
    SCOPED_TRACE(pw.substr(0, 20));
    UserRecord r;
    ASSERT_EQ(User_SetPassword(&r, sizeof(r), "alice", pw.c_str()), 1);
    std::string hash = r.password_hash;
    ASSERT_EQ(hash.size(), 36u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(hash, OutsideDigest(Dir(), HexByte(hash, 0), HexByte(hash, 2), pw));
    EXPECT_NE(hash, previous);
    previous = hash;
    EXPECT_EQ(User_VerifyPassword(nullptr, 0, "alice", pw.c_str()), 1);
    // Cleared first so that the 57 below can only come from this call.
    SetLastError(0);
    EXPECT_EQ(User_VerifyPassword(nullptr, 0, "alice", (pw + "x").c_str()), 0);
    EXPECT_EQ(GetLastError(), 57u);
    EXPECT_EQ(User_VerifyPassword(nullptr, 0, "alice", ""), 0);
  }
  // The same password twice gets two salts.
  UserRecord a, b;
  ASSERT_EQ(User_SetPassword(&a, sizeof(a), "alice", "same"), 1);
  ASSERT_EQ(User_SetPassword(&b, sizeof(b), "alice", "same"), 1);
  EXPECT_STRNE(a.password_hash, b.password_hash);
  // A digest an outside tool made is accepted.
  UserRecord r;
  ASSERT_EQ(User_Find(&r, sizeof(r), "alice"), 1);
  std::string outside = OutsideDigest(Dir(), 0xfe, 0x01, "from outside");
  // The 36 digits and their terminator fit, since the field takes digests of up to 64 characters.
  // User_Modify stores the text as given, without hashing it.
  strcpy(r.password_hash, outside.c_str());
  ASSERT_EQ(User_Modify(&r, sizeof(r)), 1);
  EXPECT_EQ(User_VerifyPassword(nullptr, 0, "alice", "from outside"), 1);
}

TEST_F(UsersTest, EmptyDigestMatchesOnlyTheEmptyPassword) {
  DiskWithPasswd("nopw:1:MD5::\n");
  EXPECT_EQ(User_VerifyPassword(nullptr, 0, "nopw", ""), 1);
  SetLastError(0);
  EXPECT_EQ(User_VerifyPassword(nullptr, 0, "nopw", "x"), 0);
  EXPECT_EQ(GetLastError(), 57u);
  // Null and empty passwords clear a digest.
  for (const char* clear : {static_cast<const char*>(nullptr), ""}) {
    // Each pass sets a digest first; otherwise the second pass would start from one already
    // cleared and prove nothing.
    ASSERT_EQ(User_SetPassword(nullptr, 0, "nopw", "pw"), 1);
    UserRecord r;
    ASSERT_EQ(User_SetPassword(&r, sizeof(r), "nopw", clear), 1);
    EXPECT_STREQ(r.password_hash, "");
  }
  struct Case {
    const char* name;
    const char* password;
    // A null password is a bad argument (47) when verifying, though it clears the digest when
    // setting.
    uint32_t code;
  } refused[] = {{nullptr, "x", 47}, {"nopw", nullptr, 47}, {"ghost", "x", 58}};
  for (const Case& c : refused) {
    SetLastError(0);
    EXPECT_EQ(User_VerifyPassword(nullptr, 0, c.name, c.password), 0);
    EXPECT_EQ(GetLastError(), c.code);
  }
  SetLastError(0);
  EXPECT_EQ(User_SetPassword(nullptr, 0, nullptr, "x"), 0);
  EXPECT_EQ(GetLastError(), 47u);
  EXPECT_EQ(User_SetPassword(nullptr, 0, "ghost", "x"), 0);
  EXPECT_EQ(GetLastError(), 58u);
}

// A digest that can't be parsed doesn't match and leaves the last error at 0, while a well-formed
// digest of another password gives 57.
TEST_F(UsersTest, StoredDigestsAreReadLeniently) {
  std::string good = OutsideDigest(Dir(), 0x12, 0xab, "pw");
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  struct Case {
    const char* label;
    std::string stored;
    int matches;
    uint32_t code;  // after SetLastError(0)
  } cases[] = {
      {"as written", good, 1, 0},
      {"upper case", upper, 1, 0},
      {"one digit changed", good.substr(0, 35) + (good[35] == '0' ? "1" : "0"), 0, 57},
      {"no digit in a salt group", "zz" + good.substr(2), 0, 0},
      {"cut short", good.substr(0, 10), 0, 0},
      {"salt only", good.substr(0, 4), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The loader limits only the length of this field, so the malformed digests still load and the
    // result comes from the verify.
    DiskWithPasswd("u:1:MD5:" + c.stored + "\n");
    SetLastError(0);
    EXPECT_EQ(User_VerifyPassword(nullptr, 0, "u", "pw"), c.matches);
    EXPECT_EQ(GetLastError(), c.code);
  }
}

TEST_F(UsersTest, HashIdRules) {
  std::string digest = OutsideDigest(Dir(), 1, 2, "pw");
  // The sha line carries a digest that is right for "pw", so only its hash id can cause the 60.
  // The id md5 in lower case still counts as MD5.
  DiskWithPasswd("lower:1:md5:" + digest + "\nsha:2:SHA1:" + digest + "\nshaempty:3:SHA1::\n");
  EXPECT_EQ(User_VerifyPassword(nullptr, 0, "lower", "pw"), 1);
  EXPECT_EQ(User_SetPassword(nullptr, 0, "lower", "new"), 1);
  EXPECT_EQ(User_VerifyPassword(nullptr, 0, "lower", "new"), 1);
  SetLastError(0);
  EXPECT_EQ(User_VerifyPassword(nullptr, 0, "sha", "pw"), 0);
  EXPECT_EQ(GetLastError(), 60u);
  SetLastError(0);
  EXPECT_EQ(User_SetPassword(nullptr, 0, "sha", "pw"), 0);
  EXPECT_EQ(GetLastError(), 60u);
  EXPECT_EQ(User_SetPassword(nullptr, 0, "sha", ""), 1);  // clearing needs no method
  // An empty digest is compared without any hashing, so the unknown id doesn't matter.
  EXPECT_EQ(User_VerifyPassword(nullptr, 0, "shaempty", ""), 1);

  // An add with a password and an unknown method leaves no user; without a password it adds.
  UserRecord r = Record("newsha", 5, "", "SHA1");
  SetLastError(0);
  EXPECT_EQ(User_Add(&r, sizeof(r), "pw"), 0);
  EXPECT_EQ(GetLastError(), 60u);
  UserRecord found;
  EXPECT_EQ(User_Find(&found, sizeof(found), "newsha"), 0);
  // Still the three users from the file. The next add reuses the name and would fail with 61 if
  // the refused one had left an entry.
  EXPECT_EQ(Enumerate().size(), 3u);
  r = Record("newsha", 5, "", "SHA1", "kept as given");
  EXPECT_EQ(User_Add(&r, sizeof(r), nullptr), 1);
  EXPECT_STREQ(r.password_hash, "kept as given");
  // An empty password is a password given: the add clears what the record held.
  r = Record("newmd5", 6, "", "", "dropped");
  // A null password keeps the record's digest, but "" replaces "dropped" with nothing. The empty
  // hash id is filled in as MD5, and both changes are copied back into r.
  EXPECT_EQ(User_Add(&r, sizeof(r), ""), 1);
  EXPECT_STREQ(r.password_hash, "");
  EXPECT_STREQ(r.hash_id, "MD5");
}

}  // namespace
}  // namespace users_test
