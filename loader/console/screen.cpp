// The local VGA text screen: a screen model that everything is written to, a mirror of what video
// memory holds, and the text writer with lazy scrolling between reserved rows.
#include "loader/console/console.h"
#include "loader/base/lib.h"
#include "loader/platform/platform.h"

namespace {

constexpr uint32_t kVideoMemory = 0xB8000u;
constexpr uint16_t kCrtIndex = 0x3D4;
constexpr uint16_t kCrtData = 0x3D5;
constexpr uint32_t kCells = CONSOLE_COLUMNS * CONSOLE_MAX_ROWS;
// Two 16-bit cells fit one unit, so an 80-column row is 40 units. Cell indexes are twice the unit
// indexes, and mixing the two up addresses the wrong row.
constexpr uint32_t kUnitsPerRow = CONSOLE_COLUMNS / 2;
constexpr uint16_t kBlank = 0x20;

// Two cells; the model and the mirror are compared and copied in these.
typedef uint32_t __attribute__((may_alias)) Unit;

// The writer leaves the cursor where the next byte would go, which can be one past the end:
// cursor_row may equal rows and, after a move, cursor_column may be 80. ScreenTextOut settles both
// before it stores anything.
struct ConsoleState {
  uint16_t columns, rows;
  uint8_t foreground, background, echo, normal_attribute;
  uint16_t cursor_row, cursor_column;
  bool hw_cursor;
  uint16_t reserved_top, reserved_bottom;
  uint8_t lower_limit;
  bool inverse;
  // Derived positions, in units from the start of each cell array.
  uint32_t region_start, region_units;
  // The part that ScreenTextOut copies after a scroll or a broken-up run. It equals the region
  // unless a lower limit is set.
  uint32_t window_start, window_units;
};

// The derived positions are those of the initial 80x25 state, so that output before the first
// clear is copied to the display too.
ConsoleState g_con = {80, 25, 7, 1, 1, 0x17, 0, 0, false, 0, 0, 0, false,
                      0, 25 * kUnitsPerRow, 0, 25 * kUnitsPerRow};
// Both arrays are sized for the largest row count, so a mode change never moves them, and aligned
// for access in 32-bit units.
uint16_t g_model[kCells] __attribute__((aligned(4)));
uint16_t g_mirror[kCells] __attribute__((aligned(4)));

Unit* ModelUnits() { return reinterpret_cast<Unit*>(g_model); }
Unit* MirrorUnits() { return reinterpret_cast<Unit*>(g_mirror); }
volatile uint32_t* VideoUnits() { return static_cast<volatile uint32_t*>(PhysPtr(kVideoMemory)); }

// Background in the high four bits, foreground in the low four: foreground 7 on background 1 gives
// 0x17.
uint8_t Attribute(uint8_t fg, uint8_t bg) { return static_cast<uint8_t>((bg << 4) | (fg & 0x0F)); }
uint8_t CallAttribute() { return Attribute(g_con.foreground, g_con.background); }
// The colours as they were before inverse mode swapped them.
uint8_t UninvertedAttribute() { return Attribute(g_con.background, g_con.foreground); }
uint16_t Cell(uint8_t attribute, uint8_t ch) { return static_cast<uint16_t>((attribute << 8) | ch); }
uint32_t RegionEndRow() { return g_con.rows - g_con.reserved_bottom; }

// Has to run after each change to rows, reservations or lower limit, since scrolling and copying
// use only the derived values. With 25 rows, 2 reserved on top and 1 at the bottom, the region is
// 22 rows: start 80, length 880 units. A lower limit of 5 then puts the window at (24 - 5) * 40 =
// 760, length 200.
void RecomputePositions() {
  uint32_t region_rows = RegionEndRow() - g_con.reserved_top;
  g_con.region_start = g_con.reserved_top * kUnitsPerRow;
  g_con.region_units = region_rows * kUnitsPerRow;
  // The lower window is counted from the bottom of the scroll region so that a bottom reservation
  // is never refreshed, and it never reaches above the region after a later reservation.
  uint32_t limit = g_con.lower_limit < region_rows ? g_con.lower_limit : region_rows;
  if (limit == 0) {
    g_con.window_start = g_con.region_start;
    g_con.window_units = g_con.region_units;
  } else {
    g_con.window_start = (RegionEndRow() - limit) * kUnitsPerRow;
    g_con.window_units = limit * kUnitsPerRow;
  }
}

// Video memory is slow and never read: only units that differ from the mirror are written.
void CopyChanged(uint32_t start, uint32_t units) {
  Unit* model = ModelUnits();
  Unit* mirror = MirrorUnits();
  volatile uint32_t* video = VideoUnits();
  for (uint32_t i = start; i < start + units; ++i) {
    // The mirror must change together with video memory; a unit updated in only one of them would
    // be skipped wrongly by a later comparison.
    if (model[i] != mirror[i]) {
      mirror[i] = model[i];
      video[i] = model[i];
    }
  }
}

// Writes without comparing, so the result is right even where the mirror no longer matches the
// display.
void CopyAll(uint32_t start, uint32_t units) {
  Unit* model = ModelUnits();
  Unit* mirror = MirrorUnits();
  volatile uint32_t* video = VideoUnits();
  for (uint32_t i = start; i < start + units; ++i) {
    mirror[i] = model[i];
    video[i] = model[i];
  }
}

// Takes cells, not units, which is why callers double region_start and region_units.
void FillModel(uint32_t first_cell, uint32_t cells, uint16_t value) {
  for (uint32_t i = first_cell; i < first_cell + cells; ++i) g_model[i] = value;
}

void PlaceHardwareCursor(uint16_t column, uint16_t row) {
  // The controller wants a linear cell position, sent as high byte then low byte: row 4, column 10
  // is 330, or 0x01 and 0x4A.
  uint16_t pos = static_cast<uint16_t>(row * CONSOLE_COLUMNS + column);
  PortWrite8(kCrtIndex, 0x0E);
  PortWrite8(kCrtData, static_cast<uint8_t>(pos >> 8));
  PortWrite8(kCrtIndex, 0x0F);
  PortWrite8(kCrtData, static_cast<uint8_t>(pos & 0xFF));
}

void SetHardwareCursor() { PlaceHardwareCursor(g_con.cursor_column, g_con.cursor_row); }

void FollowCursor() {
  if (g_con.hw_cursor) SetHardwareCursor();
}

// Moves the model only; the caller copies it to the display. The region must hold at least one
// row, or the length below would wrap; ConsoleReserveRows keeps it so.
void ScrollRegion(uint8_t fill_attribute) {
  uint32_t first = g_con.region_start * 2;
  uint32_t cells = g_con.region_units * 2;
  memmove(&g_model[first], &g_model[first + CONSOLE_COLUMNS],
          (cells - CONSOLE_COLUMNS) * sizeof(uint16_t));
  FillModel(first + cells - CONSOLE_COLUMNS, CONSOLE_COLUMNS, Cell(fill_attribute, kBlank));
}

void VideoCall(uint32_t ax, uint32_t bx) {
  RealModeRegs regs;
  memset(&regs, 0, sizeof(regs));
  regs.eax = ax;
  regs.ebx = bx;
  RealModeInt(0x10, &regs, &regs);
}

}  // namespace

