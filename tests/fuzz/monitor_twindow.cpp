// Fuzz target of the text windows and the status monitor: the input is a script of calls with
// arguments of every kind (coordinates off the screen, sizes 0 and 65535, null, closed and never-made
// handles, interfaces and states out of range, image files with damaged headers). After each call no
// screen cell outside the live windows may have changed; calls on a live window succeed and on
// anything else fail; a window is made exactly when it fits the screen and a slot is free; and after
// a refresh the window's rectangle on the screen shows its text as a reference model of the window
// holds it (unless a carriage return or backspace has moved the console's cursor since the screen
// was last cleared). The display module's model on COM2 must decode every byte the monitor sends
// as whole commands; an image upload succeeds exactly for a file that passes the header rules, and
// the module then holds the bit stream of a reference conversion. One machine serves every input;
// each starts on a cleared screen with no windows and a freshly powered display.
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
#include "loader/monitor/monitor.h"
#include "loader/platform/hw.h"
#include "loader/platform/sim/monitor_port.h"
#include "loader/platform/sim/sim_io.h"
#include "tests/fuzz/fuzz_volume.h"
#include "tests/unit/machine.h"

namespace {
constexpr int kColumns = 80, kRows = 25, kSlots = 8;
constexpr uint32_t kPoolStart = 0x01000000, kPoolLength = 0x00400000;
constexpr uint32_t kKernelStart = 0x00400000, kKernelLength = 0x00800000;
constexpr uint32_t kMonitorPort = 1;  // COM2
// The time an upload of a whole display takes at 19200 baud (about 1500 bytes each way), in ticks.
// The simulated line is instant: without the ticks, a script of uploads would set off the storm
// detection of the port's interrupt line, which no real line at that rate can.
constexpr uint32_t kUploadTicks = 100;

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

// The image file rules: smaller than 4095 bytes, "BM", 0 at 8, at most 122 x 32, one plane of one
// bit, no compression, and the pixel rows (each padded to 4 bytes) inside the file. Then the
// module's bit stream: bit x * height + y set for a 0 pixel, rows stored bottom row first.
bool ReferenceImage(const std::string& f, uint32_t* width, uint32_t* height, std::vector<uint8_t>* bits) {
  auto le = [&](size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(f[at + i]);
    return v;
  };
  if (f.size() >= 4095 || f.size() < 36 || f[0] != 'B' || f[1] != 'M' || le(8, 4) != 0) return false;
  const uint32_t offset = le(12, 4), w = le(20, 4), h = le(24, 4);
  if (w > 122 || h > 32 || le(28, 2) != 1 || le(30, 2) != 1 || le(32, 4) != 0) return false;
  const uint32_t stride = ((w + 7) / 8 + 3) & ~3u;
  if (offset > f.size() || h * stride > f.size() - offset) return false;
  bits->assign((w * h + 7) / 8, 0);
  for (uint32_t x = 0; x < w; ++x)
    for (uint32_t y = 0; y < h; ++y)
      if (!(static_cast<uint8_t>(f[offset + (h - 1 - y) * stride + x / 8]) & (0x80u >> (x % 8))))
        (*bits)[(x * h + y) / 8] |= static_cast<uint8_t>(1u << ((x * h + y) % 8));
  *width = w;
  *height = h;
  return true;
}

// An image file mostly by the rules, with fields and bytes changed as the input says.
std::string ImageFile(FuzzedDataProvider& in) {
  const uint32_t w = in.ConsumeIntegralInRange<uint32_t>(0, 130), h = in.ConsumeIntegralInRange<uint32_t>(0, 36);
  const uint32_t stride = ((w + 7) / 8 + 3) & ~3u;
  std::string f(64 + stride * h, '\0');
  auto put = [&](size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) f[at + i] = static_cast<char>(v >> (8 * i));
  };
  f[0] = 'B';
  f[1] = 'M';
  put(4, static_cast<uint32_t>(f.size()), 4);
  put(12, 64, 4);
  put(16, 40, 4);
  put(20, w, 4);
  put(24, h, 4);
  put(28, 1, 2);
  put(30, 1, 2);
  for (size_t i = 64; i < f.size(); ++i) f[i] = static_cast<char>(in.ConsumeIntegral<uint8_t>());
  for (int n = in.ConsumeIntegralInRange<int>(0, 3); n; --n)
    f[in.ConsumeIntegralInRange<size_t>(0, 40)] = static_cast<char>(in.ConsumeIntegral<uint8_t>());
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) f.resize(in.ConsumeIntegralInRange<size_t>(0, 5000), '\xff');
  return f;
}

bool WriteBootFile(const char* name, const std::string& content) {
  FAT_Delete(HALDRUNE_DEFAULT_DRIVE, name);
  HandleHeader* file = FAT_Open(HALDRUNE_DEFAULT_DRIVE, name, FAT_OPEN_WRITE | FAT_OPEN_CREATE_NEW);
  if (!file) return false;
  const bool written = FAT_Write(file, content.data(), static_cast<uint32_t>(content.size())) == content.size();
  return FAT_Close(file) && written;
}

