// The certificate database file and the certificate menu, read back by mtools and an independent
// reader of the file format.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "tests/unit/menu/certdb_fixture.h"

namespace certdb_test {
namespace {

// The whole text of one menu display up to its prompt. The echo of the chosen key follows
// directly, so tests join this with "1\r\n\n" and the like to check a complete session.
const std::string kMenu =
    "\r\n" MENU_RULE " Brevon Certificate management\r\n" MENU_RULE
    " 1. List certificates\r\n 2. View certificate\r\n 3. Add certificate\r\n 4. Remove certificate\r\n"
    " 5. Edit certificate\r\n 0. Return to main menu\r\n\n"
    "Select menu item: ";
// What leaving prints after the last prompt: the echoed 0 and two line ends.
const std::string kLeave = "0\r\n\r\n";
// Already has the "\r\n" line ends the database stores, so it serves as record data as it stands.
// PemKeys strips the "\r" when the same text is to be typed.
const std::string kSmallPem = "-----BEGIN X-----\r\nAAAA\r\n-----END X-----\r\n";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Walks an area given as bytes: the names of its records and whether the walk ended on a broken one.
struct Walk {
  std::vector<std::string> names;
  // Set when the walk stopped on a bad record; names then holds the good ones before it.
  bool broken = false;
};
// Builds a CertDb over a local string without any file. The string owns the bytes, so CertDbFree
// must not be called on it.
Walk WalkArea(const std::string& bytes) {
  CertDb db = {};
  std::string copy = bytes;
  db.records = reinterpret_cast<uint8_t*>(&copy[0]);
  db.used = db.capacity = bytes.size();
  Walk walk;
  uint32_t offset = 0;
  CertRecord record;
  // CertDbNext moves offset forward itself; the walk starts at 0 and must not touch it in between.
  for (CertWalk step; (step = CertDbNext(&db, &offset, &record)) != kWalkEnd;) {
    // A broken record is not the end value the loop tests for, so it has to leave here.
    if (step == kWalkBroken) {
      walk.broken = true;
      break;
    }
    walk.names.push_back(record.name);
  }
  return walk;
}

// Overwrites the whole-length field, bytes 6 to 9 of a record, high byte first: 5 becomes 00 00 00
// 05. The record is taken by value, so the caller's stays intact.
std::string WithLength(std::string record, uint32_t length) {
  for (int i = 0; i < 4; ++i) record[6 + i] = char(length >> (24 - 8 * i));
  return record;
}

TEST(CertDbRecords, WalkStopsAtTheFirstBrokenRecord) {
  // alpha takes 10 + 6 + 3 = 19 bytes with its data at 16; beta takes 10 + 5 + 2 = 17.
  const std::string a = Record(1, "alpha", "AAA"), b = Record(2, "beta", "BB");
  std::string unterminated = Record(1, "gamma", "");
  // The name fills bytes 10 to 14 and its NUL is byte 15, the last one as there is no data.
  // Without it no terminator is left inside the record.
  unterminated[10 + 5] = 'x';  // the name's NUL overwritten: the name runs into the data
  struct Case {
    const char* what;
    std::string area;
    std::vector<std::string> names;
    bool broken;
  };
  // Each bad length sits at an edge: 15 is one below alpha's data offset of 16, and b.size() + 1
  // is one byte more than the area has. A trailing good record, where there is one, must not be
  // reached.
  const Case cases[] = {
      {"empty", "", {}, false},
      {"two records", a + b, {"alpha", "beta"}, false},
      {"length 5 in the second", a + WithLength(b, 5) + a, {"alpha"}, true},
      {"length below the data offset", WithLength(a, 15) + b, {}, true},
      {"length 0", WithLength(a, 0), {}, true},
      {"length past the end", a + WithLength(b, b.size() + 1), {"alpha"}, true},
      {"fewer than 10 bytes left", a + b.substr(0, 9), {"alpha"}, true},
      {"name without its NUL", unterminated, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Walk walk = WalkArea(c.area);
    EXPECT_EQ(walk.names, c.names);
    EXPECT_EQ(walk.broken, c.broken);
  }
}

// The first byte of the file is the header's own length and the second the version. A load has to
// start the records after that length, not after a fixed four bytes.
TEST_F(CertDbTest, LoadChecksTheHeader) {
  struct Case {
    const char* what;
    std::string file;
    CertLoad result;
    uint32_t used;
  };
  const std::string r = Record(1, "web", "X");
  // The six-byte header carries two extra bytes that must not end up in the records. In the case
  // with 0x40 the header claims 64 bytes, but the file has 4 + 15 = 19.
  const Case cases[] = {
      {"header only", Header(), kLoadOk, 0},
      {"header and a record", Header() + r, kLoadOk, uint32_t(r.size())},
      {"longer header skipped", std::string("\x06\x01\x00\x00\xEE\xEE", 6) + r, kLoadOk, uint32_t(r.size())},
      {"version 0", std::string("\x04\x00\x00\x00", 4) + r, kLoadBad, 0},
      {"header length 3", std::string("\x03\x01\x00\x00", 4) + r, kLoadBad, 0},
      {"header longer than the file", std::string("\x40\x01\x00\x00", 4) + r, kLoadBad, 0},
      {"shorter than a header", std::string("\x04\x01", 2), kLoadBad, 0},
      {"empty file", "", kLoadBad, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutFile(CERTDB_FILE, c.file);
    CertDb db;
    EXPECT_EQ(CertDbLoad(&db, CERTDB_FILE), c.result);
    EXPECT_EQ(db.used, c.used);
    if (c.result == kLoadOk) {
      // The records are the tail of the file: with the six-byte header, 21 bytes less 15 used
      // leaves a start at 6.
      EXPECT_EQ(std::string(reinterpret_cast<char*>(db.records), db.used), c.file.substr(c.file.size() - c.used));
      // The buffer is sized from the whole file, header included, and goes up to the next multiple
      // of 4096 even from an exact one: 19 bytes give 4096, and 4096 bytes would give 8192.
      EXPECT_EQ(db.capacity, c.file.size() / 4096 * 4096 + 4096);
    } else {
      EXPECT_EQ(db.records, nullptr);
    }
    // Runs after refused loads too, where records is null.
    CertDbFree(&db);
  }
  // A missing file has its own result, apart from the bad ones above, because the menu words the
  // two differently in places.
  RemoveFile(CERTDB_FILE);
  CertDb db;
  EXPECT_EQ(CertDbLoad(&db, CERTDB_FILE), kLoadMissing);
}

// Follows one database in memory through adds, lookups and a removal, then saves it and checks the
// file with the independent reader. Capacities are checked on the way, since an add may have to
// enlarge the buffer.
TEST_F(CertDbTest, FindExistsAddRemoveAndGrowth) {
  ASSERT_TRUE(CertDbCreate(CERTDB_FILE));
  EXPECT_EQ(FileBytes(CERTDB_FILE), Header());
  CertDb db;
  ASSERT_EQ(CertDbLoad(&db, CERTDB_FILE), kLoadOk);
  EXPECT_EQ(db.capacity, 4096u);
  const std::string big(3000, 'b');
  // This and the next name differ just in case, which lookups ignore; the type is what keeps the
  // two records apart.
  ASSERT_TRUE(CertDbAdd(&db, "Web", kCertificate, "CERT", 4));
  ASSERT_TRUE(CertDbAdd(&db, "web", kPrivateKey, "KEY!!", 5));
  ASSERT_TRUE(CertDbAdd(&db, "big", kCertificate, big.data(), big.size()));
  ASSERT_TRUE(CertDbAdd(&db, "big2", kCertificate, big.data(), big.size()));  // past the first 4096
  // In use are 18 + 19 + 3014 = 3051 bytes, and big2 brings 3015 more: 6066 no longer fit in 4096.
  EXPECT_EQ(db.capacity, 4096u + 4096u);
  ASSERT_TRUE(CertDbAdd(&db, "huge", kCertificate, std::string(9000, 'h').data(), 9000));
  // The new record has 10 + 5 + 9000 = 9015 bytes, taking the use to 15081. The buffer grows by
  // 12288, which is 9015 rounded up to a multiple of 4096, and so reaches 20480.
  EXPECT_EQ(db.capacity, 8192u + 8192u + 4096u);

  char buffer[16];
  EXPECT_TRUE(CertDbFind(&db, "WEB", kCertificate, buffer, 5));  // data length 4 below 5: fits
  EXPECT_STREQ(buffer, "CERT");
  EXPECT_FALSE(CertDbFind(&db, "web", kCertificate, buffer, 4));  // no room for the terminator
  EXPECT_TRUE(CertDbFind(&db, "wEb", kPrivateKey, buffer, sizeof(buffer)));
  EXPECT_STREQ(buffer, "KEY!!");
  EXPECT_FALSE(CertDbFind(&db, "big", kPrivateKey, buffer, sizeof(buffer)));
  EXPECT_EQ(CertDbExists(&db, "WEB"), 4u);  // the first record of the name, of any type
  EXPECT_EQ(CertDbExists(&db, "BIG2"), 3000u);
  EXPECT_EQ(CertDbExists(&db, "none"), 0u);

  // Removing moves the following records down.
  EXPECT_FALSE(CertDbRemove(&db, "big", kPrivateKey));
  // Removal goes by name and type together, so the key stored as "web" stays and becomes the first
  // record in the saved file.
  EXPECT_TRUE(CertDbRemove(&db, "WEB", kCertificate));
  EXPECT_FALSE(CertDbFind(&db, "web", kCertificate, buffer, sizeof(buffer)));
  ASSERT_TRUE(CertDbSave(&db));
  CertDbFree(&db);
  std::vector<ReadRecord> records;
  ASSERT_TRUE(ReadBack(&records));
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].name, "web");
  EXPECT_EQ(records[0].type, 2u);
  EXPECT_EQ(records[0].data, "KEY!!");
  EXPECT_EQ(records[1].name, "big");
  EXPECT_EQ(records[2].name, "big2");
  // The last record was moved down by the removal and crossed two enlargements of the buffer; its
  // 9000 bytes must still be whole.
  EXPECT_EQ(records[3].data, std::string(9000, 'h'));
  EXPECT_FALSE(Exists("CERTDB.NEW"));
}

// A save writes a copy before it touches the database file, so a failure in the first two writes
// must leave the old bytes in place and no renamed copy behind.
TEST_F(CertDbTest, AFailedSaveLeavesTheOldFile) {
  const std::string old = Header() + Record(1, "old", kSmallPem);
  for (int failing_call : {1, 2}) {  // the header of the new file, then its records
    SCOPED_TRACE(failing_call);
    PutFile(CERTDB_FILE, old);
    CertDb db;
    ASSERT_EQ(CertDbLoad(&db, CERTDB_FILE), kLoadOk);
    ASSERT_TRUE(CertDbAdd(&db, "new", kCertificate, "N", 1));
    FailWriteAfter(failing_call);
    EXPECT_FALSE(CertDbSave(&db));
    // Clears the countdown in case the save stopped before reaching it, or a later write would
    // fail instead.
    FailWriteAfter(0);
    CertDbFree(&db);
    EXPECT_EQ(FileBytes(CERTDB_FILE), old);
    EXPECT_FALSE(Exists("CERTDB.NEW"));
  }
  // Through the menu: the failure line, and the old file as it was.
  FailWriteAfter(1);  // nothing left to write after the header
  // Removing the sole record empties the database, and the failing call is the header's write. The
  // countdown is used up by that failure, so it needs no reset afterwards.
  std::string out = RunMenu("4old\r0");
  EXPECT_TRUE(Contains(out, "Error: Unable to write certificate database\r\n")) << out;
  EXPECT_EQ(FileBytes(CERTDB_FILE), old);
  // The file's bytes can be right while the image has lost clusters or bad chains, which this
  // check would show.
  std::string report;
  EXPECT_EQ(Fsck(&report), 0) << report;
}

TEST_F(CertDbTest, MenuTextsAndInvalidChoice) {
  // Choices are single keys without Enter, so 9 and x are two separate wrong choices, each
  // followed by a fresh menu.
  std::string out = RunMenu("9x0");
  EXPECT_EQ(out, kMenu + MENU_INVALID + kMenu + MENU_INVALID + kMenu + kLeave);
}

TEST_F(CertDbTest, AddOnADriveWithoutTheFileAndTheReaderAgrees) {
  ASSERT_FALSE(Exists("CERTDB.DAT"));
  const std::string cert = Pem("cert"), key = Pem("key");
  // The script answers in the order of the questions: 3 to add, the name with Enter, the
  // certificate lines up to the ".", y for a key, the key lines, and 0 to leave.
  std::string out = RunMenu("3web\r" + PemKeys(cert) + "y" + PemKeys(key) + "0");
  EXPECT_TRUE(Contains(out, kMenu + "3\r\n\nName of certificate: web\r\nEnter PEM encoded certificate: (end with \".\")\r\n: "))
      << out;
  EXPECT_TRUE(Contains(out, "Add private key for the certificate? y\r\n"
                            "Enter the certificate PEM encoded private key: (end with \".\")\r\n: "))
      << out;
  EXPECT_TRUE(Contains(out, "Certificate added\r\n" + kMenu + kLeave)) << out;
  const std::string file = FileBytes(CERTDB_FILE);
  EXPECT_EQ(file.substr(0, 4), Header());
  // The certificate comes first and its key follows as a second record under the same name.
  EXPECT_EQ(file, Header() + Record(1, "web", PemData(cert)) + Record(2, "web", PemData(key)));
  std::vector<ReadRecord> records;
  ASSERT_TRUE(ReadBack(&records));
  ASSERT_EQ(records.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Type 1 is the certificate and type 2 the private key, so each type is its index plus one.
    EXPECT_EQ(records[i].type, i + 1);
    EXPECT_EQ(records[i].name, "web");
    EXPECT_EQ(records[i].name_offset, 10u);
    // The ten fixed bytes, three letters and the NUL: 10 + 3 + 1 = 14.
    EXPECT_EQ(records[i].data_offset, 14u);
    const std::string data = PemData(i == 0 ? cert : key);
    EXPECT_EQ(records[i].data, data);
    EXPECT_EQ(records[i].length, 14u + data.size());
  }
  std::string report;
  EXPECT_EQ(Fsck(&report), 0) << report;

  // One certificate alone, without a key.
  out = RunMenu("3solo\r" + PemKeys(cert) + "n0");
  EXPECT_TRUE(Contains(out, "Add private key for the certificate? n\r\nCertificate added\r\n")) << out;
  ASSERT_TRUE(ReadBack(&records));
  // ReadBack empties the list first, so these are the two records from before and the new one,
  // added at the end.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].name, "solo");
  EXPECT_EQ(records[2].type, 1u);
}

// The name is checked before any PEM text is asked for. Each script therefore goes straight from
// the name to the 0 that leaves; were the text asked for, that 0 would be taken as part of it and
// the menu would go on waiting.
TEST_F(CertDbTest, AddRefusals) {
  const std::string before = Header() + Record(1, "web", kSmallPem) + Record(2, "web", kSmallPem);
  PutFile(CERTDB_FILE, before);
  struct Case {
    const char* what;
    std::string keys;
    std::string line;
  };
  const Case cases[] = {
      {"same name in other case", "3WEB\r0", "Name of certificate: WEB\r\nError: A certificate with that name already exists in the database\r\n"},
      {"empty name", "3\r0", "Name of certificate: \r\nError: Illegal certificate name\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = RunMenu(c.keys);
    EXPECT_TRUE(Contains(out, c.line + kMenu + kLeave)) << out;
    // A refused add must not rewrite the file in any way.
    EXPECT_EQ(FileBytes(CERTDB_FILE), before);
  }
}

// A record added behind a broken one could never be listed, and a record cut short at the end of
// the file would take the new bytes in as its own: the add is refused and the file stays as it was.
TEST_F(CertDbTest, AddBehindABrokenRecordIsRefused) {
  // The second record is 10 + 4 + 60 = 74 bytes long. Cut to 30 it keeps its fixed part, its name
  // and 16 bytes of data, while its length field still says 74.
  const std::string a = Record(1, "first", "A"), cut = Record(1, "cut", std::string(60, 'C'));
  struct Case {
    const char* what;
    std::string file;
  };
  const Case cases[] = {
      {"record cut short at the end", Header() + a + cut.substr(0, 30)},
      {"length 5 in the second record", Header() + a + WithLength(Record(1, "second", "B"), 5)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutFile(CERTDB_FILE, c.file);
    std::string out = RunMenu("3new\r" + PemKeys(kSmallPem) + "0");
    // The refusal comes after the whole text was read, right behind the echoed ".", and no key
    // question is asked.
    EXPECT_TRUE(Contains(out, ": .\r\nError: Unable to add to certificate database\r\n" + kMenu + kLeave)) << out;
    EXPECT_EQ(FileBytes(CERTDB_FILE), c.file);
    // Editing the first certificate adds its new body behind the broken record too: refused.
    out = RunMenu("5first\ry" + PemKeys(kSmallPem) + "0");
    // An edit takes the old body out before adding the new one. As the add fails, the file has to
    // keep the old body.
    EXPECT_TRUE(Contains(out, "Error: Unable to edit certificate\r\n" + kMenu + kLeave)) << out;
    EXPECT_EQ(FileBytes(CERTDB_FILE), c.file);
    // What comes before the broken record can still be removed; the rest is kept as it is.
    out = RunMenu("4first\r0");
    EXPECT_TRUE(Contains(out, "Certificate removed\r\n")) << out;
    // Just the 17 bytes of the first record go; the broken one and all behind it are written back
    // byte for byte.
    EXPECT_EQ(FileBytes(CERTDB_FILE), Header() + c.file.substr(Header().size() + a.size()));
  }
}

// 520 lines of 64 characters: 34320 bytes with their line ends, more than the buffer holds.
std::string LongPem() {
  std::string pem;
  for (int i = 0; i < 520; ++i) pem += std::string(64, char('A' + i % 26)) + "\n";
  return pem;
}

// Too long an input must be refused as a whole, in either of the two texts an add reads. The
// longest input that fits is tried afterwards, so both sides of the limit are covered.
TEST_F(CertDbTest, PemInputOverTheBufferAddsNothing) {
  const std::string before = Header() + Record(1, "web", kSmallPem);
  struct Case {
    const char* what;
    std::string keys;
  };
  // In the second case the certificate itself was read in full before the key overflowed; it must
  // not be stored without its key. The closing 1 asks for the list, which shows where the menu
  // took up again.
  const Case cases[] = {
      {"certificate", "3big\r" + PemKeys(LongPem()) + "1"},
      {"private key", "3big\r" + PemKeys(kSmallPem) + "y" + PemKeys(LongPem()) + "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutFile(CERTDB_FILE, before);
    std::string out = RunMenu(c.keys + "0");
    // The rest of the paste is read up to its "." and does not reach the menu: the next key lists.
    EXPECT_TRUE(Contains(out, ": .\r\nError: Unable get lines (out of space?)\r\n" + kMenu +
                                  "1\r\n\nList of certificates:\r\nweb\r\n" + kMenu + kLeave))
        << out.substr(out.size() > 600 ? out.size() - 600 : 0);
    // Left-over characters of the paste would be taken as menu choices, and letters are wrong
    // ones.
    EXPECT_FALSE(Contains(out, MENU_INVALID));
    EXPECT_EQ(FileBytes(CERTDB_FILE), before);
  }
  // The largest text that fits: 32767 bytes and the terminator.
  std::string pem;
  for (int i = 0; i < 8191; ++i) pem += "AA\n";          // 8191 * 4 = 32764 bytes stored
  pem += "A\n";                                           // 3 more: 32767
  std::string out = RunMenu("3edge\r" + PemKeys(pem) + "n0");
  EXPECT_TRUE(Contains(out, "Certificate added\r\n")) << out.substr(out.size() - 400);
  std::vector<ReadRecord> records;
  ASSERT_TRUE(ReadBack(&records));
  // The loop put back the file with "web" before its last case and that case changed nothing, so
  // "web" is still the first record.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].data.size(), 32767u);
  EXPECT_EQ(records[1].data, PemData(pem));
}

// Lists files in several states through the menu. The title line tells a readable but empty
// database from one that is missing or refused, and names found before a broken record are still
// shown.
TEST_F(CertDbTest, ListAndBrokenDatabases) {
  struct Case {
    const char* what;
    std::string file;  // empty: no certdb.dat
    std::string shown;
  };
  const std::string a = Record(1, "first", "A"), k = Record(2, "first", "K"), b = Record(1, "second", "B");
  // "third" lies behind the broken record and must not be listed, though its own bytes are good. A
  // key is passed over without ending the walk, so "second" still appears.
  const Case cases[] = {
      {"no file", "", "No certificates found\r\n"},
      {"version 0", std::string("\x04\x00\x00\x00", 4) + a, "No certificates found\r\n"},
      {"keys not listed", Header() + a + k + b, "List of certificates:\r\nfirst\r\nsecond\r\n"},
      {"length 5 in the second record", Header() + a + WithLength(b, 5) + Record(1, "third", "C"),
       "List of certificates:\r\nfirst\r\nError: Certificate database appears to be broken?\r\n"},
      {"header only", Header(), "List of certificates:\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.file.empty()) {
      // Nothing is there to remove in the first case, which starts on a new disk image.
      if (Exists("CERTDB.DAT")) RemoveFile(CERTDB_FILE);
    } else {
      PutFile(CERTDB_FILE, c.file);
    }
    EXPECT_EQ(RunMenu("10"), kMenu + "1\r\n\n" + c.shown + kMenu + kLeave);
  }
  // The independent reader stops at the same record.
  std::vector<ReadRecord> records;
  bool broken = false;
  PutFile(CERTDB_FILE, Header() + a + WithLength(b, 5));
  // Stopping at a broken record counts as a successful read; the flag reports it.
  ASSERT_TRUE(ReadBack(&records, &broken));
  EXPECT_TRUE(broken);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "first");
}

TEST_F(CertDbTest, NamesAtTheirLengthLimit) {
  // With its NUL this fills the 128-byte buffer exactly. The "xyz" typed behind it is dropped, and
  // the Enter after that still ends the name.
  const std::string longest(127, 'n');
  // A 128-byte name buffer: the typed 130th character is not taken.
  std::string out = RunMenu("3" + longest + "xyz\r" + PemKeys(kSmallPem) + "n0");
  EXPECT_TRUE(Contains(out, "Certificate added\r\n")) << out;
  std::vector<ReadRecord> records;
  ASSERT_TRUE(ReadBack(&records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, longest);
  // The longest name puts the data at 138: ten fixed bytes, 127 letters and the NUL.
  EXPECT_EQ(records[0].data_offset, 10u + 128u);
  EXPECT_EQ(records[0].data, kSmallPem);
  // The same name finds it again, in any letter case; a one-character name works too.
  out = RunMenu("2" + std::string(127, 'N') + "\r0");
  // The heading repeats the name as it was typed, in capitals, not as it is stored.
  EXPECT_TRUE(Contains(out, "Certificate: " + std::string(127, 'N') + "\r\n" + kSmallPem + "\r\n" + kMenu)) << out;
  out = RunMenu("3a\r" + PemKeys(kSmallPem) + "n10");
  // The script's "n10" is three answers: no key, list, leave. New records go to the end, so "a"
  // comes second.
  EXPECT_TRUE(Contains(out, "List of certificates:\r\n" + longest + "\r\na\r\n")) << out;
}

TEST_F(CertDbTest, ViewShowsTheCertificateNotTheKey) {
  // The key's text is a word found nowhere else in the expected output, so that a leak of it can
  // be searched for.
  PutFile(CERTDB_FILE, Header() + Record(1, "web", kSmallPem) + Record(2, "web", "SECRET-KEY\r\n") +
                           Record(1, "plain", kSmallPem));
  struct Case {
    const char* what;
    std::string keys;
    std::string shown;
  };
  // A key is announced by its heading and an empty line; its data is left out. "Web" finds "web"
  // and is shown as typed.
  const Case cases[] = {
      {"with key", "2Web\r0", "Name of certificate: Web\r\nCertificate: Web\r\n" + kSmallPem + "Private key:\r\n\r\n"},
      {"without key", "2plain\r0", "Name of certificate: plain\r\nCertificate: plain\r\n" + kSmallPem + "\r\n"},
      {"unknown", "2none\r0", "Name of certificate: none\r\nError: Unable to find certificate\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out = RunMenu(c.keys);
    EXPECT_EQ(out, kMenu + "2\r\n\n" + c.shown + kMenu + kLeave);
    // The comparison above already covers this for the present texts; here the rule stands by
    // itself and holds if those texts change.
    EXPECT_FALSE(Contains(out, "SECRET"));
  }
  // The text goes out through the 1024-byte output buffer: the first 1023 characters of it.
  std::string long_text;
  // Forty lines of 64 bytes make 2560, well over the buffer. The 1023 bytes shown are 15 whole
  // lines and 63 bytes of the next, so the cut falls between its "\r" and "\n".
  for (int i = 0; i < 40; ++i) long_text += std::string(62, char('a' + i % 26)) + "\r\n";
  PutFile(CERTDB_FILE, Header() + Record(1, "long", long_text));
  EXPECT_EQ(RunMenu("2long\r0"), kMenu + "2\r\n\nName of certificate: long\r\nCertificate: long\r\n" +
                                     long_text.substr(0, 1023) + "\r\n" + kMenu + kLeave);
  RemoveFile(CERTDB_FILE);
  // Without a database no name is asked for, so the 0 goes straight to the menu.
  EXPECT_EQ(RunMenu("20"), kMenu + "2\r\n\nError: No certificate database was found\r\n" + kMenu + kLeave);
}

// One removal through the menu takes both records of a name, unlike CertDbRemove, which takes a
// single type. A name that has no certificate is refused even if it has a key.
TEST_F(CertDbTest, RemoveTakesTheKeyToo) {
  const std::string web = Record(1, "web", kSmallPem) + Record(2, "web", "KEY\r\n");
  const std::string other = Record(1, "other", kSmallPem);
  PutFile(CERTDB_FILE, Header() + web + other);
  std::string out = RunMenu("4WEB\r0");
  EXPECT_EQ(out, kMenu + "4\r\n\nCertificate to remove: WEB\r\nCertificate removed\r\n" + kMenu + kLeave);
  // The record behind the removed pair moves up to follow the header directly.
  EXPECT_EQ(FileBytes(CERTDB_FILE), Header() + other);
  // A name with only a key, and an unknown name: refused, nothing changes.
  const std::string only_key = Header() + other + Record(2, "lonely", "KEY\r\n");
  PutFile(CERTDB_FILE, only_key);
  for (const char* name : {"lonely", "none"}) {
    SCOPED_TRACE(name);
    out = RunMenu(std::string("4") + name + "\r0");
    EXPECT_TRUE(Contains(out, "Error: Unable to remove certificate\r\n" + kMenu)) << out;
    EXPECT_EQ(FileBytes(CERTDB_FILE), only_key);
  }
  RemoveFile(CERTDB_FILE);
  out = RunMenu("4web\r0");
  EXPECT_TRUE(Contains(out, "Error: Unable to open certificate database\r\n")) << out;
  // A removal that finds no database must not leave a new empty one.
  EXPECT_FALSE(Exists("CERTDB.DAT"));
}

// Goes through the answers an edit can get and checks the resulting file byte for byte, order of
// records included. The body question comes first. If a key exists, the menu then offers to delete
// it and, on n, to edit it; without a key it offers to add one.
TEST_F(CertDbTest, EditBodyAndKey) {
  const std::string body2 = "-----BEGIN Y-----\r\nBBBB\r\n-----END Y-----\r\n";
  // The same text as body2 with bare line feeds: this one is typed, body2 is what must be stored.
  const std::string keys2 = "-----BEGIN Y-----\nBBBB\n-----END Y-----\n";
  struct Case {
    const char* what;
    std::string start;
    std::string keys;
    std::string file;  // expected afterwards
    std::string line;  // expected in the output
  };
  const std::string cert = Record(1, "web", kSmallPem), key = Record(2, "web", "K\r\n");
  // A new body is removed and added again, so it lands behind the key in the first case. A
  // replaced key takes the name as typed, "WEB", while its certificate keeps "web". Where the
  // expected line ends with the menu, the edit stopped there without asking about a key.
  const Case cases[] = {
      {"new body, keep the key", Header() + cert + key, "5web\ry" + PemKeys(keys2) + "nn0",
       Header() + key + Record(1, "web", body2),
       "Edit certificate body? y\r\nEnter PEM encoded certificate: (end with \".\")\r\n"},
      {"delete the key", Header() + cert + key, "5web\rny0", Header() + cert,
       "Edit certificate body? n\r\nFound private key for the certificate, do you want to delete it? y\r\n"
       "Certificate edited\r\n"},
      {"replace the key", Header() + cert + key, "5WEB\rnny" + PemKeys(keys2) + "0",
       Header() + cert + Record(2, "WEB", body2),
       "Found private key for the certificate, do you want to delete it? n\r\n"
       "Do you want to edit the private key for the certificate? y\r\n"
       "Enter certificate PEM encoded private key: (end with \".\")\r\n"},
      {"add a key", Header() + cert, "5web\rny" + PemKeys(keys2) + "0", Header() + cert + Record(2, "web", body2),
       "No private key found, do you want to add one? y\r\nEnter certificate PEM encoded private key: (end with \".\")\r\n"},
      {"nothing changed", Header() + cert, "5web\rnn0", Header() + cert,
       "No private key found, do you want to add one? n\r\nCertificate edited\r\n"},
      {"unknown name", Header() + cert, "5none\r0", Header() + cert, "Error: Unable to find certificate\r\n"},
      {"body too long", Header() + cert + key, "5web\ry" + PemKeys(LongPem()) + "0", Header() + cert + key,
       "Error: Unable get lines (out of space?)\r\n" + kMenu},
      {"only a key: the body cannot be replaced", Header() + key, "5web\ry" + PemKeys(keys2) + "0", Header() + key,
       "Error: Unable to edit certificate\r\n" + kMenu},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutFile(CERTDB_FILE, c.start);
    std::string out = RunMenu(c.keys);
    EXPECT_TRUE(Contains(out, c.line)) << out;
    // The output is searched for one passage, so the full effect of the answers is judged by the
    // file.
    EXPECT_EQ(FileBytes(CERTDB_FILE), c.file);
  }
}

}  // namespace
}  // namespace certdb_test