void ScreenTextOut(const char* text) {
  if (text == nullptr || text[0] == 0) return;
  // Column 80 (after a move to the right) means the next character starts the next row.
  if (g_con.cursor_column >= CONSOLE_COLUMNS) {
    g_con.cursor_column = 0;
    ++g_con.cursor_row;
  }
  uint8_t attribute = CallAttribute();
  // p is the model index of the cursor and must move in step with cursor_row and cursor_column.
  // dirty and count describe the one run of cells to copy if no full refresh becomes necessary.
  uint32_t p = g_con.cursor_row * CONSOLE_COLUMNS + g_con.cursor_column;
  uint32_t dirty = p;
  uint32_t count = 0;
  bool line_break = false, printed = false, full = false;

  for (const char* s = text; *s; ++s) {
    // Scrolling waits for the next byte, so text ending in a newline on the last row leaves that
    // row visible until more output comes. A cursor inside the bottom reservation is also brought
    // back here, by a single scroll.
    if (g_con.cursor_row >= RegionEndRow()) {
      // Before anything is printed in this call, the new row takes the colour left by the previous
      // call; afterwards it takes this call's, without the inversion, so that an inverse bar does
      // not spill into the blank row.
      uint8_t fill = !printed ? g_con.normal_attribute
                              : (g_con.inverse ? UninvertedAttribute() : attribute);
      ScrollRegion(fill);
      g_con.cursor_row = static_cast<uint16_t>(RegionEndRow() - 1);
      p = g_con.cursor_row * CONSOLE_COLUMNS + g_con.cursor_column;
      // The scroll moved every row of the region, so the dirty run no longer covers what changed.
      full = true;
    } else if (g_con.reserved_top != 0 && g_con.cursor_row < g_con.reserved_top) {
      // Only possible before the first byte, so the dirty run starts here instead.
      g_con.cursor_row = g_con.reserved_top;
      p = g_con.cursor_row * CONSOLE_COLUMNS + g_con.cursor_column;
      dirty = p;
    }

    uint8_t ch = static_cast<uint8_t>(*s);
    if (ch == '\r') {
      p -= g_con.cursor_column;
      g_con.cursor_column = 0;
      line_break = true;
    } else if (ch == '\n') {
      // From row 2, column 5, p goes from 165 to 240, the start of row 3.
      p = p - g_con.cursor_column + CONSOLE_COLUMNS;
      g_con.cursor_column = 0;
      ++g_con.cursor_row;
      line_break = true;
    } else if (ch == '\b') {
      // A backspace stops at column 0 and does not go back to the previous row.
      if (g_con.cursor_column > 0) {
        --p;
        --g_con.cursor_column;
        // Erasing to the left of the starting point must pull the run's start back with it.
        if (p < dirty) dirty = p;
        ++count;
        g_model[p] = Cell(g_con.normal_attribute, kBlank);
        if (line_break) full = true;
      }
    } else {
      // Line breaks ahead of the first character changed no cells, so the run can start afresh
      // here. For "\r\nabc" from row 3, column 10, dirty moves from 250 to 320, and units 160 to
      // 163 are compared instead of the whole window.
      if (!printed && line_break) {
        line_break = false;
        dirty = p;
      }
      g_model[p++] = Cell(attribute, ch);
      ++count;
      // Wrapping here may leave cursor_row just past the region; the check at the top of the loop
      // handles it if another byte follows.
      if (++g_con.cursor_column >= CONSOLE_COLUMNS) {
        g_con.cursor_column = 0;
        ++g_con.cursor_row;
      }
      // Writing after a break that followed printed text may leave the run, so the window is
      // compared instead.
      if (line_break) full = true;
      printed = true;
    }
  }

  // Kept for the next call's backspaces and first scroll, with echo off as well.
  g_con.normal_attribute = g_con.inverse ? UninvertedAttribute() : attribute;
  if (!g_con.echo) return;

  if (full) {
    // With a lower limit set, region rows above the window stay out of date on the display until
    // ConsoleRefreshScreen.
    CopyChanged(g_con.window_start, g_con.window_units);
  } else {
    // 2 * count + 2 cells from the dirty start, rounded out to whole units, inside the region.
    uint32_t first = dirty / 2;
    uint32_t end = (dirty + 2 * count + 2 + 1) / 2;
    uint32_t region_end = g_con.region_start + g_con.region_units;
    if (end > region_end) end = region_end;
    // A run starting past the region's end would make the unsigned difference wrap, hence the
    // test.
    if (first < end) CopyChanged(first, end - first);
  }
  FollowCursor();
}

