// Main menu item 7: the certificates and private keys in certdb.dat, entered by pasting PEM text.
// The database is loaded afresh for every operation and freed after it.
#include "certdb.h"

namespace {
const char* const kEnterCertificate = "Enter PEM encoded certificate: (end with \".\")\r\n";
const char* const kEnterKey = "Enter certificate PEM encoded private key: (end with \".\")\r\n";
const char* const kNoSpace = "Error: Unable get lines (out of space?)\r\n";
const char* const kNoMemory = "Error: Unable allocate memory!\r\n";
const char* const kCannotOpen = "Error: Unable to open certificate database\r\n";
const char* const kCannotWrite = "Error: Unable to write certificate database\r\n";
const char* const kNotFound = "Error: Unable to find certificate\r\n";

// The PEM text buffer; cleared before it goes back, it may have held a private key.
class TextBuffer {
 public:
  // The allocation can fail, so users test get() before reading any text.
  TextBuffer() : text_(static_cast<char*>(MallocHigh(CERTDB_TEXT_SIZE))) {}
  ~TextBuffer() {
    if (!text_) return;
    ZeroBytes(text_, CERTDB_TEXT_SIZE);
    FreeHigh(text_);
  }
  char* get() const { return text_; }

 private:
  char* text_;
};

// The database of one operation, freed when the operation ends.
class Loaded {
 public:
  // Zeroed at once, so that the destructor finds a null record area when no load took place.
  Loaded() { ZeroBytes(&db_, sizeof(db_)); }
  ~Loaded() { CertDbFree(&db_); }
  CertLoad Load() { return CertDbLoad(&db_, CERTDB_FILE); }
  CertDb* operator->() { return &db_; }
  CertDb* get() { return &db_; }

