// What a load makes of the files an unfinished save leaves (certdb.dat and its copy certdb.new), and
// a save whose writes fail at each step.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "tests/unit/menu/certdb_fixture.h"

namespace certdb_test {
namespace {

const std::string kOld = Header() + Record(1, "old", "OLD CERT\r\n") + Record(2, "old", "OLD KEY\r\n");
const std::string kNew = Header() + Record(1, "old", "OLD CERT\r\n") + Record(1, "new", "NEW CERT\r\n");

std::string Area(const std::string& file) { return file.substr(4); }

TEST_F(CertDbTest, LoadTakesUpOrDropsTheCopyASaveLeft) {
  const std::string cut = kNew.substr(0, kNew.size() - 3);  // the last record three bytes short
  const std::string garbage = "\x7f\x45\x4c\x46 not a database";
  const std::string empty = Header();
  struct Case {
    const char* what;
    const std::string* real;  // null: no certdb.dat
    const std::string* copy;  // null: no certdb.new
    CertLoad load;
    const std::string* after;  // certdb.dat after the load; null: none
    bool copy_stays;
  };
  const Case cases[] = {
      {"the file only", &kOld, nullptr, kLoadOk, &kOld, false},
      {"a complete copy only: it becomes the file", nullptr, &kNew, kLoadOk, &kNew, false},
      {"a copy of an empty database is complete too", nullptr, &empty, kLoadOk, &empty, false},
      {"both, the copy complete: the file stays", &kOld, &kNew, kLoadOk, &kOld, false},
      {"both, the copy cut short", &kOld, &cut, kLoadOk, &kOld, false},
      {"both, the copy garbage", &kOld, &garbage, kLoadOk, &kOld, false},
      {"a copy cut short only: kept, not taken", nullptr, &cut, kLoadMissing, nullptr, true},
      {"a garbage copy only: kept, not taken", nullptr, &garbage, kLoadMissing, nullptr, true},
      {"neither", nullptr, nullptr, kLoadMissing, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, std::string>> files;
    if (c.real) files.push_back({CERTDB_FILE, *c.real});
    if (c.copy) files.push_back({"certdb.new", *c.copy});
    MakeDisk(files);
    CertDb db;
    ASSERT_EQ(CertDbLoad(&db, CERTDB_FILE), c.load);
    std::string records = c.after ? Area(*c.after) : "";
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(db.records), db.used), records);
    CertDbFree(&db);
    EXPECT_EQ(Exists("CERTDB.DAT"), c.after != nullptr);
    if (c.after) {
      EXPECT_EQ(FileBytes(CERTDB_FILE), *c.after);
    }
    EXPECT_EQ(Exists("CERTDB.NEW"), c.copy_stays);
    if (c.copy_stays) {
      EXPECT_EQ(FileBytes("certdb.new"), *c.copy) << "a copy not taken is left as it was";
    }
    std::string report;
    EXPECT_EQ(Fsck(&report), 0) << report;
  }
}

TEST_F(CertDbTest, ASaveFailingAtEachWriteLeavesOneWholeDatabase) {
  // Writes: the copy's header and records, then the file's header and records. A failure in the
  // copy keeps the old file; one in the file itself is made good from the complete copy.
  struct Case {
    int failing_call;
    bool saved;
  };
  for (const Case& c : {Case{1, false}, Case{2, false}, Case{3, true}, Case{4, true}}) {
    SCOPED_TRACE(c.failing_call);
    MakeDisk({{CERTDB_FILE, kOld}});
    CertDb db;
    ASSERT_EQ(CertDbLoad(&db, CERTDB_FILE), kLoadOk);
    ASSERT_TRUE(CertDbRemove(&db, "old", kPrivateKey));
    ASSERT_TRUE(CertDbAdd(&db, "new", kCertificate, "NEW CERT\r\n", 10));
    FailWriteAfter(c.failing_call);
    EXPECT_EQ(CertDbSave(&db), c.saved);
    FailWriteAfter(0);
    CertDbFree(&db);
    EXPECT_EQ(FileBytes(CERTDB_FILE), c.saved ? kNew : kOld);
    EXPECT_FALSE(Exists("CERTDB.NEW"));
    std::vector<ReadRecord> records;
    ASSERT_TRUE(ReadBack(&records));
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].name, c.saved ? "new" : "old");
    std::string report;
    EXPECT_EQ(Fsck(&report), 0) << report;
  }
}

}  // namespace
}  // namespace certdb_test
