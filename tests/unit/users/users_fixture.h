// Shared set-up of the users tests: the settings tests' 16 MiB disk image on drive 0x80 with passwd
// put in by mcopy and read back by mtype, and shortcuts for records and enumeration.
#pragma once
#include <stdint.h>
#include <string>
#include <vector>
#include "loader/boot/errors.h"
#include "loader/users/users.h"
#include "tests/unit/config/config_fixture.h"

namespace users_test {

// A record as a module builds one: zero-filled, size 408.
UserRecord Record(const std::string& name, uint32_t uid = 0, const std::string& groups = "",
                  const std::string& hash_id = "", const std::string& password_hash = "");
// What one user looks like, for comparisons.
std::string Describe(const UserRecord& r);
// Every user in database order, through User_FindFirstUser and User_FindNextUser.
std::vector<std::string> Enumerate();
// A digest text as the database stores it for the salt and the password, computed by md5sum.
std::string OutsideDigest(const std::string& dir, uint8_t salt0, uint8_t salt1, const std::string& password);

class UsersTest : public config_test::ConfigTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // A fresh disk whose passwd holds content, or one without passwd.
  void DiskWithPasswd(const std::string& content);
  void DiskWithoutPasswd();
  // passwd as mtype shows it; empty when there is none (*present false).
  std::string Passwd(bool* present = nullptr);
  // Power off and on: the loader forgets everything in memory and mounts the disk again.
  void Restart();
};

}  // namespace users_test
