// The database functions: name folding and the bucket index, adding, removing, changing, the
// enumeration and its generation, and how records cross to modules.
#include <string>
#include <vector>

#include "loader/lib/lib.h"
#include "loader/memory/memory.h"
#include "loader/storage/storage.h"
#include "loader/users/users_internal.h"
#include "tests/unit/users/users_fixture.h"

namespace users_test {
namespace {

TEST(UserNames, OnlyAsciiLettersFold) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"alice", "ALICE", true},     {"Administrator", "administrator", true},
      {"a-b_c.9", "A-B_C.9", true}, {"\xc4", "\xe4", false},  // Latin-1 letters are not folded
      {"alice", "alice ", false},   {"[", "{", false},            // 0x5B and 0x7B are no letters
      {"", "", true},               {"a", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    EXPECT_EQ(UserNamesEqual(c.a, c.b), c.equal);
    if (c.equal) {
      EXPECT_EQ(UserNameHash(c.a), UserNameHash(c.b));
    }
  }
}

TEST(UserNames, BucketHashKnownValues) {
  // Worked by hand from the definition (h += c * 0x20001, h ^= h >> 2, then the length the same way).
  struct Case {
    const char* name;
    uint32_t hash;
    uint32_t bucket64, bucket128;
  } cases[] = {{"a", 0x00C9A064u, 3, 6}, {"ADMINISTRATOR", 0x112EE242u, 59, 118}, {"Alice", 0x031A73ADu, 23, 47}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UserNameHash(c.name), c.hash);
    EXPECT_EQ(UserBucketOf(c.hash, 6), c.bucket64);
    EXPECT_EQ(UserBucketOf(c.hash, 7), c.bucket128);
  }
}

TEST(Random, SequenceFromTheStartState) {
  // The generator every C library of this lineage has: from state 1, 41, 18467, 6334, 26500, 19169.
  RandomSeed(1);
  EXPECT_EQ(RandomNext(), 41u);
  EXPECT_EQ(RandomNext(), 18467u);
  EXPECT_EQ(RandomNext(), 6334u);
  EXPECT_EQ(RandomNext(), 26500u);
  EXPECT_EQ(RandomNext(), 19169u);
  RandomSeed(0xFFFFFFFFu);
  EXPECT_EQ(RandomNext(), ((0xFFFFFFFFu * 214013u + 2531011u) >> 16) & 0x7FFF);
}

TEST_F(UsersTest, ThirtyThirdUserGrowsTheTable) {
  DiskWithoutPasswd();
  UserRecord r = Record("probe");
  EXPECT_EQ(User_Find(&r, sizeof(r), "nobody"), 0);
  EXPECT_EQ(GetLastError(), 58u);
  ASSERT_NE(Users().buckets, nullptr);
  EXPECT_EQ(Users().bucket_bits, 6u);
  for (int i = 1; i <= 33; ++i) {
    UserRecord u = Record("User" + std::to_string(i), static_cast<uint32_t>(i));
    ASSERT_EQ(User_Add(&u, sizeof(u), nullptr), 1) << i;
    EXPECT_EQ(Users().bucket_bits, i < 33 ? 6u : 7u) << i;
  }
  EXPECT_EQ(Users().threshold, 65u);
  for (int i = 1; i <= 33; ++i) {
    UserRecord found;
    ASSERT_EQ(User_Find(&found, sizeof(found), ("USER" + std::to_string(i)).c_str()), 1) << i;
    EXPECT_EQ(found.uid, static_cast<uint32_t>(i));
  }
  // Every entry sits in the chain of its own bucket.
  for (UserEntry* e = Users().list.head; e; e = e->next) {
    UserEntry* chain = Users().buckets[UserBucketOf(UserNameHash(e->record.name), 7)];
    while (chain && chain != e) chain = chain->bucket_next;
    EXPECT_EQ(chain, e) << e->record.name;
  }
}

TEST_F(UsersTest, LoadSizesTheTableForTheFile) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "u" + std::to_string(i) + ":" + std::to_string(i) + ":MD5::\n";
  DiskWithPasswd(text);
  UserRecord r;
  ASSERT_EQ(User_Find(&r, sizeof(r), "U99"), 1);
  EXPECT_EQ(r.uid, 99u);
  EXPECT_EQ(Users().bucket_bits, 8u);  // the smallest 2^k of at least 200
  EXPECT_EQ(Enumerate().size(), 100u);
}

TEST_F(UsersTest, WithoutATableLookupsScanTheList) {
  DiskWithPasswd("a:1:MD5::\nb:2:MD5::\n");
  UserRecord r;
  ASSERT_EQ(User_Find(&r, sizeof(r), "a"), 1);
  PoolFree(KernelPool(), Users().buckets);
  Users().buckets = nullptr;
  EXPECT_EQ(User_Find(&r, sizeof(r), "B"), 1);
  EXPECT_EQ(r.uid, 2u);
  UserRecord c = Record("c", 3);
  EXPECT_EQ(User_Add(&c, sizeof(c), nullptr), 1);  // the add rebuilds it
  EXPECT_NE(Users().buckets, nullptr);
  EXPECT_EQ(User_Remove("a"), 1);
  EXPECT_EQ(Enumerate(), (std::vector<std::string>{"b|2|MD5|||408", "c|3|MD5|||408"}));
}

