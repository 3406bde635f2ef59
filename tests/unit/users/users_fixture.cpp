/*
 * Puts a chosen passwd on a simulated disk and turns user records into plain strings that tests
 * can compare. The disk helpers call UsersReset before the image is made or mounted again, so the
 * next check loads passwd from the disk it finds. Digests come from the md5sum program, which
 * keeps the expected values independent of the loader's own hashing.
 */
#include "tests/unit/users/users_fixture.h"

#include <stdio.h>

#include <fstream>

#include "tests/unit/host_shell.h"

namespace users_test {

UserRecord Record(const std::string& name, uint32_t uid, const std::string& groups, const std::string& hash_id,
                  const std::string& password_hash) {
  UserRecord r;
  memset(&r, 0, sizeof(r));
  r.size = USER_RECORD_SIZE;
  r.uid = uid;
  // The zero fill and the bound of one less than the field keep every string terminated; a longer
  // argument is cut short.
  strncpy(r.name, name.c_str(), sizeof(r.name) - 1);
  strncpy(r.groups, groups.c_str(), sizeof(r.groups) - 1);
  strncpy(r.hash_id, hash_id.c_str(), sizeof(r.hash_id) - 1);
  strncpy(r.password_hash, password_hash.c_str(), sizeof(r.password_hash) - 1);
  return r;
}

std::string Describe(const UserRecord& r) {
  return std::string(r.name) + "|" + std::to_string(r.uid) + "|" + r.hash_id + "|" + r.password_hash + "|" +
         r.groups + "|" + std::to_string(r.size);
}

std::vector<std::string> Enumerate() {
  std::vector<std::string> out;
  UserRecord r;
  uint32_t cursor = 0, generation = 0;
  // An empty result means that no first user was found, which a failed load gives as well as an
  // empty database.
  if (!User_FindFirstUser(&r, sizeof(r), &cursor, &generation)) return out;
  do {
    out.push_back(Describe(r));
  } while (User_FindNextUser(&r, sizeof(r), &cursor, generation));
  EXPECT_EQ(cursor, 0u) << "the enumeration ended before the end of the list";
  return out;
}

// Hashes the two raw salt bytes followed by the password and puts the salt in front as hex: 0x5a,
// 0xa5 give "5aa5" and then 32 digits, 36 characters in all.
std::string OutsideDigest(const std::string& dir, uint8_t salt0, uint8_t salt1, const std::string& password) {
  std::string path = dir + "/salted.bin";
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.put(static_cast<char>(salt0)).put(static_cast<char>(salt1)) << password;
  f.close();
  std::string out;
  EXPECT_EQ(Shell("md5sum " + Quote(path), &out), 0) << out;
  char salt[5];
  snprintf(salt, sizeof(salt), "%02x%02x", salt0, salt1);
  return salt + out.substr(0, 32);
}

void UsersTest::SetUp() {
  UsersReset();
  ConfigTest::SetUp();
}

void UsersTest::TearDown() {
  UsersReset();
  ConfigTest::TearDown();
}

void UsersTest::DiskWithPasswd(const std::string& content) {
  UsersReset();
  MakeDisk({{"PASSWD", content}});
}

void UsersTest::DiskWithoutPasswd() {
  UsersReset();
  MakeDisk();
}

std::string UsersTest::Passwd(bool* present) {
  std::string content;
  bool there = ReadFile("PASSWD", &content);
  if (present) *present = there;
  return there ? content : "";
}

void UsersTest::Restart() {
  UsersReset();
  Remount();
}

}  // namespace users_test
