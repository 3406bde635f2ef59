// Fuzz target of the text windows: the input is a script of calls with arguments of every kind
// (coordinates off the screen, sizes 0 and 65535, null, closed and never-made handles). After each
// call no screen cell outside the live windows may have changed; calls on a live window succeed and
// on anything else fail; a window is made exactly when it fits the screen and a slot is free; and
// after a refresh the window's rectangle on the screen shows its text as a reference model of the
// window holds it (unless a carriage return or backspace has moved the console's cursor since the
// screen was last cleared). One machine serves every input; each starts on a cleared screen with no
// windows.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "loader/base/handles.h"
#include "loader/base/settings.h"
#include "loader/boot/settings.h"
#include "loader/console/console.h"
#include "loader/console/input.h"
#include "loader/memory/memory.h"
#include "loader/platform/hw.h"
#include "loader/platform/sim/sim_io.h"
#include "tests/unit/machine.h"

namespace {
constexpr int kColumns = 80, kRows = 25, kSlots = 8;
constexpr uint32_t kPoolStart = 0x01000000, kPoolLength = 0x00400000;

// What a window holds, as the rules state it: cells row by row and the cursor. Text that runs past
// the last cell may be dropped or scroll the window (the rules leave it open): from then on the
// model no longer knows the window's cells and cursor, and only the screen outside is checked.
struct Model {
  HandleHeader* handle = nullptr;
  bool live = false;
  uint32_t top = 0, left = 0, height = 0, width = 0;
  uint32_t row = 0, column = 0;
  std::string cells;
  bool known = true;
  bool moves_cursor = false;  // holds a CR or BS, which move the console's cursor on refresh

  // Returns the position after the text.
  uint64_t Write(uint64_t at, const std::string& text) {
    const uint64_t end = cells.size();
    for (char c : text) {
      if (c == '\n') {
        at = (at / width + 1) * width;
        if (at > end) known = false;
        continue;
      }
      if (at >= end) {
        known = false;
        continue;
      }
      cells[at++] = c;
      if (c == '\r' || c == '\b') moves_cursor = true;
    }
    return at;
  }
  void ClearRow(uint32_t r) {
    for (uint32_t i = r * width; i < (r + 1) * width; ++i) cells[i] = ' ';
  }
};

struct State {
  Model windows[kSlots * 2];  // live windows and closed handles kept for later calls
  int count = 0;
  bool screen_follows = true;  // no CR or BS has reached the console since the last clear
};
State g;
HandleHeader g_never_made;  // looks like a handle but was never registered
bool g_trace = false;       // MONITOR_TWINDOW_TRACE=1: each call on standard error, to read a finding

void Trace(const char* call, const void* h, uint64_t a = 0, uint64_t b = 0, const std::string& text = "") {
  if (!g_trace) return;
  fprintf(stderr, "%s(%p, %llu, %llu, \"", call, h, static_cast<unsigned long long>(a), static_cast<unsigned long long>(b));
  for (unsigned char c : text) fprintf(stderr, c >= 0x20 && c < 0x7F && c != '\\' && c != '"' ? "%c" : "\\x%02x", c);
  fprintf(stderr, "\")\n");
}

[[noreturn]] void Fail(const char* what, int detail = -1) {
  fprintf(stderr, "monitor_twindow_fuzz: %s (%d)\n", what, detail);
  abort();
}

volatile uint16_t* Video() { return static_cast<volatile uint16_t*>(PhysPtr(0xB8000)); }

std::vector<uint16_t> Screen() {
  std::vector<uint16_t> cells(kColumns * kRows);
  for (int i = 0; i < kColumns * kRows; ++i) cells[i] = Video()[i];
  return cells;
}

bool InsideLiveWindow(int column, int row) {
  for (const Model& m : g.windows) {
    if (m.live && static_cast<uint32_t>(column) >= m.left && static_cast<uint32_t>(column) < m.left + m.width &&
        static_cast<uint32_t>(row) >= m.top && static_cast<uint32_t>(row) < m.top + m.height)
      return true;
  }
  return false;
}

void CheckOutside(const std::vector<uint16_t>& before) {
  const std::vector<uint16_t> after = Screen();
  for (int i = 0; i < kColumns * kRows; ++i)
    if (after[i] != before[i] && !InsideLiveWindow(i % kColumns, i / kColumns)) Fail("a cell outside every window changed", i);
}

void CheckShown(const Model& m) {
  if (!g.screen_follows || !m.known) return;
  for (uint32_t y = 0; y < m.height; ++y)
    for (uint32_t x = 0; x < m.width; ++x)
      if ((Video()[(m.top + y) * kColumns + m.left + x] & 0xFF) != static_cast<uint8_t>(m.cells[y * m.width + x]))
        Fail("the refreshed window is not what it holds", static_cast<int>((m.top + y) * kColumns + m.left + x));
}

int LiveCount() {
  int n = 0;
  for (const Model& m : g.windows) n += m.live;
  return n;
}

uint32_t Coordinate(FuzzedDataProvider& in) {
  static const uint32_t kEdges[] = {0, 1, 24, 25, 26, 49, 50, 79, 80, 81, 255, 65535, 65536, 0x7FFFFFFF, 0xFFFFFFFF};
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return kEdges[in.ConsumeIntegralInRange<size_t>(0, sizeof(kEdges) / sizeof(kEdges[0]) - 1)];
    case 1: return in.ConsumeIntegral<uint32_t>();
    default: return in.ConsumeIntegralInRange<uint32_t>(0, 30);
  }
}