 private:
  CertDb db_;
};

// name must have room for CERTDB_ENTRY_NAME_SIZE bytes.
void ReadName(const char* prompt, char* name) {
  MenuPrint("%s", prompt);
  ConsoleGetString(name, CERTDB_ENTRY_NAME_SIZE);
}

bool HasRecord(CertDb* db, const char* name, uint32_t type) {
  CertRecord record;
  return CertDbFindRecord(db, name, type, &record);
}

// Asks, echoes the answer, and tells whether it was yes.
bool AskYes(const char* question) {
  // Any answer other than yes counts as no.
  MenuPrint("%s", question);
  if (YesNoPrompt() == kAnswerYes) {
    MenuPrint("y\r\n");
    return true;
  }
  MenuPrint("n\r\n");
  return false;
}

// Additions and removals stay in memory until this call; an operation that returns before it
// leaves the stored records as they were.
void Save(CertDb* db, const char* done) { MenuPrint("%s", CertDbSave(db) ? done : kCannotWrite); }

void List() {
  MenuPrint("1\r\n\n");
  Loaded db;
  // A missing file and an unreadable one get the same answer here.
  if (db.Load() != kLoadOk) {
    MenuPrint("No certificates found\r\n");
    return;
  }
  MenuPrint("List of certificates:\r\n");
  uint32_t offset = 0;
  CertRecord record;
  for (;;) {
    // Each step moves offset past the record it returns. Names ahead of a broken record have been
    // printed by the time the walk stops.
    CertWalk step = CertDbNext(db.get(), &offset, &record);
    if (step == kWalkEnd) return;
    if (step == kWalkBroken) {
      MenuPrint("Error: Certificate database appears to be broken?\r\n");
      return;
    }
    // Private keys are records of their own under the certificate's name, so they are passed over.
    if (record.type == kCertificate) MenuPrint("%s\r\n", record.name);
  }
}

void View() {
  MenuPrint("2\r\n\n");
  Loaded db;
  if (db.Load() != kLoadOk) {
    MenuPrint("Error: No certificate database was found\r\n");
    return;
  }
  char name[CERTDB_ENTRY_NAME_SIZE];
  ReadName("Name of certificate: ", name);
  TextBuffer text;
  if (!text.get()) {
    MenuPrint("%s", kNoMemory);
    return;
  }
  // This also fails when the text and its terminator do not fit the buffer, that is, from 32768
  // bytes of data on.
  if (!CertDbFind(db.get(), name, kCertificate, text.get(), CERTDB_TEXT_SIZE)) {
    MenuPrint("%s", kNotFound);
    return;
  }
  // Shows the name as typed; the stored one may differ in case, since the search ignores it.
  MenuPrint("Certificate: %s\r\n", name);
  MenuPrint("%s", text.get());
  // The key itself is never shown.
  if (HasRecord(db.get(), name, kPrivateKey)) MenuPrint("Private key:\r\n");
  MenuPrint("\r\n");
}

// Reads PEM text and adds it; false (with its line printed) on failure.
bool ReadAndAdd(CertDb* db, const char* name, uint32_t type, char* text, const char* failed) {
  // The record is added in memory only, and the caller has to save. Text that did not fit is
  // refused as a whole, never added in part.
  if (!ReadPemLines(text)) {
    MenuPrint("%s", kNoSpace);
    return false;
  }
  // Adding may move the record area, so a CertRecord obtained earlier must not be used afterwards.
  // It is also refused when a broken record stands in the area.
  if (CertDbAdd(db, name, type, text, TextLength(text))) return true;
  MenuPrint("%s", failed);
  return false;
}

void Add() {
  MenuPrint("3\r\n\n");
  Loaded db;
  CertLoad loaded = db.Load();
  // Only a missing file is made anew: an unreadable one is kept as it is.
  if (loaded == kLoadMissing) {
    if (!CertDbCreate(CERTDB_FILE)) {
      MenuPrint("Error: Unable to create certificate database\r\n");
      return;
    }
    // The new file holds just a header, so this second load yields an empty database with room for
    // records.
    loaded = db.Load();
  }
  if (loaded != kLoadOk) {
    MenuPrint("%s", kCannotOpen);
    return;
  }
  char name[CERTDB_ENTRY_NAME_SIZE];
  ReadName("Name of certificate: ", name);
  // The test covers both record types, so a private key stored alone under the name also blocks
  // it.
  if (CertDbExists(db.get(), name)) {
    MenuPrint("Error: A certificate with that name already exists in the database\r\n");
    return;
  }
  if (!*name) {
    MenuPrint("Error: Illegal certificate name\r\n");
    return;
  }
  MenuPrint("%s", kEnterCertificate);
  TextBuffer text;
  if (!text.get()) {
    MenuPrint("%s", kNoMemory);
    return;
  }
  const char* failed = "Error: Unable to add to certificate database\r\n";
  // Returning here frees the database without a save.
  if (!ReadAndAdd(db.get(), name, kCertificate, text.get(), failed)) return;
  if (AskYes("Add private key for the certificate? ")) {
    MenuPrint("Enter the certificate PEM encoded private key: (end with \".\")\r\n");
    // When the key fails, the certificate added a moment ago is not written either: both are
    // stored or neither.
    if (!ReadAndAdd(db.get(), name, kPrivateKey, text.get(), failed)) return;
  }
  Save(db.get(), "Certificate added\r\n");
}

void Remove() {
  MenuPrint("4\r\n\n");
  char name[CERTDB_ENTRY_NAME_SIZE];
  ReadName("Certificate to remove: ", name);
  Loaded db;
  if (db.Load() != kLoadOk) {
    MenuPrint("%s", kCannotOpen);
    return;
  }
  // The certificate decides: when there is none under the name, a key stored there alone stays.
  if (!CertDbRemove(db.get(), name, kCertificate)) {
    MenuPrint("Error: Unable to remove certificate\r\n");
    return;
  }
  CertDbRemove(db.get(), name, kPrivateKey);  // there may be none
  Save(db.get(), "Certificate removed\r\n");
}

// Replaces the record of the type with freshly read text.
bool Replace(CertDb* db, const char* name, uint32_t type, char* text, const char* failed) {
  // The new text is read completely before the old record is touched.
  if (!ReadPemLines(text)) {
    MenuPrint("%s", kNoSpace);
    return false;
  }
  // The new record goes to the end of the area, so the certificate moves to the end of the list.
  // If the add fails after the removal, the old record is gone from memory, but Edit then returns
  // without saving and the file keeps it.
  if (CertDbRemove(db, name, type) && CertDbAdd(db, name, type, text, TextLength(text))) return true;
  MenuPrint("%s", failed);
  return false;
}

void Edit() {
  MenuPrint("5\r\n\n");
  char name[CERTDB_ENTRY_NAME_SIZE];
  ReadName("Certificate to edit: ", name);
  Loaded db;
  if (db.Load() != kLoadOk) {
    MenuPrint("%s", kCannotOpen);
    return;
  }
  if (!CertDbExists(db.get(), name)) {
    MenuPrint("%s", kNotFound);
    return;
  }
  TextBuffer text;
  if (!text.get()) {
    MenuPrint("%s", kNoMemory);
    return;
  }
  // One text buffer serves the certificate and then the key; ReadPemLines starts it afresh each
  // time.
  if (AskYes("Edit certificate body? ")) {
    MenuPrint("%s", kEnterCertificate);
    if (!Replace(db.get(), name, kCertificate, text.get(), "Error: Unable to edit certificate\r\n")) return;
  }
  // Whether a key was there before this edit decides which questions follow.
  if (!HasRecord(db.get(), name, kPrivateKey)) {
    if (AskYes("No private key found, do you want to add one? ")) {
      MenuPrint("%s", kEnterKey);
      if (!ReadAndAdd(db.get(), name, kPrivateKey, text.get(), "Error: Unable to add private key to certificate\r\n"))
        return;
    }
  } else if (AskYes("Found private key for the certificate, do you want to delete it? ")) {
    // After a deletion no new key is asked for; adding one takes another edit.
    if (!CertDbRemove(db.get(), name, kPrivateKey)) {
      MenuPrint("Error: Unable to remove private key for the certificate\r\n");
      return;
    }
  } else if (AskYes("Do you want to edit the private key for the certificate? ")) {
    MenuPrint("%s", kEnterKey);
    if (!Replace(db.get(), name, kPrivateKey, text.get(), "Error: Unable to edit private key for the certificate\r\n"))
      return;
  }
  // Reached even when every question was answered no; the file is then rewritten with the same
  // records.
  Save(db.get(), "Certificate edited\r\n");
}

void PrintCertMenu() {
  MenuPrint("\r\n" MENU_RULE " Brevon Certificate management\r\n" MENU_RULE);
  MenuPrint(" 1. List certificates\r\n 2. View certificate\r\n 3. Add certificate\r\n 4. Remove certificate\r\n"
            " 5. Edit certificate\r\n 0. Return to main menu\r\n\n");
  MenuPrint("Select menu item: ");
}
}  // namespace

