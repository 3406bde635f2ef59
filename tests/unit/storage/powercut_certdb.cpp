// The certificate database's side of the power-cut rows: the menu's own load, change and save.
#include "certdb.h"
#include "tests/unit/storage/powercut_modules.h"

namespace storage_test {
namespace {

// Loaded afresh as every menu operation does; freed however the change ends.
class Db {
 public:
  // Zeroed so that the destructor never hands CertDbFree uninitialised memory.
  Db() { ZeroBytes(&db_, sizeof(db_)); }
  ~Db() { CertDbFree(&db_); }
  // Only a missing file is created, and then loaded like any other; a file the load refuses is
  // left alone and gives false.
  bool Load(bool create) {
    CertLoad loaded = CertDbLoad(&db_, CERTDB_FILE);
    if (loaded == kLoadMissing && create) {
      if (!CertDbCreate(CERTDB_FILE)) return false;
      loaded = CertDbLoad(&db_, CERTDB_FILE);
    }
    return loaded == kLoadOk;
  }
  CertDb* operator->() { return &db_; }
  CertDb* get() { return &db_; }

 private:
  CertDb db_;
};

bool Add(CertDb* db, const char* name, uint32_t type, const std::string& text) {
  return CertDbAdd(db, name, type, text.data(), static_cast<uint32_t>(text.size()));
}
}  // namespace

bool BindMenuFiles() { return BindFileFunctions(); }

const char* CertCopyName() { return "certdb.new"; }

// Both records are added in memory and saved once, so a failed add returns before the save. A
// database created by the load stays on disk even then.
bool CertAdd(const char* name, const std::string& cert, const std::string& key) {
  Db db;
  if (!db.Load(true) || CertDbExists(db.get(), name) || !Add(db.get(), name, kCertificate, cert)) return false;
  if (!key.empty() && !Add(db.get(), name, kPrivateKey, key)) return false;
  return CertDbSave(db.get());
}

bool CertAddKey(const char* name, const std::string& key) {
  Db db;
  CertRecord record;
  if (!db.Load(false) || CertDbFindRecord(db.get(), name, kPrivateKey, &record)) return false;
  return Add(db.get(), name, kPrivateKey, key) && CertDbSave(db.get());
}

// The old certificate record is removed and a new one added before the single save; a private key
// of the same name is not touched.
bool CertEditBody(const char* name, const std::string& cert) {
  Db db;
  if (!db.Load(false) || !CertDbRemove(db.get(), name, kCertificate)) return false;
  return Add(db.get(), name, kCertificate, cert) && CertDbSave(db.get());
}

bool CertRemove(const char* name) {
  Db db;
  if (!db.Load(false) || !CertDbRemove(db.get(), name, kCertificate)) return false;
  // The result is ignored because an entry may have no key.
  CertDbRemove(db.get(), name, kPrivateKey);
  return CertDbSave(db.get());
}

int CertLoadRecords(std::vector<uint8_t>* records) {
  CertDb db;
  CertLoad loaded = CertDbLoad(&db, CERTDB_FILE);
  records->clear();
  // Copied out before CertDbFree releases the database; on any other outcome the vector stays
  // empty.
  if (loaded == kLoadOk) records->assign(db.records, db.records + db.used);
  CertDbFree(&db);
  return loaded == kLoadOk ? 0 : loaded == kLoadMissing ? 1 : 2;
}

}  // namespace storage_test