std::string Text(FuzzedDataProvider& in) {
  std::string text;
  for (size_t n = in.ConsumeIntegralInRange<size_t>(0, 120); n; --n) {
    static const char kSpecial[] = {'\n', '\r', '\b', '\t', 0x1B, 0x7F};
    char c = in.ConsumeBool() ? kSpecial[in.ConsumeIntegralInRange<int>(0, 5)]
                              : static_cast<char>(in.ConsumeIntegralInRange<int>(0x20, 0xFF));
    text += c;
  }
  return text;
}

// A live window, a closed one, null, a never-made header or a wild pointer; and its model, if any.
HandleHeader* PickHandle(FuzzedDataProvider& in, Model** model) {
  *model = nullptr;
  const int kind = in.ConsumeIntegralInRange<int>(0, 9);
  if (kind == 7) return nullptr;
  if (kind == 8) return &g_never_made;
  if (kind == 9) return reinterpret_cast<HandleHeader*>(static_cast<uintptr_t>(in.ConsumeIntegral<uint32_t>()));
  if (!g.count) return nullptr;
  Model& m = g.windows[in.ConsumeIntegralInRange<int>(0, g.count - 1)];
  if (m.live) *model = &m;
  return m.handle;
}

// A handle that was closed may have come back for a newer window: then the newer one answers.
Model* LiveModelOf(HandleHeader* h) {
  for (Model& m : g.windows)
    if (m.live && m.handle == h) return &m;
  return nullptr;
}

bool Wild(HandleHeader* h) {
  if (!h || h == &g_never_made) return false;
  for (const Model& m : g.windows)
    if (m.handle == h) return false;
  return true;
}

void Create(FuzzedDataProvider& in) {
  const uint32_t flags = in.ConsumeIntegral<uint32_t>();
  const uint32_t top = Coordinate(in), left = Coordinate(in), height = Coordinate(in), width = Coordinate(in);
  HandleHeader* h = TWindowCreate(flags, top, left, height, width);
  if (g_trace) fprintf(stderr, "TWindowCreate(%u, %u, %u, %u, %u) = %p\n", flags, top, left, height, width, static_cast<void*>(h));
  const bool fits = height && width && static_cast<uint64_t>(top) + height <= kRows &&
                    static_cast<uint64_t>(left) + width <= kColumns;
  if ((h != nullptr) != (fits && LiveCount() < kSlots)) Fail("a window made against the rules", fits);
  if (!h) return;
  if (LiveModelOf(h)) Fail("a live window's handle given out again");
  Model* slot = nullptr;
  for (int i = 0; i < g.count && !slot; ++i)
    if (g.windows[i].handle == h) slot = &g.windows[i];  // a closed handle reused: its model starts anew
  if (!slot) {
    if (g.count == kSlots * 2) Fail("more handles than slots");
    slot = &g.windows[g.count++];
  }
  *slot = Model();
  slot->handle = h;
  slot->live = true;
  slot->top = top;
  slot->left = left;
  slot->height = height;
  slot->width = width;
  slot->cells.assign(height * width, ' ');
}

