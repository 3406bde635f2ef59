// Power loss while the database is written: the power is cut after every sector that User_SaveDB
// or User_ChangePassword writes in turn. After a restart the database is the old or the new one,
// whole, passwd on disk is one of the two, protection is still on, and fsck.fat finds at worst
// clusters that no file names.
#include <sstream>
#include <string>
#include <vector>

#include "loader/platform/sim/sim_disk.h"
#include "tests/unit/host_shell.h"
#include "tests/unit/users/users_fixture.h"

namespace users_test {
namespace {

struct Scenario {
  const char* label;
  bool change_password;       // User_ChangePassword of the default user, else edits and User_SaveDB
  bool stale_temporary_file;  // a passwd.tmp of an earlier cut lies on the disk
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.label; }

class UsersPowerCut : public UsersTest, public ::testing::WithParamInterface<Scenario> {
 protected:
  void SetUp() override {
    UsersTest::SetUp();
    // Enough users for several clusters of passwd.
    for (int i = 0; i < 1500; ++i) old_ += "user" + std::to_string(i) + ":" + std::to_string(i) + ":MD5::staff\n";
    old_ += "administrator:0:MD5:" + OutsideDigest(Dir(), 0x11, 0x22, "old") + ":\n";
  }
  void Prepare() {
    if (GetParam().stale_temporary_file) {
      UsersReset();
      MakeDisk({{"PASSWD", old_}, {"PASSWD.TMP", std::string(20000, 'z') + ":0:MD5::\n"}});
    } else {
      DiskWithPasswd(old_);
    }
    ASSERT_EQ(User_SecurityEnabled(), 1);
  }
  // Runs the change; its result.
  int Change() {
    if (GetParam().change_password) return User_ChangePassword("administrator", "new");
    for (int i = 0; i < 1500; i += 3) User_Remove(("user" + std::to_string(i)).c_str());
    for (int i = 0; i < 200; ++i) {
      UserRecord r = Record("added" + std::to_string(i), 5000 + i, "new;group");
      User_Add(&r, sizeof(r), nullptr);
    }
    return User_SaveDB();
  }
  // The database as the loader holds it, the default user's digest left out.
  std::vector<std::string> Users(std::string* admin_hash) {
    std::vector<std::string> all = Enumerate();
    UserRecord r;
    admin_hash->clear();
    if (User_Find(&r, sizeof(r), "administrator")) *admin_hash = r.password_hash;
    return all;
  }
  std::string old_;
};

TEST_P(UsersPowerCut, OldOrNewAfterACutAtEverySector) {
  // A run without a cut: how many sectors the change writes, and what it leaves.
  Prepare();
  std::string old_hash;
  std::vector<std::string> old_users = Users(&old_hash);
  SimDiskResetCounters();
  ASSERT_EQ(Change(), 1);
  uint64_t total = SimDiskSectorsWritten(0x80);
  ASSERT_GT(total, 4u);
  std::string new_hash;
  std::vector<std::string> new_users = Users(&new_hash);
  ASSERT_NE(new_users, old_users);
  std::string new_text = Passwd();
  uint32_t saw_old = 0, saw_new = 0, only_temporary = 0;
  for (uint32_t cut = 0; cut < total; ++cut) {
    SCOPED_TRACE(testing::Message() << "cut after " << cut << " of " << total << " sectors");
    Prepare();
    SimDiskPowerCut(0x80, cut);
    Change();
    Restart();
    std::vector<std::string> files = Files();
    bool has_passwd = false, has_temporary = false;
    for (const std::string& f : files) {
      has_passwd = has_passwd || f == "PASSWD";
      has_temporary = has_temporary || f == "PASSWD.TMP";
    }
    if (!has_passwd && has_temporary) ++only_temporary;
    ASSERT_TRUE(has_passwd || has_temporary);

    EXPECT_EQ(User_SecurityEnabled(), 1);
    std::string hash;
    std::vector<std::string> now = Users(&hash);
    std::string text = Passwd();
    if (now == old_users) {
      ++saw_old;
      EXPECT_EQ(text, old_);
      EXPECT_EQ(User_Login("administrator", "old", 1), 1);
    } else {
      // The new database; a password change salts afresh, so its digest is this run's own.
      ++saw_new;
      std::string expected = new_text;
      if (GetParam().change_password) {
        size_t at = expected.find(new_hash);
        ASSERT_NE(at, std::string::npos);
        expected.replace(at, new_hash.size(), hash);
        for (std::string& u : new_users) {
          if (u.rfind("administrator|", 0) == 0) u = "administrator|0|MD5|" + hash + "||408";
        }
      }
      EXPECT_EQ(now, new_users);
      EXPECT_EQ(text, expected);
      EXPECT_EQ(User_Login("administrator", GetParam().change_password ? "new" : "old", 1), 1);
    }
    std::string report;
    Fsck(&report);
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) EXPECT_TRUE(FsckLineHarmlessAfterCut(line)) << line << "\n" << report;
    if (HasFailure()) return;
  }
  printf("%s: %u cut points, %u old, %u new, %u with only passwd.tmp\n", GetParam().label,
         static_cast<unsigned>(total), saw_old, saw_new, only_temporary);
  EXPECT_GT(saw_old, 0u);
  EXPECT_GT(saw_new, 0u);
  EXPECT_GT(only_temporary, 0u);
}

INSTANTIATE_TEST_SUITE_P(Writes, UsersPowerCut,
                         ::testing::Values(Scenario{"save", false, false}, Scenario{"change_password", true, false},
                                           Scenario{"save_over_a_stale_temporary_file", false, true}),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace users_test
