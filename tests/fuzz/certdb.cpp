// Fuzz target of the certificate database: the input is the content of certdb.dat (an empty input
// leaves the file out). For every input, on a fresh volume:
// - the loader's answer agrees with the header rules, and the record walk with a reader written
//   here from the record rules; a broken record ends every walk;
// - the walk, find, exists and remove run on an area copied to a heap block of its exact size, so
//   a read or write past it is a sanitizer finding; find's buffer is exactly as large as asked;
// - the certificate menu lists (names in order, the broken line when broken), views, removes the
//   first certificate, adds one with a key and edits it; after each step certdb.dat must hold
//   exactly the bytes the rules give, and the user pool gets back every byte.
// Seeds: tests/fuzz/corpus/certdb/.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/fuzz/fuzz_certdb.h"
#include "tests/fuzz/fuzz_input.h"

namespace {

constexpr size_t kMaxInput = 128u << 10;

uint32_t Be16(const std::string& s, size_t at) { return uint8_t(s[at]) << 8 | uint8_t(s[at + 1]); }
uint32_t Be32(const std::string& s, size_t at) { return Be16(s, at) << 16 | Be16(s, at + 2); }

// The records as the rules give them.
struct Ref {
  uint32_t offset, length, type;
  std::string name, data;
};
struct RefArea {
  std::vector<Ref> records;
  bool broken = false;
};

RefArea Walk(const std::string& area) {
  RefArea out;
  size_t at = 0;
  while (at < area.size()) {
    const size_t left = area.size() - at;
    if (left < 10) {
      out.broken = true;
      break;
    }
    const uint32_t name_offset = uint8_t(area[at + 1]), data_offset = Be16(area, at + 2), length = Be32(area, at + 6);
    if (length < name_offset || length < data_offset || length > left || name_offset < 10 ||
        data_offset <= name_offset) {
      out.broken = true;
      break;
    }
    const size_t nul = area.find('\0', at + name_offset);
    if (nul == std::string::npos || nul >= at + data_offset) {
      out.broken = true;
      break;
    }
    out.records.push_back({uint32_t(at), length, Be16(area, at + 4), area.substr(at + name_offset, nul - at - name_offset),
                           area.substr(at + data_offset, length - data_offset)});
    at += length;
  }
  return out;
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

const Ref* RefFind(const RefArea& r, const std::string& name, int type) {
  for (const Ref& x : r.records)
    if ((type < 0 || x.type == uint32_t(type)) && SameName(x.name, name)) return &x;
  return nullptr;
}

// The area with the first record of the name and type cut out; false when there is none.
bool RefRemove(std::string* area, const std::string& name, uint32_t type) {
  const RefArea walk = Walk(*area);
  const Ref* r = RefFind(walk, name, int(type));
  if (!r) return false;
  area->erase(r->offset, r->length);
  return true;
}

// Whether the header lets the file load, and the area after it.
bool RefLoad(const std::string& file, std::string* area) {
  if (file.size() < 4 || file[1] == 0 || uint8_t(file[0]) < 4 || uint8_t(file[0]) > file.size()) return false;
  *area = file.substr(uint8_t(file[0]));
  return true;
}

void CheckFile(const std::string& want, const char* step) {
  if (CertFuzzFile() != want) CertFuzzFail(std::string("certdb.dat differs from the rules after ") + step);
}

// A name the line editor takes back as typed and COM1 shows as it is: no BS, LF, CR, Esc or NUL,
// below the editor's 128 bytes.
bool Typeable(const std::string& name) {
  if (name.empty() || name.size() >= CERTDB_ENTRY_NAME_SIZE) return false;
  for (char c : name)
    if (c == 8 || c == '\n' || c == '\r' || c == 0x1b) return false;
  return true;
}

std::string RunMenu(const std::string& script) { return CertFuzzMenu(KeyCodes(script)); }

// Walk, find, exists and remove on an exact-size heap copy of the area.
void CheckApi(const std::string& area, const RefArea& ref) {
  uint8_t* copy = static_cast<uint8_t*>(malloc(area.size() ? area.size() : 1));
  memcpy(copy, area.data(), area.size());
  CertDb db = {};
  db.records = copy;
  db.used = db.capacity = uint32_t(area.size());
  uint32_t offset = 0;
  CertRecord record;
  size_t n = 0;
  for (CertWalk step; (step = CertDbNext(&db, &offset, &record)) != kWalkEnd;) {
    if (step == kWalkBroken) {
      if (!ref.broken || n != ref.records.size()) CertFuzzFail("the walk breaks where the rules do not");
      break;
    }
    if (n >= ref.records.size()) CertFuzzFail("the walk yields a record the rules do not");
    const Ref& r = ref.records[n++];
    if (record.offset != r.offset || record.length != r.length || record.type != r.type || record.name != r.name ||
        record.data_length != r.data.size() || memcmp(record.data, r.data.data(), r.data.size()) != 0)
      CertFuzzFail("a record differs from the rules");
  }
  if (n != ref.records.size() || (offset == db.used) == ref.broken) CertFuzzFail("the walk ends where the rules do not");
  for (const Ref& r : ref.records) {
    const Ref* first = RefFind(ref, r.name, int(r.type));
    if (CertDbExists(&db, r.name.c_str()) != RefFind(ref, r.name, -1)->data.size())
      CertFuzzFail("exists answers another length");
    for (uint32_t size : {uint32_t(first->data.size()), uint32_t(first->data.size() + 1)}) {
      char* buffer = static_cast<char*>(malloc(size ? size : 1));
      bool found = CertDbFind(&db, r.name.c_str(), r.type, buffer, size);
      if (found != (size > first->data.size())) CertFuzzFail("find answers wrongly for its buffer size");
      if (found && (memcmp(buffer, first->data.data(), first->data.size()) != 0 || buffer[first->data.size()] != 0))
        CertFuzzFail("find copies another text");
      free(buffer);
    }
  }
  if (!ref.records.empty()) {
    const Ref& r = ref.records[FuzzHash(copy, db.used) % ref.records.size()];
    std::string want = area;
    RefRemove(&want, r.name, r.type);
    if (!CertDbRemove(&db, r.name.c_str(), r.type)) CertFuzzFail("remove does not find a record");
    if (std::string(reinterpret_cast<char*>(copy), db.used) != want) CertFuzzFail("remove leaves another area");
  }
  free(copy);
}

void Exercise(const std::string& file, bool present) {
  std::string area;
  const bool loads = present && RefLoad(file, &area);
  const RefArea ref = Walk(area);
  if (loads) CheckApi(area, ref);

  // The loader's own load, from the file.
  {
    CertDb db;
    const uint32_t before = PoolFreeTotal(UserPool());
    CertLoad got = CertDbLoad(&db, CERTDB_FILE);
    if (got != (loads ? kLoadOk : present ? kLoadBad : kLoadMissing)) CertFuzzFail("load answers against the header rules");
    if (got == kLoadOk && (db.used != area.size() || memcmp(db.records, area.data(), area.size()) != 0 ||
                           db.capacity < db.used))
      CertFuzzFail("load holds another area");
    CertDbFree(&db);
    if (PoolFreeTotal(UserPool()) != before) CertFuzzFail("free kept memory");
  }

  // List: every certificate name that prints plainly appears, in file order; the broken line at the end.
  std::string out = RunMenu("10");
  if (!loads) {
    if (!Contains(out, "No certificates found\r\n")) CertFuzzFail("no database, but no such line");
  } else {
    size_t at = out.find("List of certificates:\r\n");
    if (at == std::string::npos) CertFuzzFail("no list");
    // A name with a line end in it could carry any line, and a name ending like the broken line
    // prints as one: then only the broken line's presence counts.
    bool plain = true;
    for (const Ref& r : ref.records) {
      if (r.type != kCertificate) continue;
      plain = plain && r.name.find_first_of("\r\n") == std::string::npos && r.name.find("broken?") == std::string::npos;
      if (!Typeable(r.name)) continue;
      at = out.find(r.name + "\r\n", at);
      if (at == std::string::npos) CertFuzzFail("a certificate is missing from the list: " + r.name);
    }
    const bool broken_line = Contains(out, "Error: Certificate database appears to be broken?\r\n");
    if (ref.broken ? !broken_line : plain && broken_line) CertFuzzFail("the broken line and the rules disagree");
  }
  std::string on_disk = present ? file : "<missing>";
  CheckFile(on_disk, "list");

  // View and remove the first certificate whose name can be typed.
  const Ref* pick = nullptr;
  for (const Ref& r : ref.records)
    if (r.type == kCertificate && Typeable(r.name)) pick = pick ? pick : &r;
  if (pick) {
    out = RunMenu("2" + pick->name + "\r0");
    const Ref* first = RefFind(ref, pick->name, kCertificate);
    if (first->data.size() < CERTDB_TEXT_SIZE) {
      if (!Contains(out, "Certificate: " + pick->name + "\r\n")) CertFuzzFail("view shows no certificate");
      if (RefFind(ref, pick->name, kPrivateKey) && !Contains(out, "Private key:\r\n")) CertFuzzFail("view hides the key line");
    } else if (!Contains(out, "Error: Unable to find certificate\r\n")) {
      CertFuzzFail("view of a text too big for the buffer");
    }
    CheckFile(on_disk, "view");
    std::string want = area;
    RefRemove(&want, pick->name, kCertificate);
    RefRemove(&want, pick->name, kPrivateKey);
    out = RunMenu("4" + pick->name + "\r0");
    if (!Contains(out, "Certificate removed\r\n")) CertFuzzFail("remove failed");
    area = want;
    on_disk = kCertHeader + area;
    CheckFile(on_disk, "remove");
  }

  // Add a certificate and its key under a name not in use, then edit it: new body, key deleted.
  char name[16];
  snprintf(name, sizeof(name), "fz%08x", FuzzHash(reinterpret_cast<const uint8_t*>(file.data()), file.size()));
  const std::string pem1 = "-----BEGIN X-----\rQUJD\r-----END X-----\r.\r", pem2 = "KEY\r.\r", pem3 = "NEW\r.\r";
  const RefArea now = Walk(area);
  const bool clash = RefFind(now, name, -1) != nullptr;
  // A file that is there but does not load is refused before the name is asked; behind a broken
  // record nothing is added, since no walk would reach it.
  const bool refused = present && !loads;
  const std::string ask = "3" + std::string(name) + "\r";
  out = RunMenu(refused ? "30" : clash ? ask + "0" : now.broken ? ask + pem1 + "0" : ask + pem1 + "y" + pem2 + "0");
  if (refused) {
    if (!Contains(out, "Error: Unable to open certificate database\r\n")) CertFuzzFail("add on a bad file");
    CheckFile(on_disk, "add on a bad file");
    return;
  }
  if (on_disk == "<missing>") on_disk = kCertHeader;  // made before the name is asked
  if (clash || now.broken) {
    if (!Contains(out, clash ? "already exists in the database\r\n" : "Error: Unable to add to certificate database\r\n"))
      CertFuzzFail(clash ? "add of a name in use" : "add behind a broken record");
    CheckFile(on_disk, "a refused add");
    return;
  }
  area += CertRecordBytes(kCertificate, name, "-----BEGIN X-----\r\nQUJD\r\n-----END X-----\r\n") +
          CertRecordBytes(kPrivateKey, name, "KEY\r\n");
  if (!Contains(out, "Certificate added\r\n")) CertFuzzFail("add failed");
  CheckFile(kCertHeader + area, "add");
  out = RunMenu("5" + std::string(name) + "\ry" + pem3 + "y0");
  if (!Contains(out, "Certificate edited\r\n")) CertFuzzFail("edit failed");
  RefRemove(&area, name, kCertificate);
  area += CertRecordBytes(kCertificate, name, "NEW\r\n");
  RefRemove(&area, name, kPrivateKey);
  CheckFile(kCertHeader + area, "edit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  CertFuzzSetup("certdb");
  CertFuzzStart(data, size);
  const std::string file(reinterpret_cast<const char*>(data), size);
  if (size) {
    HandleHeader* h = FAT_Open(FAT_DEFAULT_DRIVE, CERTDB_FILE, FAT_OPEN_WRITE | FAT_OPEN_ALWAYS);
    if (!h || FAT_Write(h, data, uint32_t(size)) != size || !FAT_Close(h)) CertFuzzFail("cannot write certdb.dat");
  }
  Exercise(file, size != 0);
  UnmountFuzzVolume();
  return 0;
}
