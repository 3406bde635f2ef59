// What a load makes of the files an unfinished save leaves (certdb.dat, its first copy certdb.cpy and
// the renamed copy certdb.new), and a save whose writes fail at each step.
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
    const std::string* real;   // null: no certdb.dat
    const std::string* copy;   // null: no certdb.cpy
    const std::string* next;   // null: no certdb.new
    CertLoad load;
    const std::string* after;  // certdb.dat after the load; null: none
    bool next_stays;
  };
  const Case cases[] = {
      {"the file only", &kOld, nullptr, nullptr, kLoadOk, &kOld, false},
      {"a complete renamed copy only: it becomes the file", nullptr, nullptr, &kNew, kLoadOk, &kNew, false},
      {"a renamed copy of an empty database is complete too", nullptr, nullptr, &empty, kLoadOk, &empty, false},
      {"both, the renamed copy complete: the file stays", &kOld, nullptr, &kNew, kLoadOk, &kOld, false},
      {"both, the renamed copy cut short", &kOld, nullptr, &cut, kLoadOk, &kOld, false},
      {"both, the renamed copy garbage", &kOld, nullptr, &garbage, kLoadOk, &kOld, false},
      {"a renamed copy cut short only: kept, not taken", nullptr, nullptr, &cut, kLoadMissing, nullptr, true},
      {"a garbage renamed copy only: kept, not taken", nullptr, nullptr, &garbage, kLoadMissing, nullptr, true},
      {"a first copy beside the file goes", &kOld, &kNew, nullptr, kLoadOk, &kOld, false},
      // A factory reset deletes the database, not the copy a cut save left: it must not come back.
      {"a first copy without the file goes and is not taken", nullptr, &kNew, nullptr, kLoadMissing, nullptr, false},
      {"all three: the file stays", &kOld, &kNew, &kNew, kLoadOk, &kOld, false},
      {"neither", nullptr, nullptr, nullptr, kLoadMissing, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::pair<std::string, std::string>> files;
    if (c.real) files.push_back({CERTDB_FILE, *c.real});
    if (c.copy) files.push_back({"certdb.cpy", *c.copy});
    if (c.next) files.push_back({"certdb.new", *c.next});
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
    EXPECT_FALSE(Exists("CERTDB.CPY"));
    EXPECT_EQ(Exists("CERTDB.NEW"), c.next_stays);
    if (c.next_stays) {
      EXPECT_EQ(FileBytes("certdb.new"), *c.next) << "a copy not taken is left as it was";
    }
    std::string report;
    EXPECT_EQ(Fsck(&report), 0) << report;
  }
}

TEST_F(CertDbTest, ASaveFailingAtEachWriteLeavesOneWholeDatabase) {
  // Writes: the copy's header and records, then the file's header and records. A failure in the
  // copy keeps the old file; one in the file itself is made good from the complete copy. A stale
  // renamed copy of an earlier save is in the way of the rename and goes.
  struct Case {
    int failing_call;
    bool saved;
  };
  for (const Case& c : {Case{1, false}, Case{2, false}, Case{3, true}, Case{4, true}}) {
    SCOPED_TRACE(c.failing_call);
    MakeDisk({{CERTDB_FILE, kOld}});
    CertDb db;
    ASSERT_EQ(CertDbLoad(&db, CERTDB_FILE), kLoadOk);
    PutFile("certdb.new", Header() + Record(1, "stale", "S"));
    ASSERT_TRUE(CertDbRemove(&db, "old", kPrivateKey));
    ASSERT_TRUE(CertDbAdd(&db, "new", kCertificate, "NEW CERT\r\n", 10));
    FailWriteAfter(c.failing_call);
    EXPECT_EQ(CertDbSave(&db), c.saved);
    FailWriteAfter(0);
    CertDbFree(&db);
    EXPECT_EQ(FileBytes(CERTDB_FILE), c.saved ? kNew : kOld);
    EXPECT_FALSE(Exists("CERTDB.CPY"));
    EXPECT_EQ(Exists("CERTDB.NEW"), !c.saved) << "the stale copy goes only when it is in the way";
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
