// certdb.dat: the named certificates and private keys the firewall core reads. A 4-byte header, then
// records back to back; numbers in records are big-endian.
#ifndef TOLVANRI_CERTDB_H
#define TOLVANRI_CERTDB_H
#include "menu.h"

#define CERTDB_FILE "certdb.dat"
#define CERTDB_NAME_SIZE 17u     // file name: up to 16 characters
#define CERTDB_TEXT_SIZE 32768u  // PEM input and output buffer
#define CERTDB_LINE_SIZE 256u
#define CERTDB_ENTRY_NAME_SIZE 128u

enum CertType { kCertificate = 1, kPrivateKey = 2 };

typedef struct CertDb {
  char file[CERTDB_NAME_SIZE];
  uint8_t* records;  // the record area, from MallocHigh
  uint32_t used;
  uint32_t capacity;
} CertDb;

// One record as seen in the area.
typedef struct CertRecord {
  uint32_t offset;  // of the record in the area
  uint32_t length;  // of the whole record
  uint32_t type;
  const char* name;
  const uint8_t* data;
  uint32_t data_length;
} CertRecord;

enum CertWalk { kWalkRecord, kWalkEnd, kWalkBroken };
// The record at *offset; on kWalkRecord *offset moves past it. A record that does not fit the area or
// whose offsets disagree with its length is broken, and no walk goes beyond it.
CertWalk CertDbNext(const CertDb* db, uint32_t* offset, CertRecord* record);

enum CertLoad { kLoadOk, kLoadMissing, kLoadBad };
// Takes up first what an unfinished save left: the first copy is deleted; the renamed one (extension
// "new") is deleted beside the file, and without the file becomes the file when it is complete.
CertLoad CertDbLoad(CertDb* db, const char* name);
bool CertDbCreate(const char* name);
bool CertDbFindRecord(const CertDb* db, const char* name, uint32_t type, CertRecord* record);
bool CertDbFind(const CertDb* db, const char* name, uint32_t type, char* buffer, uint32_t size);
uint32_t CertDbExists(const CertDb* db, const char* name);
bool CertDbAdd(CertDb* db, const char* name, uint32_t type, const char* text, uint32_t length);
bool CertDbRemove(CertDb* db, const char* name, uint32_t type);
// Writes a complete copy beside the file (extension "cpy"), then replaces the file whole with the same
// bytes; a power cut leaves the old or the new database under the name. When writing the file fails,
// the copy is renamed to extension "new" and then to the file's name.
bool CertDbSave(const CertDb* db);
void CertDbFree(CertDb* db);

// Reads PEM lines up to a line that is "." into buffer (CERTDB_TEXT_SIZE bytes), each line followed
// by "\r\n", terminated. False when the text does not fit.
bool ReadPemLines(char* buffer);

void CertMenu(void);
#endif