void Call(FuzzedDataProvider& in) {
  Model* m;
  HandleHeader* h = PickHandle(in, &m);
  if (!m) m = LiveModelOf(h);
  const int op = in.ConsumeIntegralInRange<int>(0, 10);
  int result = 0, expected = m ? 1 : 0;
  uint64_t trace_a = 0, trace_b = 0;
  std::string trace_text;
  switch (op) {
    case 0:
      result = TWindowDelete(h);
      if (m) m->live = false;
      break;
    case 1:
      // CloseHandle takes the handle's word for what it is: no wild pointers here.
      if (!Wild(h)) {
        result = CloseHandle(h);
        if (m) m->live = false;
      } else {
        result = expected;
      }
      break;
    case 2: result = TWindowResize(h); break;
    case 3: {
      const uint32_t row = Coordinate(in), column = Coordinate(in);
      result = TWindowCursorMove(h, row, column);
      trace_a = row;
      trace_b = column;
      if (m) {
        m->row = row > m->height ? m->height : row;
        m->column = column > m->width ? m->width : column;
      }
      break;
    }
    case 4: {
      const std::string text = Text(in);
      result = TWindowPrint(h, text.c_str());
      trace_text = text;
      if (m) {
        const uint64_t p = m->Write(static_cast<uint64_t>(m->row) * m->width + m->column, text);
        m->row = static_cast<uint32_t>(p / m->width);
        m->column = static_cast<uint32_t>(p % m->width);
      }
      break;
    }
    case 5: {
      const uint32_t row = Coordinate(in), column = Coordinate(in);
      const std::string text = Text(in);
      result = TWindowMPrint(h, row, column, text.c_str());
      trace_a = row;
      trace_b = column;
      trace_text = text;
      if (m) m->Write(static_cast<uint64_t>(row) * m->width + column, text);
      break;
    }
    case 6: result = TWindowChangeAttr(h, in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 1)
                                                           : in.ConsumeIntegral<uint32_t>());
      break;
    case 7:
      result = TWindowClear(h);
      if (m) m->cells.assign(m->cells.size(), ' ');
      break;
    case 8: {
      const uint32_t row = Coordinate(in);
      result = TWindowClearLine(h, row);
      trace_a = row;
      if (m && row >= m->height) expected = 0;
      if (m && row < m->height) m->ClearRow(row);
      break;
    }
    case 9:
      result = TWindowClearCurrentLine(h);
      if (m && !m->known) return;
      if (m && m->row >= m->height) expected = 0;
      if (m && expected) m->ClearRow(m->row);
      break;
    default:
      result = TWindowRefresh(h);
      if (m) {
        if (m->moves_cursor) g.screen_follows = false;
        CheckShown(*m);
      }
      break;
  }
  static const char* const kNames[] = {"TWindowDelete", "CloseHandle", "TWindowResize", "TWindowCursorMove",
                                       "TWindowPrint", "TWindowMPrint", "TWindowChangeAttr", "TWindowClear",
                                       "TWindowClearLine", "TWindowClearCurrentLine", "TWindowRefresh"};
  Trace(kNames[op], h, trace_a, trace_b, trace_text);
  if (result != expected) Fail("a call's result", op);
}

void Start() {
  for (Model& m : g.windows)
    if (m.live) TWindowDelete(m.handle);
  g = State();
  ConsoleInvMode(0);
  ConsoleClear();
  TWindowInit();
  SimUartTakeTransmitted(0);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StartPlatform();
  TimerInstall();
  SettingsLoadDefaults();
  LoaderConfig().serial_console = 1;
  SerialEnumeratePorts();
  HwEnableInterrupts();
  if (!VT100_Init(0, 115200, 0, 3, 0, 0) || PoolInit(UserPool(), kPoolStart, kPoolLength) != 1) {
    fprintf(stderr, "monitor_twindow_fuzz: no console or no user pool\n");
    abort();
  }
  ConsoleDisableCursor();
  g_trace = getenv("MONITOR_TWINDOW_TRACE") != nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  FuzzedDataProvider in(data, size);
  Start();
  while (in.remaining_bytes()) {
    const std::vector<uint16_t> before = Screen();
    const int what = in.ConsumeIntegralInRange<int>(0, 15);
    if (what == 0) {
      Create(in);
    } else if (what == 1) {
      Start();  // the screen cleared, the shadow reset, no windows
      Trace("ConsoleClear+TWindowInit", nullptr);
      continue;
    } else {
      Call(in);
    }
    CheckOutside(before);
    SimUartTakeTransmitted(0);
  }
  return 0;
}
