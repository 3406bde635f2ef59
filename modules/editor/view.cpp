// Drawing: the wanted screen is built row by row and compared with a shadow of what the screen
// shows, so only the cells that changed are written (the serial terminal sees little traffic).
#include "editor.h"

namespace {

char Shown(char c) {
  // Control bytes and bytes above 0x7E could be terminal commands on the serial console.
  unsigned char u = static_cast<unsigned char>(c);
  return u < 0x20 || u > 0x7E ? '?' : c;
}

uint32_t Append(char* out, uint32_t at, uint32_t size, const char* text) {
  while (*text && at + 1 < size) out[at++] = *text++;
  out[at] = 0;
  return at;
}

uint32_t AppendNumber(char* out, uint32_t at, uint32_t size, uint32_t value) {
  char digits[11];
  uint32_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (n > 0 && at + 1 < size) out[at++] = digits[--n];
  out[at] = 0;
  return at;
}

// One text row: the display columns left .. left + columns - 1 of the line, tabs expanded.
void TextRow(const View* v, const Line* line, char* want) {
  for (uint32_t x = 0; x < v->columns; ++x) want[x] = ' ';
  if (!line) return;
  uint32_t x = 0;
  for (uint32_t i = 0; i < line->length && x < v->left + v->columns; ++i) {
    char c = line->text[i];
    uint32_t next = c == '\t' ? (x / 8 + 1) * 8 : x + 1;
    for (; x < next; ++x) {
      if (x >= v->left && x < v->left + v->columns) want[x - v->left] = c == '\t' ? ' ' : Shown(c);
    }
  }
}

// The status line: the file name in inverse, the changed mark, the position and the keys plain, so
// that typing and moving, which change only those, need no attribute switch on the terminal. A
// message or question is inverse as a whole.
void StatusRow(const View* v, const Buffer* b, char* want, uint8_t* inverse) {
  char text[kMaxColumns + 1];
  uint32_t n = 0, label = 0;
  if (v->message[0]) {
    n = Append(text, 0, sizeof(text), " ");
    n = Append(text, n, sizeof(text), v->message);
    label = v->columns;
  } else {
    n = Append(text, 0, sizeof(text), " ");
    n = Append(text, n, sizeof(text), v->name);
    label = n + 1;
    n = Append(text, n, sizeof(text), b->changed ? " * " : "   ");
    n = Append(text, n, sizeof(text), " Line ");
    n = AppendNumber(text, n, sizeof(text), b->row + 1);
    n = Append(text, n, sizeof(text), "/");
    n = AppendNumber(text, n, sizeof(text), b->count);
    n = Append(text, n, sizeof(text), " Col ");
    n = AppendNumber(text, n, sizeof(text), DisplayColumn(&b->lines[b->row], b->column) + 1);
    n = Append(text, n, sizeof(text), b->overwrite ? " OVR" : " INS");
    n = Append(text, n, sizeof(text), "  ^S Save ^Q Quit ^G Keys");
  }
  for (uint32_t x = 0; x < v->columns; ++x) {
    want[x] = x < n ? Shown(text[x]) : ' ';
    inverse[x] = x < label ? 1 : 0;
  }
}

// Writes the runs of cells of one row that differ from the shadow. A gap of a few equal cells is
// written along with its run: cheaper than the cursor move to skip it.
void Update(View* v, uint32_t row, const char* want, const uint8_t* inverse) {
  constexpr uint32_t kGap = 4;
  auto same = [&](uint32_t x) { return v->known && v->cells[row][x] == want[x] && v->inverse[row][x] == inverse[x]; };
  uint32_t x = 0;
  while (x < v->columns) {
    if (same(x)) {
      ++x;
      continue;
    }
    uint32_t end = x + 1, gap = 0;
    for (uint32_t y = x + 1; y < v->columns && gap <= kGap; ++y) {
      if (same(y)) {
        ++gap;
      } else {
        end = y + 1;
        gap = 0;
      }
    }
    ConsoleMoveXY(x, row);
    // Each stretch of one attribute goes out as one text; the attribute is switched only when a
    // stretch needs the other one, and left as it is after the redraw: moving the cursor does not
    // depend on it.
    while (x < end) {
      char run[kMaxColumns + 1];
      uint32_t n = 0;
      const uint8_t attribute = inverse[x];
      for (; x < end && inverse[x] == attribute; ++x) {
        run[n++] = want[x];
        v->cells[row][x] = want[x];
        v->inverse[row][x] = attribute;
      }
      run[n] = 0;
      if (v->terminal_inverse != (attribute != 0)) {
        v->terminal_inverse = attribute != 0;
        ConsoleInvMode(attribute);
      }
      ConsoleTextOut(run);
    }
  }
}

// Scrolls so the cursor is on the screen; sideways in steps, so typing at the edge does not shift
// the line on every key.
void Follow(View* v, const Buffer* b) {
  uint32_t text_rows = v->rows - 1;
  if (b->row < v->top) v->top = b->row;
  if (b->row >= v->top + text_rows) v->top = b->row - text_rows + 1;
  uint32_t x = DisplayColumn(&b->lines[b->row], b->column);
  uint32_t step = v->columns / 4;
  if (x < v->left) v->left = x > step ? x - step : 0;
  if (x >= v->left + v->columns) v->left = x - v->columns + step + 1;
}

}  // namespace

void ViewInit(View* v, const char* name) {
  uint32_t capabilities[4] = {16, 0, 0, 0};
  v->columns = kMaxColumns;
  v->rows = 25;
  if (ConsoleGetCapabilities(3, capabilities)) {
    if (capabilities[1] >= 20 && capabilities[1] <= kMaxColumns) v->columns = capabilities[1];
    if (capabilities[2] >= 3 && capabilities[2] <= kMaxRows) v->rows = capabilities[2];
  }
  v->top = v->left = 0;
  v->known = false;
  v->terminal_inverse = false;
  v->name = name;
  v->message[0] = 0;
  v->asking_quit = false;
}

void ViewMessage(View* v, const char* text) { Append(v->message, 0, sizeof(v->message), text); }

void ViewDraw(View* v, const Buffer* b) {
  if (!v->known) {
    ConsoleInvMode(0);
    v->terminal_inverse = false;
    ConsoleClear();
    ConsoleEnableCursor();
    for (uint32_t row = 0; row < v->rows; ++row) {
      for (uint32_t x = 0; x < v->columns; ++x) v->cells[row][x] = ' ', v->inverse[row][x] = 0;
    }
    v->known = true;
  }
  Follow(v, b);
  char want[kMaxColumns];
  uint8_t inverse[kMaxColumns];
  // The status line goes first when the terminal is left inverse: its label may need that attribute.
  const bool status_first = v->terminal_inverse;
  if (status_first) {
    StatusRow(v, b, want, inverse);
    Update(v, v->rows - 1, want, inverse);
  }
  for (uint32_t x = 0; x < v->columns; ++x) inverse[x] = 0;
  for (uint32_t row = 0; row + 1 < v->rows; ++row) {
    uint32_t index = v->top + row;
    TextRow(v, index < b->count ? &b->lines[index] : nullptr, want);
    Update(v, row, want, inverse);
  }
  if (!status_first) {
    StatusRow(v, b, want, inverse);
    Update(v, v->rows - 1, want, inverse);
  }
  v->known = true;
  ConsoleMoveXY(DisplayColumn(&b->lines[b->row], b->column) - v->left, b->row - v->top);
}
