// Text windows: rectangles of characters kept in memory and brought to the screen by comparing
// them with a shadow of what the windows last wrote there, so that a refresh sends only the cells
// that changed (through the console output, so the serial console follows).
#include "loader/base/handles.h"
#include "loader/console/console.h"
#include "loader/memory/memory.h"

namespace {
constexpr uint32_t kWindows = 8;
constexpr uint32_t kScreenColumns = 80, kScreenRows = 25;
constexpr uint32_t kScreenCells = kScreenColumns * kScreenRows;
constexpr uint8_t kBlank = 0x20;

struct WindowRecord {
  uint16_t left, right, top, bottom;
  uint16_t cursor_column, cursor_row;
  uint8_t attribute;
  uint8_t* characters;
  uint8_t* attributes;
  WindowRecord* next_free;
  uint32_t keep_cursor;
};

// The handle object; a slot is free while it has no record.
struct WindowSlot {
  HandleHeader header;
  WindowRecord* record;
};

WindowSlot g_slots[kWindows];
WindowRecord g_records[kWindows];
WindowRecord* g_free = nullptr;
bool g_set_up = false;
uint8_t g_shadow_characters[kScreenCells];
uint8_t g_shadow_attributes[kScreenCells];

void ResetShadow() {
  for (uint32_t i = 0; i < kScreenCells; ++i) {
    g_shadow_characters[i] = kBlank;
    g_shadow_attributes[i] = 0;
  }
}

void SetUpOnce() {
  if (g_set_up) return;
  g_set_up = true;
  g_free = nullptr;
  for (uint32_t i = kWindows; i-- > 0;) {
    g_records[i].next_free = g_free;
    g_free = &g_records[i];
    g_slots[i].record = nullptr;
  }
  ResetShadow();
}

// The record of an open window, or null for anything else (never dereferences a foreign pointer).
WindowRecord* Record(HandleHeader* handle) {
  if (!handle) return nullptr;
  for (WindowSlot& slot : g_slots) {
    if (handle == &slot.header) return slot.header.kind == HANDLE_TEXT_WINDOW ? slot.record : nullptr;
  }
  return nullptr;
}

uint32_t Width(const WindowRecord* w) { return static_cast<uint32_t>(w->right - w->left); }
uint32_t Height(const WindowRecord* w) { return static_cast<uint32_t>(w->bottom - w->top); }
uint32_t Cells(const WindowRecord* w) { return Width(w) * Height(w); }

void FillCells(WindowRecord* w, uint32_t first, uint32_t count) {
  for (uint32_t i = first; i < first + count; ++i) {
    w->characters[i] = kBlank;
    w->attributes[i] = 0;
  }
}

// Writes text from cell p and returns where it stopped. A position past the last cell stays at
// the first cell outside the window, and what would land there is dropped.
uint32_t WriteAt(WindowRecord* w, uint32_t p, const char* text) {
  const uint32_t width = Width(w), end = Cells(w);
  if (p > end) p = end;
  for (; text && *text; ++text) {
    if (*text == '\n') {
      p = (p / width + 1) * width;
      if (p > end) p = end;
      continue;
    }
    if (p >= end) continue;
    w->characters[p] = static_cast<uint8_t>(*text);
    w->attributes[p] = w->attribute;
    ++p;
  }
  return p;
}

void ReleaseRecord(WindowRecord* w) {
  FreeHigh(w->characters);
  FreeHigh(w->attributes);
  w->characters = w->attributes = nullptr;
  w->next_free = g_free;
  g_free = w;
}

// The inverse mode a cell needs; other attributes leave the console's mode as it is.
void MatchInverse(uint8_t attribute) {
  if (attribute > 1) return;
  bool inverse = attribute == 1;
  // Only a change is sent: each call would cost the serial console an escape sequence per cell.
  if (ConsoleInverse() != inverse) ConsoleInvMode(inverse ? 1 : 0);
}
}  // namespace