// Reserved rows keep their contents. The cursor goes to row 0 even when that is reserved; the next
// text moves it down to the first row of the region.
void ScreenClear() {
  RecomputePositions();
  g_con.cursor_row = 0;
  g_con.cursor_column = 0;
  g_con.foreground = 7;
  g_con.background = 1;
  uint16_t blank = Cell(0x17, kBlank);
  FillModel(g_con.region_start * 2, g_con.region_units * 2, blank);
  // With echo off only the model changes, so the mirror keeps matching video memory and a later
  // refresh finds every difference.
  if (g_con.echo) CopyAll(g_con.region_start, g_con.region_units);
}

// A refused position leaves the cursor unchanged. Reserved rows are accepted here, and the text
// writer corrects them.
bool ScreenMoveXY(uint8_t column, uint8_t row) {
  if (column >= CONSOLE_COLUMNS || row >= g_con.rows) return false;
  g_con.cursor_column = column;
  g_con.cursor_row = row;
  FollowCursor();
  return true;
}

// Directions 0 to 3 are up, down, right and left. Down and right stop one past the last row and
// column, which the writer resolves: 10 to the right from column 75 gives 80, and the next
// character starts the following row.
void ScreenRelativeMove(uint32_t direction, uint16_t count) {
  uint32_t row = g_con.cursor_row, column = g_con.cursor_column;
  switch (direction) {
    case 0: row = row > count ? row - count : 0; break;
    case 1: row = row + count < g_con.rows ? row + count : g_con.rows; break;
    case 2: column = column + count < CONSOLE_COLUMNS ? column + count : CONSOLE_COLUMNS; break;
    case 3: column = column > count ? column - count : 0; break;
    default: break;
  }
  g_con.cursor_row = static_cast<uint16_t>(row);
  g_con.cursor_column = static_cast<uint16_t>(column);
  FollowCursor();
}