// Collects lines until one that is exactly ".", which is not stored. An immediate "." gives an
// empty text and counts as success.
bool ReadPemLines(char* buffer) {
  char line[CERTDB_LINE_SIZE];
  uint32_t length = 0;
  bool fits = true;
  buffer[0] = 0;
  for (;;) {
    MenuPrint(": ");
    ConsoleGetString(line, sizeof(line));
    if (TextEqual(line, ".")) return fits;
    // Past the end of the buffer the rest is still read up to its ".", so that pasted text does not
    // reach the menu as choices.
    const uint32_t n = TextLength(line);
    // The line, its two line-end characters and the terminator must fit. With 32700 bytes held, a
    // line of 65 ends at 32767 and is taken, with the terminator in the last byte; one of 66 is
    // refused. After one refusal no shorter line is taken, which would leave a gap in the text.
    if (!fits || length + n + 2 >= CERTDB_TEXT_SIZE) {
      fits = false;
      continue;
    }
    CopyBytes(buffer + length, line, n);
    // Three bytes include the terminator, so the buffer is a valid string after each line; length
    // stops before it and the next line overwrites it.
    CopyBytes(buffer + length + n, "\r\n", 3);
    length += n + 2;
  }
}

void CertMenu(void) {
  for (;;) {
    PrintCertMenu();
    // Each choice prints its own digit first. The breaks leave only the switch, so the menu is
    // drawn again after every operation until '0' returns.
    switch (ConsoleWaitKey()) {
      case '0': MenuPrint("0\r\n\r\n"); return;
      case '1': List(); break;
      case '2': View(); break;
      case '3': Add(); break;
      case '4': Remove(); break;
      case '5': Edit(); break;
      default: MenuPrint(MENU_INVALID); break;
    }
  }
}