extern "C" {

void TWindowInit() {
  SetUpOnce();
  ResetShadow();
}

HandleHeader* TWindowCreate(uint32_t flags, uint32_t top, uint32_t left, uint32_t height, uint32_t width) {
  SetUpOnce();
  // Each bound on its own first, so that the sums below cannot wrap.
  if (height == 0 || width == 0 || height > kScreenRows || width > kScreenColumns || top >= kScreenRows ||
      left >= kScreenColumns || left + width > kScreenColumns || top + height > kScreenRows)
    return nullptr;
  WindowSlot* slot = nullptr;
  for (WindowSlot& s : g_slots) {
    if (!s.record) {
      slot = &s;
      break;
    }
  }
  if (!slot || !g_free) return nullptr;
  WindowRecord* w = g_free;
  uint8_t* characters = static_cast<uint8_t*>(MallocHigh(height * width));
  uint8_t* attributes = characters ? static_cast<uint8_t*>(MallocHigh(height * width)) : nullptr;
  if (!attributes) {
    FreeHigh(characters);  // nothing registered or taken yet: the slot and record stay free
    return nullptr;
  }
  g_free = w->next_free;
  w->next_free = nullptr;
  w->left = static_cast<uint16_t>(left);
  w->right = static_cast<uint16_t>(left + width);
  w->top = static_cast<uint16_t>(top);
  w->bottom = static_cast<uint16_t>(top + height);
  w->characters = characters;
  w->attributes = attributes;
  FillCells(w, 0, height * width);
  w->cursor_column = w->cursor_row = 0;
  w->attribute = 0;
  w->keep_cursor = flags & 1;
  RegisterHandle(&slot->header, HANDLE_TEXT_WINDOW, TWindowDelete);
  slot->record = w;
  return &slot->header;
}

int TWindowDelete(HandleHeader* window) {
  WindowRecord* w = Record(window);
  if (!w) return 0;
  ReleaseRecord(w);
  WindowSlot* slot = reinterpret_cast<WindowSlot*>(window);
  slot->record = nullptr;
  UnlinkHandle(window);
  window->close_op = nullptr;
  return 1;
}

int TWindowResize(HandleHeader* window) { return Record(window) ? 1 : 0; }

int TWindowCursorMove(HandleHeader* window, uint32_t row, uint32_t column) {
  WindowRecord* w = Record(window);
  if (!w) return 0;
  w->cursor_row = static_cast<uint16_t>(row > Height(w) ? Height(w) : row);
  w->cursor_column = static_cast<uint16_t>(column > Width(w) ? Width(w) : column);
  return 1;
}

int TWindowPrint(HandleHeader* window, const char* text) {
  WindowRecord* w = Record(window);
  if (!w) return 0;
  uint32_t p = WriteAt(w, w->cursor_row * Width(w) + w->cursor_column, text);
  w->cursor_row = static_cast<uint16_t>(p / Width(w));
  w->cursor_column = static_cast<uint16_t>(p % Width(w));
  return 1;
}

int TWindowMPrint(HandleHeader* window, uint32_t row, uint32_t column, const char* text) {
  WindowRecord* w = Record(window);
  if (!w) return 0;
  // In 64 bits, so that a huge row cannot wrap around into the window.
  uint64_t p = static_cast<uint64_t>(row) * Width(w) + column;
  WriteAt(w, p > Cells(w) ? Cells(w) : static_cast<uint32_t>(p), text);
  return 1;
}

int TWindowChangeAttr(HandleHeader* window, uint32_t attribute) {
  WindowRecord* w = Record(window);
  if (!w) return 0;
  w->attribute = static_cast<uint8_t>(attribute);
  return 1;
}

int TWindowClear(HandleHeader* window) {
  WindowRecord* w = Record(window);
  if (!w) return 0;
  FillCells(w, 0, Cells(w));
  return 1;
}

int TWindowClearLine(HandleHeader* window, uint32_t row) {
  WindowRecord* w = Record(window);
  if (!w || row >= Height(w)) return 0;
  FillCells(w, row * Width(w), Width(w));
  return 1;
}

int TWindowClearCurrentLine(HandleHeader* window) {
  WindowRecord* w = Record(window);
  if (!w) return 0;
  return TWindowClearLine(window, w->cursor_row);
}

int TWindowRefresh(HandleHeader* window) {
  WindowRecord* w = Record(window);
  if (!w) return 0;
  bool cursor_on = ConsoleGetCursorStatus() != 0;
  if (cursor_on && w->keep_cursor) ConsoleDisableCursor();
  const uint32_t width = Width(w), height = Height(w);
  for (uint32_t y = 0; y < height; ++y) {
    bool in_run = false;
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t i = y * width + x;
      uint32_t s = (w->top + y) * kScreenColumns + w->left + x;
      if (w->characters[i] == g_shadow_characters[s] && w->attributes[i] == g_shadow_attributes[s]) {
        in_run = false;
        continue;
      }
      g_shadow_characters[s] = w->characters[i];
      g_shadow_attributes[s] = w->attributes[i];
      // A backspace in the first column would blank the cell left of the window: it is not sent.
      const uint8_t c = w->characters[i];
      if (c == '\b' && x == 0) continue;
      MatchInverse(w->attributes[i]);
      if (!in_run) ConsoleMoveXY(w->left + x, w->top + y);
      // A control character may move the cursor instead of taking its cell (a carriage return, a
      // backspace, a tab on the terminal): what follows is placed again.
      in_run = c >= 0x20 && c != 0x7F;
      ConsolePutChar(c);
    }
  }
  if (w->keep_cursor) {
    if (cursor_on) ConsoleEnableCursor();
  } else {
    uint32_t column = w->left + w->cursor_column, row = w->top + w->cursor_row;
    if (column < kScreenColumns && row < kScreenRows) {
      ScreenPlaceHardwareCursor(static_cast<uint8_t>(column), static_cast<uint8_t>(row));
      if (SerialConsoleConfigured()) SerialConsoleCursorTo(static_cast<uint8_t>(column), static_cast<uint8_t>(row));
    }
  }
  return 1;
}

}  // extern "C"
