// Login state and console protection: the answers of the protection check, the password change,
// and that nothing short of an intended change turns protection off or logs anyone in.
#include <string>
#include <vector>

#include "loader/console/console.h"
#include "loader/memory/memory.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/storage/disk.h"
#include "loader/storage/storage.h"
#include "loader/users/users_internal.h"
#include "tests/unit/host_shell.h"
#include "tests/unit/users/users_fixture.h"

namespace users_test {
namespace {

class Security : public UsersTest {
 protected:
  // passwd whose default user has the password "right".
  void ProtectedDisk(const std::string& more = "") {
    admin_line_ = "administrator:0:MD5:" + OutsideDigest(Dir(), 0x5a, 0xa5, "right") + ":\n";
    DiskWithPasswd("alice:1:MD5::\n" + admin_line_ + more);
  }
  bool LoggedIn() { return User_GetCurrent(nullptr) == 1; }
  std::string admin_line_;
};

TEST_F(Security, NoPasswdMeansNoProtection) {
  DiskWithoutPasswd();
  UserRecord r = Record("temp");
  ASSERT_EQ(User_Add(&r, sizeof(r), "pw"), 1);  // in memory only
  ASSERT_EQ(User_Login("temp", "pw", 0), 1);
  EXPECT_TRUE(LoggedIn());
  EXPECT_EQ(User_SecurityEnabled(), 0);
  EXPECT_FALSE(LoggedIn());
}

TEST_F(Security, AnswerFollowsTheDefaultUsersPassword) {
  struct Case {
    const char* label;
    std::string passwd;
    int answer;
  } cases[] = {
      {"no default user", "alice:1:MD5:" + OutsideDigest(Dir(), 1, 1, "x") + "\n", 0},
      {"default user without password", "administrator:0:MD5::\n", 0},
      {"default user in other case, with password", "ADMINISTRATOR:0:MD5:" + OutsideDigest(Dir(), 1, 1, "x") + "\n", 1},
      {"default user with password", "administrator:0:MD5:" + OutsideDigest(Dir(), 1, 1, "x") + "\n", 1},
      {"default user with an unknown method", "administrator:0:SHA1:" + OutsideDigest(Dir(), 1, 1, "x") + "\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DiskWithPasswd(c.passwd);
    SetLastError(0);
    EXPECT_EQ(User_SecurityEnabled(), c.answer);
    if (c.answer) {
      EXPECT_NE(GetLastError(), 0u);  // the empty-password check said why
    }
    EXPECT_EQ(User_SecurityEnabled(), c.answer);  // and the cached answer agrees
  }
  // With an unknown method no password logs the default user in.
  EXPECT_EQ(User_Login("administrator", "x", 0), 0);
  EXPECT_EQ(GetLastError(), 60u);
  EXPECT_EQ(User_Login("administrator", "", 0), 0);
  EXPECT_FALSE(LoggedIn());
}

TEST_F(Security, LoginLogoutAndTheCurrentUser) {
  ProtectedDisk();
  ASSERT_EQ(User_SecurityEnabled(), 1);
  SetLastError(0);
  EXPECT_EQ(User_Login("administrator", "wrong", 0), 0);
  EXPECT_EQ(GetLastError(), 57u);
  EXPECT_FALSE(LoggedIn());
  SetLastError(0);
  EXPECT_EQ(User_Login("ghost", "x", 0), 0);
  EXPECT_EQ(GetLastError(), 0u);  // an unknown name leaves the code as it was
  EXPECT_EQ(User_Login(nullptr, "x", 0), 0);
  EXPECT_EQ(GetLastError(), 47u);
  EXPECT_EQ(User_Login("administrator", nullptr, 0), 0);
  // The check-only form never logs in or out.
  EXPECT_EQ(User_Login("administrator", "right", 1), 1);
  EXPECT_FALSE(LoggedIn());
  ASSERT_EQ(User_Login("ADMINISTRATOR", "right", 0), 1);
  CurrentUserInfo info;
  memset(&info, 0xEE, sizeof(info));
  ASSERT_EQ(User_GetCurrent(&info), 1);
  EXPECT_EQ(info.uid, 0u);
  EXPECT_STREQ(info.name, "administrator");
  EXPECT_EQ(User_Login("alice", "", 1), 1);
  ASSERT_EQ(User_GetCurrent(&info), 1);
  EXPECT_STREQ(info.name, "administrator");
  // The copy taken at login stays when the stored user goes.
  ASSERT_EQ(User_Remove("administrator"), 1);
  ASSERT_EQ(User_GetCurrent(&info), 1);
  EXPECT_STREQ(info.name, "administrator");
  EXPECT_EQ(User_Logout(), 1);
  EXPECT_EQ(User_Logout(), 0);
  EXPECT_EQ(User_GetCurrent(&info), 0);
  EXPECT_STREQ(User_GetDefaultUser(), "administrator");
}

TEST_F(Security, ChangePassword) {
  DiskWithPasswd("alice:1:MD5::staff\n");
  EXPECT_EQ(User_SecurityEnabled(), 0);
  // The default user is created when it is missing.
  ASSERT_EQ(User_ChangePassword("Administrator", "first"), 1);
  std::string written = Passwd();
  ASSERT_EQ(written.rfind("alice:1:MD5::staff\nAdministrator:0:MD5:", 0), 0u) << written;
  EXPECT_EQ(written.substr(written.size() - 2), ":\n");
  EXPECT_EQ(User_SecurityEnabled(), 1);
  ASSERT_EQ(User_Login("administrator", "first", 0), 1);
  // Changing it keeps the login; the new password counts from now on.
  ASSERT_EQ(User_ChangePassword("administrator", "second"), 1);
  EXPECT_EQ(User_SecurityEnabled(), 1);
  EXPECT_TRUE(LoggedIn());
  EXPECT_EQ(User_Login("administrator", "first", 1), 0);
  EXPECT_EQ(User_Login("administrator", "second", 1), 1);
  // An unknown user other than the default one: 58 and nothing written.
  written = Passwd();
  SetLastError(0);
  EXPECT_EQ(User_ChangePassword("ghost", "x"), 0);
  EXPECT_EQ(GetLastError(), 58u);
  EXPECT_EQ(Passwd(), written);
  EXPECT_EQ(User_ChangePassword(nullptr, "x"), 0);
  EXPECT_EQ(GetLastError(), 47u);
  EXPECT_EQ(User_ChangePassword("administrator", nullptr), 0);
  EXPECT_EQ(GetLastError(), 47u);
  // The empty password turns protection off and logs out.
  ASSERT_EQ(User_ChangePassword("administrator", ""), 1);
  EXPECT_EQ(User_SecurityEnabled(), 0);
  EXPECT_FALSE(LoggedIn());
  for (const std::string& f : Files()) EXPECT_NE(f, "PASSWD.TMP");
}

TEST_F(Security, AnotherWriterChangesTheNextAnswer) {
  ProtectedDisk();
  ASSERT_EQ(User_SecurityEnabled(), 1);
  // A module writes passwd through the file functions: no save of the database is involved.
  HandleHeader* h = FAT_Open(FAT_DEFAULT_DRIVE, "passwd", FAT_OPEN_WRITE | FAT_OPEN_REPLACE | FAT_OPEN_ALWAYS);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(FAT_Write(h, "administrator:0:MD5::\n", 22), 22u);
  ASSERT_EQ(FAT_Close(h), 1);
  EXPECT_EQ(User_SecurityEnabled(), 0);
  // And back, by deleting it and writing it anew.
  ASSERT_EQ(FAT_Delete(FAT_DEFAULT_DRIVE, "passwd"), 1);
  EXPECT_EQ(User_SecurityEnabled(), 0);
  h = FAT_Open(FAT_DEFAULT_DRIVE, "passwd", FAT_OPEN_WRITE | FAT_OPEN_ALWAYS);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(FAT_Write(h, admin_line_.data(), static_cast<uint32_t>(admin_line_.size())), admin_line_.size());
  ASSERT_EQ(FAT_Close(h), 1);
  EXPECT_EQ(User_SecurityEnabled(), 1);
  EXPECT_EQ(User_Login("administrator", "right", 0), 1);
}

TEST_F(Security, ALookupThatTakesTheChangeNoticeStillChangesTheAnswer) {
  DiskWithPasswd("administrator:0:MD5::\n");
  ASSERT_EQ(User_SecurityEnabled(), 0);
  std::string line = "administrator:0:MD5:" + OutsideDigest(Dir(), 1, 2, "pw") + "\n";
  HandleHeader* h = FAT_Open(FAT_DEFAULT_DRIVE, "passwd", FAT_OPEN_WRITE | FAT_OPEN_REPLACE | FAT_OPEN_ALWAYS);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(FAT_Write(h, line.data(), static_cast<uint32_t>(line.size())), line.size());
  ASSERT_EQ(FAT_Close(h), 1);
  UserRecord r;
  ASSERT_EQ(User_Find(&r, sizeof(r), "alice"), 0);  // this refresh reloads passwd
  EXPECT_EQ(User_SecurityEnabled(), 1);
}

TEST_F(Security, CachedAnswerReadsNoSector) {
  ProtectedDisk();
  ASSERT_EQ(User_SecurityEnabled(), 1);
  SimDiskResetCounters();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(User_SecurityEnabled(), 1);
  EXPECT_EQ(SimDiskSectorsRead(0x80), 0u);
  EXPECT_EQ(SimDiskSectorsWritten(0x80), 0u);
}

// A diskette whose passwd is replaced by mcopy, as another machine would write it: the media change
// reaches the watch, and the next answer follows the new file without a save.
TEST_F(Security, PasswdReplacedOnADisketteByMcopy) {
  std::string image = Dir() + "/floppy.img";
  std::string out;
  ASSERT_EQ(Shell("mkfs.fat -C -f 2 -r 224 " + Quote(image) + " 1440", &out), 0) << out;
  auto put = [&](const std::string& content) {
    std::string host = Dir() + "/passwd.in";
    FILE* f = fopen(host.c_str(), "wb");
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
    ASSERT_EQ(Shell("mcopy -o -i " + Quote(image) + " " + Quote(host) + " ::PASSWD", &out), 0) << out;
  };
  put("administrator:0:MD5:" + OutsideDigest(Dir(), 9, 9, "disk one") + "\n");
  UsersReset();
  StorageReset();
  HandleListInit();
  SimDiskDetachAll();
  SimDiskResetDevices();
  ASSERT_TRUE(SimDiskAttachFile(0x00, image));
  DiskProbe();
  StorageInit(0x00);
  EXPECT_EQ(User_SecurityEnabled(), 1);
  EXPECT_EQ(User_Login("administrator", "disk one", 0), 1);
  put("administrator:0:MD5::\n");
  ASSERT_TRUE(SimDiskAttachFile(0x00, image));  // the drive sees another medium
  EXPECT_EQ(User_SecurityEnabled(), 0);
  EXPECT_EQ(User_GetCurrent(nullptr), 0);
  put("administrator:0:MD5:" + OutsideDigest(Dir(), 3, 4, "disk three") + "\n");
  ASSERT_TRUE(SimDiskAttachFile(0x00, image));
  EXPECT_EQ(User_SecurityEnabled(), 1);
  EXPECT_EQ(User_Login("administrator", "disk one", 1), 0);
  EXPECT_EQ(User_Login("administrator", "disk three", 1), 1);
}

// Fail-closed: with the default user's password set, a resource that runs out or a read that fails
// keeps protection on and logs nobody in; once the cause is gone everything works again.
TEST_F(Security, NoWatchLeftKeepsProtectionOn) {
  ProtectedDisk();
  std::vector<HandleHeader*> taken;
  for (int i = 0; i < FAT_WATCH_SLOTS; ++i) taken.push_back(FAT_RegisterEvent(FAT_DEFAULT_DRIVE, nullptr, 0x04));
  ASSERT_NE(taken.back(), nullptr);
  EXPECT_EQ(User_SecurityEnabled(), 1);
  EXPECT_EQ(User_Login("administrator", "right", 0), 0);
  EXPECT_EQ(User_Login("alice", "", 0), 0);
  EXPECT_EQ(User_SecurityEnabled(), 1);
  UserRecord r = Record("intruder");
  EXPECT_EQ(User_Add(&r, sizeof(r), nullptr), 0);
  EXPECT_EQ(User_ChangePassword("administrator", ""), 0);
  EXPECT_EQ(User_SaveDB(), 0);
  EXPECT_NE(Passwd().find(admin_line_), std::string::npos);
  FAT_UnRegisterEvent(taken.back());
  EXPECT_EQ(User_SecurityEnabled(), 1);
  EXPECT_EQ(User_Login("administrator", "right", 0), 1);
}

TEST_F(Security, NoFileHandleLeftKeepsProtectionOn) {
  ProtectedDisk();
  std::vector<HandleHeader*> files;
  for (int i = 0; i < FAT_FILE_SLOTS; ++i) {
    files.push_back(FAT_Open(FAT_DEFAULT_DRIVE, ("f" + std::to_string(i)).c_str(), FAT_OPEN_WRITE | FAT_OPEN_ALWAYS));
    ASSERT_NE(files.back(), nullptr);
  }
  EXPECT_EQ(User_SecurityEnabled(), 1);
  EXPECT_EQ(User_Login("administrator", "right", 0), 0);
  EXPECT_EQ(User_ChangePassword("administrator", ""), 0);
  for (HandleHeader* h : files) FAT_Close(h);
  EXPECT_EQ(User_SecurityEnabled(), 1);
  EXPECT_EQ(User_Login("administrator", "right", 0), 1);
}

// Takes the kernel pool down to about `leave` bytes; the blocks are given back by Release.
class PoolSqueeze {
 public:
  explicit PoolSqueeze(uint32_t leave) {
    void* spare = leave ? PoolAlloc(KernelPool(), leave) : nullptr;
    for (uint32_t size = PoolLargestFree(KernelPool()); size >= 16;) {
      if (void* p = PoolAlloc(KernelPool(), size)) blocks_.push_back(p);
      else size /= 2;
      if (PoolLargestFree(KernelPool()) < size) size = PoolLargestFree(KernelPool());
    }
    PoolFree(KernelPool(), spare);
  }
  void Release() {
    for (void* p : blocks_) PoolFree(KernelPool(), p);
    blocks_.clear();
  }
  ~PoolSqueeze() { Release(); }

 private:
  std::vector<void*> blocks_;
};

TEST_F(Security, KernelPoolRunningOutMidLoadKeepsProtectionOn) {
  // 3000 users before the default one: their entries need far more than is left.
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "u" + std::to_string(i) + ":1:MD5::\n";
  admin_line_ = "administrator:0:MD5:" + OutsideDigest(Dir(), 7, 7, "right") + ":\n";
  DiskWithPasswd(many + admin_line_);
  {
    PoolSqueeze squeeze(300 * 1024);
    EXPECT_EQ(User_SecurityEnabled(), 1);
    EXPECT_EQ(User_Login("administrator", "right", 0), 0);
    EXPECT_EQ(User_Login("u1", "", 0), 0);  // not even the users read before memory ran out
    UserRecord r;
    uint32_t c, g;
    EXPECT_EQ(User_FindFirstUser(&r, sizeof(r), &c, &g), 0);
  }
  EXPECT_EQ(User_SecurityEnabled(), 1);
  EXPECT_EQ(User_Login("administrator", "right", 0), 1);
  EXPECT_EQ(Enumerate().size(), 3001u);
}

TEST_F(Security, FailedReadsKeepProtectionOn) {
  std::string many;
  for (int i = 0; i < 3000; ++i) many += "u" + std::to_string(i) + ":1:MD5::\n";
  // Every read the first check makes, in turn, is the one that fails.
  ProtectedDisk(many);
  SimDiskResetCounters();
  ASSERT_EQ(User_SecurityEnabled(), 1);
  uint32_t reads = SimDiskCalls(0x80, 0x02);
  ASSERT_GE(reads, 2u);
  for (uint32_t nth = 1; nth <= reads; ++nth) {
    SCOPED_TRACE(nth);
    ProtectedDisk(many);
    SimDiskSetFault(0x80, SimDiskFault{-1, nth, 0, 0x04});
    EXPECT_EQ(User_SecurityEnabled(), 1);
    EXPECT_EQ(User_Login("administrator", "right", 0), 0);
    EXPECT_FALSE(LoggedIn());
    SimDiskClearFaults(0x80);
    EXPECT_EQ(User_SecurityEnabled(), 1);
    EXPECT_EQ(User_Login("administrator", "right", 0), 1);
    EXPECT_EQ(Enumerate().size(), 3002u);
  }
  // A reload that fails after a change on disk does not fall back on the old users either.
  HandleHeader* h = FAT_Open(FAT_DEFAULT_DRIVE, "passwd", FAT_OPEN_WRITE | FAT_OPEN_APPEND);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(FAT_Write(h, "late:1:MD5::\n", 13), 13u);
  ASSERT_EQ(FAT_Close(h), 1);
  ASSERT_EQ(User_Logout(), 1);
  SimDiskSetFault(0x80, SimDiskFault{-1, 1, 0, 0x04});
  EXPECT_EQ(User_SecurityEnabled(), 1);
  EXPECT_EQ(User_Login("administrator", "right", 0), 0);
  EXPECT_EQ(User_SaveDB(), 0);
  SimDiskClearFaults(0x80);
  EXPECT_EQ(User_Login("late", "", 1), 1);
}

TEST_F(Security, SecretsReachNoLog) {
  size_t sysmsg_before = strlen(SysMsg_GetBuffer());
  ProtectedDisk();
  ASSERT_EQ(User_SecurityEnabled(), 1);
  User_Login("administrator", "wrong-password-text", 0);
  ASSERT_EQ(User_Login("administrator", "right", 0), 1);
  ASSERT_EQ(User_ChangePassword("administrator", "new-password-text"), 1);
  UserRecord r;
  ASSERT_EQ(User_Find(&r, sizeof(r), "administrator"), 1);
  std::string digest = r.password_hash;
  std::vector<HandleHeader*> taken;
  for (int i = 0; i < FAT_WATCH_SLOTS + 1; ++i) taken.push_back(FAT_RegisterEvent(FAT_DEFAULT_DRIVE, nullptr, 4));
  std::string log = std::string(SysMsg_GetBuffer()).substr(sysmsg_before);
  EXPECT_NE(log.find("Out of EVENTFILE handles"), std::string::npos);  // the log was reachable
  std::string screen;
  for (uint16_t row = 0; row < 25; ++row) {
    for (uint16_t col = 0; col < 80; ++col) screen += static_cast<char>(ConsoleModelCell(col, row) & 0xFF);
  }
  for (const std::string& secret : {std::string("wrong-password-text"), std::string("new-password-text"),
                                    std::string("right"), digest, digest.substr(4), digest.substr(0, 4) + ":",
                                    admin_line_.substr(20, 36)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(screen.find(secret), std::string::npos) << secret;
  }
  // The shared line buffer keeps no digest once a load or save is over.
  EXPECT_EQ(std::string(Users().line, sizeof(Users().line)).find(digest), std::string::npos);
  for (HandleHeader* h : taken) FAT_UnRegisterEvent(h);
}

}  // namespace
}  // namespace users_test
