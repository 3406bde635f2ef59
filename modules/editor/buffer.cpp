// The text as an array of lines, each with its own line end, so a file goes back out byte for byte.
#include "editor.h"

namespace {

// volatile: the module has no memmove of its own for the compiler to call.
void MoveBytes(char* to, const char* from, uint32_t n) {
  volatile char* t = to;
  if (to < from) {
    for (uint32_t i = 0; i < n; ++i) t[i] = from[i];
  } else {
    for (uint32_t i = n; i-- > 0;) t[i] = from[i];
  }
}

bool Reserve(Line* line, uint32_t length) {
  if (length <= line->capacity) return true;
  uint32_t capacity = line->capacity ? line->capacity : 16;
  while (capacity < length) {
    if (capacity > 0x7FFFFFFFu) return false;
    capacity *= 2;
  }
  char* text = static_cast<char*>(ReallocHigh(line->text, capacity));
  if (!text) return false;
  line->text = text;
  line->capacity = capacity;
  return true;
}

// Room for one more line at index at, every later line moved down.
bool InsertLine(Buffer* b, uint32_t at) {
  if (b->count == b->capacity) {
    uint32_t capacity = b->capacity * 2;
    if (capacity < b->capacity) return false;
    Line* lines = static_cast<Line*>(ReallocHigh(b->lines, capacity * sizeof(Line)));
    if (!lines) return false;
    b->lines = lines;
    b->capacity = capacity;
  }
  for (uint32_t i = b->count; i > at; --i) b->lines[i] = b->lines[i - 1];
  b->lines[at] = Line{nullptr, 0, 0, kEndNone};
  ++b->count;
  return true;
}

void RemoveLine(Buffer* b, uint32_t at) {
  FreeHigh(b->lines[at].text);
  for (uint32_t i = at; i + 1 < b->count; ++i) b->lines[i] = b->lines[i + 1];
  --b->count;
}

bool AppendText(Line* line, const char* text, uint32_t n) {
  if (!Reserve(line, line->length + n)) return false;
  MoveBytes(line->text + line->length, text, n);
  line->length += n;
  return true;
}

// The line end the file uses, from the first one loaded (Enter adds the same).
void NoteEnd(Buffer* b, LineEnd end) {
  if (b->count == 2) b->new_end = end;
}

bool EndLoadedLine(Buffer* b, LineEnd end) {
  if (!InsertLine(b, b->count)) return false;
  b->lines[b->count - 2].end = end;
  NoteEnd(b, end);
  return true;
}

}  // namespace

bool BufferInit(Buffer* b) {
  *b = Buffer{};
  b->capacity = 64;
  b->lines = static_cast<Line*>(MallocHigh(b->capacity * sizeof(Line)));
  if (!b->lines) return false;
  b->lines[0] = Line{nullptr, 0, 0, kEndNone};
  b->count = 1;
  b->new_end = kEndCrLf;
  return true;
}

void BufferFree(Buffer* b) {
  if (b->lines) {
    for (uint32_t i = 0; i < b->count; ++i) FreeHigh(b->lines[i].text);
    FreeHigh(b->lines);
  }
  *b = Buffer{};
}

// A CR at the end of a chunk stays in the line; the next chunk's first byte decides whether it was a
// line end (LF follows) or text.
bool BufferAppendBytes(Buffer* b, const char* data, uint32_t length) {
  uint32_t start = 0;
  for (uint32_t i = 0; i < length; ++i) {
    if (data[i] != '\n') continue;
    Line* last = &b->lines[b->count - 1];
    if (!AppendText(last, data + start, i - start)) return false;
    LineEnd end = kEndLf;
    if (last->length > 0 && last->text[last->length - 1] == '\r') {
      --last->length;
      end = kEndCrLf;
    }
    if (!EndLoadedLine(b, end)) return false;
    start = i + 1;
  }
  return AppendText(&b->lines[b->count - 1], data + start, length - start);
}

bool BufferFinishLoad(Buffer* b) {
  b->row = b->column = b->want_x = 0;
  b->changed = false;
  return true;
}

uint32_t BufferByteSize(const Buffer* b) {
  uint32_t size = 0;
  for (uint32_t i = 0; i < b->count; ++i) size += b->lines[i].length + b->lines[i].end;
  return size;
}

uint32_t DisplayColumn(const Line* line, uint32_t column) {
  uint32_t x = 0;
  for (uint32_t i = 0; i < column && i < line->length; ++i) x = line->text[i] == '\t' ? (x / 8 + 1) * 8 : x + 1;
  return x;
}