void ScreenInvMode(bool on) {
  // A repeated call must not swap again, or it would undo the first.
  if (on == g_con.inverse) return;
  uint8_t fg = g_con.foreground;
  g_con.foreground = g_con.background;
  g_con.background = fg;
  g_con.inverse = on;
}

// Uses the current colours, swapped ones included, and leaves the cursor where it is. Rows outside
// the scroll region are ignored.
void ScreenClearLine(uint8_t row) {
  if (row < g_con.reserved_top || row >= RegionEndRow()) return;
  FillModel(row * CONSOLE_COLUMNS, CONSOLE_COLUMNS, Cell(CallAttribute(), kBlank));
  if (g_con.echo) CopyChanged(row * kUnitsPerRow, kUnitsPerRow);
}

// Moves only the visible cursor. The tracked position stays, and the next FollowCursor puts the
// hardware back there if the cursor is enabled.
void ScreenPlaceHardwareCursor(uint8_t column, uint8_t row) { PlaceHardwareCursor(column, row); }

// Registers 0x0A and 0x0B hold the cursor's first and last scan line; 0 to 15 gives a full block.
void ScreenEnableCursor() {
  PortWrite8(kCrtIndex, 0x0A);
  PortWrite8(kCrtData, 0x00);
  PortWrite8(kCrtIndex, 0x0B);
  PortWrite8(kCrtData, 0x0F);
  g_con.hw_cursor = true;
}

void ScreenDisableCursor() {
  PortWrite8(kCrtIndex, 0x0A);
  // Bit 5 of the start register switches the cursor off.
  PortWrite8(kCrtData, 0xFF);
  PortWrite8(kCrtIndex, 0x0B);
  PortWrite8(kCrtData, 0xFF);
  g_con.hw_cursor = false;
}