TEST_F(UsersTest, AddRules) {
  DiskWithPasswd("alice:1:MD5::staff\n");
  struct Case {
    const char* label;
    UserRecord record;
    uint32_t code;  // 0: added
  } cases[] = {
      {"same name in other case", Record("Alice"), 61},
      {"colon in name", Record("a:b"), 47},
      {"colon in groups", Record("bob", 0, "x:y"), 47},
      {"colon in hash id", Record("bob", 0, "", "M:D5"), 47},
      {"line feed in name", Record("bob\nadministrator"), 47},
      {"line feed in groups", Record("bob", 0, "a\nadministrator:0:MD5::"), 47},
      {"empty name", Record(""), 47},
      {"colon in password hash is not checked", Record("carl", 0, "", "MD5", "ab:cd"), 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    SetLastError(0);
    EXPECT_EQ(User_Add(&c.record, sizeof(c.record), nullptr), c.code == 0 ? 1 : 0);
    EXPECT_EQ(GetLastError(), c.code);
  }
  EXPECT_EQ(Enumerate(), (std::vector<std::string>{"alice|1|MD5||staff|408", "carl|0|MD5|ab:cd||408"}));
  SetLastError(0);
  EXPECT_EQ(User_Add(nullptr, 408, nullptr), 0);
  EXPECT_EQ(GetLastError(), 47u);
}

TEST_F(UsersTest, AddTakesInAndCopiesOut) {
  DiskWithoutPasswd();
  // A short record: size, uid and the name only; the rest counts as zero, so the hash id is "MD5".
  UserRecord in = Record("dora", 42, "ignored", "SHA1");
  in.size = 0;
  UserRecord out;
  memcpy(&out, &in, sizeof(out));
  ASSERT_EQ(User_Add(&out, offsetof(UserRecord, hash_id), "pw"), 1);
  UserRecord stored;
  ASSERT_EQ(User_Find(&stored, sizeof(stored), "dora"), 1);
  EXPECT_EQ(stored.size, 408u);
  EXPECT_STREQ(stored.hash_id, "MD5");
  EXPECT_STREQ(stored.groups, "");
  EXPECT_EQ(strlen(stored.password_hash), 36u);
  // Only the first 73 bytes went back to the caller: the groups it passed are still there.
  EXPECT_EQ(out.size, 408u);
  EXPECT_STREQ(out.groups, "ignored");
  // A buffer larger than the record is zeroed past it; a null buffer gets nothing.
  std::vector<uint8_t> big(600, 0xEE);
  ASSERT_EQ(User_Find(reinterpret_cast<UserRecord*>(big.data()), 600, "dora"), 1);
  EXPECT_EQ(memcmp(big.data(), &stored, 408), 0);
  for (size_t i = 408; i < 600; ++i) ASSERT_EQ(big[i], 0) << i;
  std::vector<uint8_t> small(20, 0xEE);
  ASSERT_EQ(User_Find(reinterpret_cast<UserRecord*>(small.data()), 8, "dora"), 1);
  EXPECT_EQ(memcmp(small.data(), &stored, 8), 0);
  EXPECT_EQ(small[8], 0xEE);
  EXPECT_EQ(User_Find(nullptr, 408, "dora"), 1);
  // Texts without a terminator in their field end at its last byte.
  UserRecord unterminated = Record("x");
  memset(unterminated.name, 'n', sizeof(unterminated.name));
  ASSERT_EQ(User_Add(&unterminated, sizeof(unterminated), nullptr), 1);
  EXPECT_EQ(User_Find(&stored, sizeof(stored), std::string(64, 'N').c_str()), 1);
  EXPECT_EQ(strlen(stored.name), 64u);
}

TEST_F(UsersTest, RemoveAndModify) {
  DiskWithPasswd("a:1:MD5::g1:keep:this\nb:2:MD5::\nc:3:MD5::\n");
  SetLastError(0);
  EXPECT_EQ(User_Remove(nullptr), 0);
  EXPECT_EQ(GetLastError(), 47u);
  EXPECT_EQ(User_Remove("zed"), 0);
  EXPECT_EQ(GetLastError(), 58u);
  ASSERT_EQ(User_Remove("C"), 1);  // the tail
  UserRecord d = Record("d", 4);
  ASSERT_EQ(User_Add(&d, sizeof(d), nullptr), 1);  // appended after the new tail
  ASSERT_EQ(User_Remove("b"), 1);
  EXPECT_EQ(Enumerate(), (std::vector<std::string>{"a|1|MD5||g1|408", "d|4|MD5|||408"}));

  UserRecord m = Record("A", 100, "g2", "");
  strcpy(m.password_hash, "whatever");
  ASSERT_EQ(User_Modify(&m, sizeof(m)), 1);
  UserRecord got;
  ASSERT_EQ(User_Find(&got, sizeof(got), "a"), 1);
  EXPECT_EQ(Describe(got), "A|100|MD5|whatever|g2|408");  // an empty hash id stays the one method
  struct Case {
    UserRecord record;
    uint32_t code;
  } refused[] = {{Record("nobody"), 58}, {Record("a", 0, "x:y"), 47}, {Record("a", 0, "", "M:"), 47}};
  for (Case& c : refused) {
    SetLastError(0);
    EXPECT_EQ(User_Modify(&c.record, sizeof(c.record)), 0);
    EXPECT_EQ(GetLastError(), c.code);
  }
  EXPECT_EQ(User_Modify(nullptr, 408), 0);
  EXPECT_EQ(GetLastError(), 47u);
  ASSERT_EQ(User_SaveDB(), 1);
  EXPECT_EQ(Passwd(), "A:100:MD5:whatever:g2:keep:this\nd:4:MD5::\n");
}

TEST_F(UsersTest, EnumerationEndsAtAChange) {
  DiskWithPasswd("a:1:MD5::\nb:2:MD5::\nc:3:MD5::\n");
  struct Change {
    const char* label;
    bool (*apply)();
    bool ends;
  } changes[] = {
      {"add", [] { UserRecord r = Record("new"); return User_Add(&r, sizeof(r), nullptr) == 1; }, true},
      {"remove", [] { return User_Remove("new") == 1; }, true},
      {"modify", [] { UserRecord r = Record("b", 20); return User_Modify(&r, sizeof(r)) == 1; }, false},
      {"set password", [] { return User_SetPassword(nullptr, 0, "b", "pw") == 1; }, false},
      {"passwd written by another writer",
       [] {
         HandleHeader* h = FAT_Open(FAT_DEFAULT_DRIVE, "passwd", FAT_OPEN_WRITE | FAT_OPEN_APPEND);
         bool ok = h && FAT_Write(h, "z:9:MD5::\n", 10) == 10 && FAT_Close(h);
         UserRecord r;
         return ok && User_Find(&r, sizeof(r), "z") == 1;  // the lookup reloads
       },
       true},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.label);
    UserRecord r;
    uint32_t cursor = 0, generation = 0;
    ASSERT_EQ(User_FindFirstUser(&r, sizeof(r), &cursor, &generation), 1);
    ASSERT_TRUE(c.apply());
    EXPECT_EQ(User_FindNextUser(&r, sizeof(r), &cursor, generation), c.ends ? 0 : 1);
  }
  // Cursors that name no entry.
  UserRecord r;
  uint32_t cursor = 0, generation = 0;
  ASSERT_EQ(User_FindFirstUser(&r, sizeof(r), &cursor, &generation), 1);
  for (uint32_t forged : {0u, 1u, 0xFFFFu, 0xFFFF0001u, 0xFFFFFFFFu, 0x10000u + 4, 0x12345678u}) {
    uint32_t c = forged;
    EXPECT_EQ(User_FindNextUser(&r, sizeof(r), &c, generation), 0) << forged;
  }
  EXPECT_EQ(User_FindNextUser(&r, sizeof(r), nullptr, generation), 0);
  EXPECT_EQ(User_FindNextUser(&r, sizeof(r), &cursor, generation + 1), 0);
  // A cursor of an earlier step still works while nothing changed (the walk takes it from the head).
  uint32_t second = cursor;
  ASSERT_EQ(User_FindNextUser(&r, sizeof(r), &cursor, generation), 1);
  ASSERT_EQ(User_FindNextUser(&r, sizeof(r), &second, generation), 1);
  EXPECT_STREQ(r.name, "b");
}

