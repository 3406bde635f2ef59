// Shared state of the diagnostic log's three parts: the ring, the saving and the readers.
#pragma once
#include <stdint.h>
#include "loader/log/log.h"
#include "loader/platform/platform.h"

struct DConList;

struct DConEntry {
  DConEntry* next;      // newer
  DConEntry* previous;  // older
  DConList* owner;
  uint32_t system;
  uint32_t importance;
  ClockTime time;
  uint32_t references;
  uint32_t length;      // text with terminator; while filling, the room for the text
};

struct DConList {
  DConEntry* head;  // oldest
  DConEntry* tail;  // newest
  uint32_t count;
};

inline char* EntryText(DConEntry* e) { return reinterpret_cast<char*>(e + 1); }
inline const char* EntryText(const DConEntry* e) { return reinterpret_cast<const char*>(e + 1); }

DConList& LogList();
uint32_t& LogLostCount();
const char* LogSystemName(uint32_t index);
// The lost-messages entry, rebuilt with the current lost count and time.
DConEntry* LogLostEntry();
// "%04u-%02u-%02u %02u:%02u:%02u" of t, always 19 characters, in one static buffer.
const char* LogTimeText(const ClockTime& t);
// Unlinks every entry (the ring's space is free again) and tells the readers.
void LogEmpty();

// Readers: all slots free (start-up); forget an entry that leaves memory (null: every memory
// entry); give up their dcon.bin handles before the file is replaced or deleted.
void ReadersInit();
void ReadersForget(const DConEntry* entry);
void ReadersDropFiles();

// Saving: the start-up mend and check of dcon.bin; the mend alone (a lone dcon.tmp becomes
// dcon.bin, a dcon.tmp beside dcon.bin is a trimmed copy that never replaced it); how many of size
// bytes of dcon.bin hold whole records readers may show (a failed save leaves the rest).
void SaveInit();
void SaveMend();
uint32_t SaveValidBytes(uint32_t size);

// One record of dcon.bin passes when it holds its header and name and fits in what is left.
bool RecordValid(uint32_t length, uint32_t name_length, uint32_t left);
uint32_t ReadBigEndian32(const uint8_t* p);
// File reads of exactly n bytes, and reads that skip n bytes.
struct HandleHeader;
bool ReadExact(HandleHeader* file, void* buffer, uint32_t n);
bool SkipBytes(HandleHeader* file, uint32_t n);

// The log never changes the last error, whatever the file functions below it store.
struct KeepLastError {
  uint32_t saved;
  KeepLastError();
  ~KeepLastError();
};