uint32_t ColumnAtDisplay(const Line* line, uint32_t x) {
  uint32_t at = 0;
  for (uint32_t i = 0; i < line->length; ++i) {
    uint32_t next = line->text[i] == '\t' ? (at / 8 + 1) * 8 : at + 1;
    if (next > x) return i;
    at = next;
  }
  return line->length;
}

bool BufferInsert(Buffer* b, char c) {
  Line* line = &b->lines[b->row];
  if (b->overwrite && b->column < line->length) {
    line->text[b->column] = c;
  } else {
    if (!Reserve(line, line->length + 1)) return false;
    MoveBytes(line->text + b->column + 1, line->text + b->column, line->length - b->column);
    line->text[b->column] = c;
    ++line->length;
  }
  ++b->column;
  b->want_x = DisplayColumn(line, b->column);
  b->changed = true;
  return true;
}

// The rest of the line moves to a new line below; the new line inherits the old one's end.
bool BufferNewLine(Buffer* b) {
  if (!InsertLine(b, b->row + 1)) return false;
  Line* line = &b->lines[b->row];
  Line* next = &b->lines[b->row + 1];
  uint32_t tail = line->length - b->column;
  if (!AppendText(next, line->text + b->column, tail)) {
    RemoveLine(b, b->row + 1);
    return false;
  }
  line->length = b->column;
  next->end = line->end;
  line->end = b->new_end;
  ++b->row;
  b->column = b->want_x = 0;
  b->changed = true;
  return true;
}

// Joins line at with the next one; the joined line keeps the next one's end.
static bool JoinWithNext(Buffer* b, uint32_t at) {
  Line* line = &b->lines[at];
  Line* next = &b->lines[at + 1];
  if (!AppendText(line, next->text, next->length)) return false;
  line->end = next->end;
  RemoveLine(b, at + 1);
  b->changed = true;
  return true;
}

bool BufferBackspace(Buffer* b) {
  if (b->column > 0) {
    Line* line = &b->lines[b->row];
    MoveBytes(line->text + b->column - 1, line->text + b->column, line->length - b->column);
    --line->length;
    --b->column;
    b->want_x = DisplayColumn(line, b->column);
    b->changed = true;
    return true;
  }
  if (b->row == 0) return true;
  uint32_t column = b->lines[b->row - 1].length;
  if (!JoinWithNext(b, b->row - 1)) return false;
  --b->row;
  b->column = column;
  b->want_x = DisplayColumn(&b->lines[b->row], column);
  return true;
}

bool BufferDelete(Buffer* b) {
  Line* line = &b->lines[b->row];
  // An edit ends a vertical move: the next one starts from where the cursor is now.
  b->want_x = DisplayColumn(line, b->column);
  if (b->column < line->length) {
    MoveBytes(line->text + b->column, line->text + b->column + 1, line->length - b->column - 1);
    --line->length;
    b->changed = true;
    return true;
  }
  if (b->row + 1 >= b->count) return true;
  return JoinWithNext(b, b->row);
}

void BufferMove(Buffer* b, uint32_t key, uint32_t page_rows) {
  bool vertical = false;
  switch (key) {
    case 0x101:  // Up
      if (b->row > 0) --b->row;
      vertical = true;
      break;
    case 0x102:  // Down
      if (b->row + 1 < b->count) ++b->row;
      vertical = true;
      break;
    case 0x105:  // Page Up
      b->row = b->row > page_rows ? b->row - page_rows : 0;
      vertical = true;
      break;
    case 0x106:  // Page Down
      b->row = b->row + page_rows < b->count ? b->row + page_rows : b->count - 1;
      vertical = true;
      break;
    case 0x103:  // Left: at the start of a line, to the end of the one above
      if (b->column > 0) {
        --b->column;
      } else if (b->row > 0) {
        --b->row;
        b->column = b->lines[b->row].length;
      }
      break;
    case 0x104:  // Right
      if (b->column < b->lines[b->row].length) {
        ++b->column;
      } else if (b->row + 1 < b->count) {
        ++b->row;
        b->column = 0;
      }
      break;
    case 0x107:  // Home
      b->column = 0;
      break;
    case 0x108:  // End
      b->column = b->lines[b->row].length;
      break;
    default:
      return;
  }
  if (vertical) {
    b->column = ColumnAtDisplay(&b->lines[b->row], b->want_x);
  } else {
    b->want_x = DisplayColumn(&b->lines[b->row], b->column);
  }
}