extern "C" {

uint8_t ConsoleGetCursorX() { return static_cast<uint8_t>(g_con.cursor_column); }
void ConsoleSetColor(uint32_t colour) { g_con.foreground = static_cast<uint8_t>(colour); }
void ConsoleSetBGColor(uint32_t colour) { g_con.background = static_cast<uint8_t>(colour); }
int ConsoleGetCursorStatus() { return g_con.hw_cursor ? 1 : 0; }
// Turning echo on copies nothing by itself; ConsoleRefreshScreen brings the display up to date.
void ConsoleSetScreenEcho(uint32_t flag) { g_con.echo = static_cast<uint8_t>(flag); }

void ConsoleSetResolution(uint32_t mode) {
  uint32_t current = g_con.rows == 25 ? 0 : 1;
  if (mode > 1 || mode == current) return;
  g_con.rows = mode == 0 ? 25 : 50;
  g_con.columns = CONSOLE_COLUMNS;
  g_con.reserved_top = 0;
  g_con.reserved_bottom = 0;
  g_con.lower_limit = 0;
  g_con.echo = 1;
  // The scan line choice takes effect at the next mode set, so it comes first. The mode set loads
  // its own font, so the 8x8 font must come after it.
  VideoCall(0x1202, 0x30);  // 400 scan lines
  VideoCall(0x0003, 0);     // mode 3, 80x25 colour text
  if (mode == 1) VideoCall(0x1112, 0x00);  // 8x8 font: 50 rows
  VideoCall(0x0500, 0);     // display page 0
  if (mode == 1) VideoCall(0x1003, 0x00);  // bright backgrounds instead of blinking
  RecomputePositions();
}

// 0 reserves at the top, 1 at the bottom. At least one row must remain to scroll: with 25 rows and
// 5 reserved at the bottom, 19 on top is accepted and 20 refused.
int ConsoleReserveRows(uint32_t which, uint32_t count) {
  if (which > 1 || count >= g_con.rows) return 0;
  uint32_t other = which == 0 ? g_con.reserved_bottom : g_con.reserved_top;
  if (count + other >= g_con.rows) return 0;
  if (which == 0) {
    g_con.reserved_top = static_cast<uint16_t>(count);
  } else {
    g_con.reserved_bottom = static_cast<uint16_t>(count);
  }
  RecomputePositions();
  return 1;
}

// The limit must be smaller than the scroll region; 0 makes the window the whole region again.
int ConsoleSetLowerScrollLim(uint32_t count) {
  uint8_t limit = static_cast<uint8_t>(count);
  if (limit >= g_con.rows - g_con.reserved_top - g_con.reserved_bottom) return 0;
  g_con.lower_limit = limit;
  RecomputePositions();
  return 1;
}

// Covers the whole region whatever the lower limit or echo setting, but not the reserved rows.
void ConsoleRefreshScreen(uint32_t full) {
  if (full) {
    CopyAll(g_con.region_start, g_con.region_units);
  } else {
    CopyChanged(g_con.region_start, g_con.region_units);
  }
}

}  // extern "C"

uint16_t ConsoleColumns() { return g_con.columns; }
uint16_t ConsoleRows() { return g_con.rows; }
// Can equal ConsoleRows() while a scroll is pending.
uint16_t ConsoleCursorRow() { return g_con.cursor_row; }
uint16_t ConsoleCursorColumn() { return g_con.cursor_column; }
uint8_t ConsoleForeground() { return g_con.foreground; }
uint8_t ConsoleBackground() { return g_con.background; }
uint8_t ConsoleAttribute() { return CallAttribute(); }
uint8_t ConsoleNormalAttribute() { return g_con.normal_attribute; }
bool ConsoleEcho() { return g_con.echo != 0; }
bool ConsoleInverse() { return g_con.inverse; }
uint16_t ConsoleReservedTop() { return g_con.reserved_top; }
uint16_t ConsoleReservedBottom() { return g_con.reserved_bottom; }
uint8_t ConsoleLowerScrollLimit() { return g_con.lower_limit; }

uint16_t ConsoleModelCell(uint16_t column, uint16_t row) {
  // Checked against the array's size, not the current mode, so rows beyond a 25-row screen can
  // still be read.
  if (column >= CONSOLE_COLUMNS || row >= CONSOLE_MAX_ROWS) return 0;
  return g_model[row * CONSOLE_COLUMNS + column];
}