TEST_F(UsersTest, EmptyDatabaseEnumeratesNothing) {
  DiskWithoutPasswd();
  UserRecord r;
  uint32_t cursor = 7, generation = 7;
  EXPECT_EQ(User_FindFirstUser(&r, sizeof(r), &cursor, &generation), 0);
  EXPECT_EQ(cursor, 7u);
}

TEST_F(UsersTest, DeletedPasswdKeepsTheUsersInMemory) {
  DiskWithPasswd("a:1:MD5::\n");
  UserRecord r;
  ASSERT_EQ(User_Find(&r, sizeof(r), "a"), 1);
  ASSERT_EQ(FAT_Delete(FAT_DEFAULT_DRIVE, "passwd"), 1);
  SetLastError(0);
  EXPECT_EQ(User_Find(&r, sizeof(r), "a"), 1);
  EXPECT_EQ(GetLastError(), 55u);  // the reload failed and said so
  // Unsaved changes go when another writer replaces the file.
  UserRecord b = Record("b");
  ASSERT_EQ(User_Add(&b, sizeof(b), nullptr), 1);
  HandleHeader* h = FAT_Open(FAT_DEFAULT_DRIVE, "passwd", FAT_OPEN_WRITE | FAT_OPEN_ALWAYS);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(FAT_Write(h, "c:3:MD5::\n", 10), 10u);
  ASSERT_EQ(FAT_Close(h), 1);
  EXPECT_EQ(Enumerate(), std::vector<std::string>{"c|3|MD5|||408"});
}

}  // namespace
}  // namespace users_test
