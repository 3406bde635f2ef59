// Forward-only scanner of element files: finds the first element of a name anywhere in the file and
// hands out its name="value" attributes. Nesting, closing tags, comments and entities mean nothing
// to it; a zero byte ends the data.
#include "loader/config/config.h"
#include "loader/base/lib.h"
#include "loader/storage/storage.h"

namespace {
constexpr uint32_t kWindowData = sizeof(SectionReader::window) - 1;  // the last byte stays zero

bool IsSpace(uint8_t c) { return c == ' ' || c == '\r' || c == '\n'; }

bool IsNameChar(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

uint32_t ReadSource(SectionReader* r, uint8_t* to, uint32_t room) {
  if (r->file) return FAT_Read(r->file, to, room);
  uint32_t n = r->text_left < room ? r->text_left : room;
  if (n) memcpy(to, r->text, n);
  r->text += n;
  r->text_left -= n;
  return n;
}

// Moves the unconsumed bytes to the start of the window and fills the room behind them.
void Refill(SectionReader* r) {
  uint32_t left = r->count - r->position;
  memmove(r->window, r->window + r->position, left);
  memset(r->window + left, 0, sizeof(r->window) - left);
  r->position = 0;
  r->count = left;
  if (left < kWindowData) r->count += ReadSource(r, r->window + left, kWindowData - left);
}

uint8_t Peek(SectionReader* r) {
  if (r->window[r->position] == 0) Refill(r);
  return r->window[r->position];
}

uint8_t Get(SectionReader* r) {
  uint8_t c = Peek(r);
  if (c) ++r->position;
  return c;
}

void SkipSpace(SectionReader* r) {
  while (IsSpace(Peek(r))) Get(r);
}

bool Start(SectionReader* r) {
  Refill(r);
  if (r->count) return true;
  ReaderClose(r);
  return false;
}
}  // namespace

bool ReaderOpen(const char* name, SectionReader* reader) {
  memset(reader, 0, sizeof(*reader));
  if (!name) return false;
  StrCopyBounded(reader->file_name, name, sizeof(reader->file_name));
  reader->file = FAT_Open(FAT_DEFAULT_DRIVE, reader->file_name, FAT_OPEN_READ);
  return reader->file && Start(reader);
}

bool ReaderOpenText(const void* text, uint32_t length, SectionReader* reader) {
  memset(reader, 0, sizeof(*reader));
  if (!text) return false;
  reader->text = static_cast<const uint8_t*>(text);
  reader->text_left = length;
  return Start(reader);
}

bool ReaderClose(SectionReader* reader) {
  if (reader->file) FAT_Close(reader->file);
  reader->file = nullptr;
  reader->text = nullptr;
  reader->text_left = 0;
  return true;
}

bool FindElement(SectionReader* r, const char* name) {
  if (!name) return false;
  StrCopyBounded(r->element_name, name, sizeof(r->element_name));
  uint32_t length = strlen(r->element_name);
  bool after_open = false;  // the last non-whitespace byte consumed was "<"
  for (;;) {
    uint8_t c = Peek(r);
    if (!c) return false;
    if (after_open && !IsSpace(c)) {
      if (r->count - r->position < length + 1) {
        Refill(r);
        if (r->count - r->position < length + 1) return false;
      }
      // Only the name's length is compared: a longer name that begins with it is found too.
      if (memcmp(r->window + r->position, r->element_name, length) == 0) {
        r->position += length;
        Refill(r);
        return true;
      }
    }
    Get(r);
    if (!IsSpace(c)) after_open = c == '<';
  }
}

bool ReadAttribute(SectionReader* r, char* name, uint32_t name_size, char* value, uint32_t value_size) {
  if (!name || !value || name_size == 0 || value_size == 0) return false;
  SkipSpace(r);
  uint32_t n = 0;
  while (IsNameChar(Peek(r))) {
    if (n + 1 >= name_size) return false;
    name[n++] = static_cast<char>(Get(r));
  }
  name[n] = 0;
  if (n == 0) return false;
  SkipSpace(r);
  if (Peek(r) != '=') return false;
  Get(r);
  SkipSpace(r);
  if (Peek(r) != '"') return false;
  Get(r);
  n = 0;
  for (;;) {
    uint8_t c = Get(r);
    if (c == 0) return false;
    if (c == '"') break;
    if (n + 1 >= value_size) return false;
    value[n++] = static_cast<char>(c);
  }
  value[n] = 0;
  return true;
}

bool MapValue(const ValueMap* map, const char* text, bool default_allowed, uint32_t* value) {
  const ValueMap* row = map;
  for (; row->text; ++row) {
    if (text && StrCaseCompare(row->text, text) == 0) {
      *value = row->value;
      return true;
    }
  }
  if (!default_allowed) return false;
  *value = row->value;
  return true;
}