void Monitor(FuzzedDataProvider& in) {
  const MonitorDisplay& d = SimMonitor();
  switch (in.ConsumeIntegralInRange<int>(0, 6)) {
    case 0: {
      const uint32_t count = in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, 9) : in.ConsumeIntegral<uint32_t>();
      if (SM_SetInterfaceCount(count) != (count <= 8 ? 1 : 0)) Fail("SM_SetInterfaceCount's result", count);
      break;
    }
    case 1: SM_SetCPULoad(in.ConsumeIntegral<uint8_t>()); break;
    case 2: SM_SetDropCount(in.ConsumeIntegral<uint8_t>()); break;
    case 3:
      SM_SetInterfaceLinkStatus(Coordinate(in) % 12, in.ConsumeBool() ? in.ConsumeIntegralInRange<int32_t>(-2, 6)
                                                                  : in.ConsumeIntegral<int32_t>());
      break;
    case 4: SM_SetInterfaceStat(Coordinate(in) % 12, Coordinate(in) % 3, in.ConsumeIntegral<uint8_t>()); break;
    case 5: SM_ShowStoredImage(Coordinate(in)); break;
    default: {
      const int which = in.ConsumeIntegralInRange<int>(0, 3);
      const char* name = which == 0 ? "FUZZ.BMP" : which == 1 ? "NONE.BMP" : which == 2 ? "" : nullptr;
      std::string file;
      if (which == 0) {
        file = ImageFile(in);
        if (!WriteBootFile(name, file)) Fail("the image file could not be written", static_cast<int>(GetLastError()));
      }
      int was_w = 0, was_h = 0;
      const bool had = d.Stored(1, &was_w, &was_h);
      uint8_t was[MonitorDisplay::kImageBytes];
      for (int i = 0; i < MonitorDisplay::kImageBytes; ++i) was[i] = d.StoredByte(1, i);
      uint32_t w = 0, h = 0;
      std::vector<uint8_t> bits;
      const bool valid = which == 0 && ReferenceImage(file, &w, &h, &bits);
      const int result = SM_InstallDefaultImage(name);
      for (uint32_t t = 0; t < kUploadTicks; ++t) SimRaiseIrq(0);
      if (g_trace) fprintf(stderr, "SM_InstallDefaultImage(%s) = %d, file %zu bytes\n", name ? name : "null", result, file.size());
      if (result != (valid ? 1 : 0)) Fail("SM_InstallDefaultImage's result", result);
      int got_w = 0, got_h = 0;
      if (valid) {
        if (!d.Stored(1, &got_w, &got_h) || got_w != static_cast<int>(w) || got_h != static_cast<int>(h))
          Fail("the module holds no image of the file's size");
        for (size_t i = 0; i < bits.size(); ++i)
          if (d.StoredByte(1, static_cast<int>(i)) != bits[i]) Fail("the stored bit stream differs", static_cast<int>(i));
      } else {
        bool same = d.Stored(1, &got_w, &got_h) == had && (!had || (got_w == was_w && got_h == was_h));
        for (int i = 0; same && i < MonitorDisplay::kImageBytes; ++i) same = d.StoredByte(1, i) == was[i];
        if (!same) Fail("a refused upload changed the stored image");
      }
      break;
    }
  }
  if (!d.Idle()) Fail("the monitor left a command unfinished");
  if (d.IgnoredBytes()) Fail("the module was sent bytes outside any command", static_cast<int>(d.IgnoredBytes()));
}

void Start() {
  for (Model& m : g.windows)
    if (m.live) TWindowDelete(m.handle);
  g = State();
  ConsoleInvMode(0);
  ConsoleClear();
  TWindowInit();
  SimUartTakeTransmitted(0);
  SerialClose(kMonitorPort);
  MonitorReset();
  SimMonitorAttach(static_cast<int>(kMonitorPort));
  if (!MonitorStart(kMonitorPort)) Fail("no monitor port");
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::vector<uint8_t> volume;
  if (!MakeFuzzVolume("monitor_twindow", &volume)) {
    fprintf(stderr, "monitor_twindow_fuzz: mkfs.fat failed\n");
    abort();
  }
  StartPlatform();
  if (PoolInit(UserPool(), kPoolStart, kPoolLength) != 1 || PoolInit(KernelPool(), kKernelStart, kKernelLength) != 1 ||
      PoolInit(LowPool(), LOW_POOL_START, 0x90000 - LOW_POOL_START) != 1) {
    fprintf(stderr, "monitor_twindow_fuzz: no pools\n");
    abort();
  }
  MountFuzzVolume(std::move(volume));
  TimerInstall();
  SettingsLoadDefaults();
  LoaderConfig().serial_console = 1;
  SerialEnumeratePorts();
  HwEnableInterrupts();
  if (!VT100_Init(0, 115200, 0, 3, 0, 0)) {
    fprintf(stderr, "monitor_twindow_fuzz: no console\n");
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
    const int what = in.ConsumeIntegralInRange<int>(0, 19);
    if (what == 0) {
      Create(in);
    } else if (what >= 16) {
      Monitor(in);
    } else if (what == 1) {
      Start();  // the screen cleared, the shadow reset, no windows
      Trace("ConsoleClear+TWindowInit", nullptr);
      continue;
    } else {
      Call(in);
    }
    CheckOutside(before);
    SimUartTakeTransmitted(0);
    SimUartTakeTransmitted(static_cast<int>(kMonitorPort));
  }
  return 0;
}
