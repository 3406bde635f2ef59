// haldrune-sim: boots the loader on the simulated PC, with a live view of its screen.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <atomic>
#include <string>
#include <vector>
#include "loader/boot/boot.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/console/console.h"
#include "loader/platform/sim/monitor_port.h"
#include "loader/platform/sim/sim_io.h"
#include "loader/platform/sim/panel.h"
#include "loader/platform/sim/simtest.h"

extern "C" char __executable_start[], _end[], __export_dir[], __export_dir_end[];

namespace {
const char kUsage[] =
    "usage: haldrune-sim [--mem MIB] [--disk IMAGE] [--boot-drive N] [--attach DRIVE:IMAGE]...\n"
    "                    [--dump-screen FILE] [--dump-sysmsg FILE] [--timeout SEC] [--exit-on-halt] [--quiet]\n"
    "                    [--rtc YYYY-MM-DDTHH:MM:SS] [--rtc-busy] [--com1 SOCKET]\n"
    "                    [--reset-button pci|ri:SECONDS] [--no-reboot]\n"
    "                    [--board MODEL] [--panel SOCKET] [--lcd]\n"
    "                    [--monitor-display COM1-COM4] [--dump-monitor FILE] [--capture-monitor FILE]\n";
constexpr uint32_t kIdleTicks = 200;  // 2 s of halting with nothing but the timer: the loader is at rest
constexpr long kFrameNs = 50000000;  // live screen at 20 Hz
constexpr unsigned kLcdRows = 4;     // the boxed panel under the live screen

struct Options {
  uint32_t mem_mib = 128;
  const char* disk = nullptr;
  uint32_t boot_drive = 0x80;
  // Further disks: BIOS drive number and image file.
  struct Extra {
    uint32_t drive;
    const char* image;
  } extra[4] = {};
  int extra_count = 0;
  const char* dump_screen = nullptr;
  const char* dump_sysmsg = nullptr;
  const char* com1 = nullptr;  // a Unix socket for COM1's terminal: created, then waited on
  double timeout = 0;
  bool exit_on_halt = false;
  bool quiet = false;
  bool rtc_given = false;  // else the RTC starts at the host's UTC time
  SimRtcTime rtc{};
  bool rtc_busy = false;   // the update-in-progress bit stays set: the RTC cannot be read
  // The factory-reset button, held from power-on: on the chipset register or from RTS to RI of COM1.
  SimButtonWiring button = SimButtonWiring::kNone;
  uint32_t button_ticks = 0;
  bool no_reboot = false;  // a machine reset ends the process (exit status 3) instead of restarting
  uint32_t board = 0;      // the hardware model whose front panel is on the parallel port (0: none)
  const char* panel = nullptr;  // a Unix socket for the panel control: created, not waited on
  bool lcd = false;        // the LCD beside the live screen and in the screen dump
  // The status monitor's display module on a COM port (slot 0-3, -1 none): its pixels at the end
  // (PBM) and every byte the loader sent it.
  int monitor_slot = -1;
  const char* dump_monitor = nullptr;
  const char* capture_monitor = nullptr;
};
Options g_options;
bool g_live = false;
std::atomic<bool> g_dumped{false};

bool ParseNumber(const char* text, uint32_t low, uint32_t high, uint32_t* out) {
  if (!text) return false;
  char* end;
  errno = 0;
  unsigned long v = strtoul(text, &end, 0);
  if (errno || end == text || *end || v < low || v > high) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// "2009-05-20T12:00:00" (UTC), years 1900-9999, with the weekday it falls on (1 = Sunday).
bool ParseRtc(const char* text, SimRtcTime* out) {
  int y, mo, d, h, mi, s, n = 0;
  if (sscanf(text, "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n) != 6 || text[n]) return false;
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (y < 1900 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && leap) || h > 23 ||
      mi > 59 || s > 59 || h < 0 || mi < 0 || s < 0)
    return false;
  static const int kOffsets[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  int yy = mo < 3 ? y - 1 : y;
  int weekday = (yy + yy / 4 - yy / 100 + yy / 400 + kOffsets[mo - 1] + d) % 7;  // 0 = Sunday
  *out = {y, mo, d, h, mi, s, weekday + 1};
  return true;
}

bool ParseOptions(int argc, char** argv, Options* o) {
  const struct { const char* name; const char** slot; } kPaths[] = {
      {"--disk", &o->disk}, {"--dump-screen", &o->dump_screen}, {"--dump-sysmsg", &o->dump_sysmsg},
      {"--com1", &o->com1}, {"--panel", &o->panel},
      {"--dump-monitor", &o->dump_monitor}, {"--capture-monitor", &o->capture_monitor}};
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!strcmp(a, "--exit-on-halt")) {
      o->exit_on_halt = true;
      continue;
    }
    if (!strcmp(a, "--quiet")) {
      o->quiet = true;
      continue;
    }
    if (!strcmp(a, "--rtc-busy")) {
      o->rtc_busy = true;
      continue;
    }
    if (!strcmp(a, "--no-reboot")) {
      o->no_reboot = true;
      continue;
    }
    if (!strcmp(a, "--lcd")) {
      o->lcd = true;
      continue;
    }
    // Every other option takes a value.
    const char* value = ++i < argc ? argv[i] : nullptr;
    if (!value) return false;
    bool known = false;
    for (const auto& p : kPaths) {
      if (!strcmp(a, p.name)) {
        *p.slot = value;
        known = true;
      }
    }
    if (known) continue;
    if (!strcmp(a, "--mem")) {
      if (!ParseNumber(value, 2, 1023, &o->mem_mib)) return false;
    } else if (!strcmp(a, "--attach")) {
      const char* colon = strchr(value, ':');
      if (!colon || o->extra_count == 4) return false;
      std::string drive(value, colon);
      Options::Extra& e = o->extra[o->extra_count++];
      if (!ParseNumber(drive.c_str(), 0, 0xFF, &e.drive) || !colon[1]) return false;
      e.image = colon + 1;
    } else if (!strcmp(a, "--board")) {
      if (!SimPanelBoardByName(value, &o->board)) return false;
    } else if (!strcmp(a, "--boot-drive")) {
      if (!ParseNumber(value, 0, 0xFF, &o->boot_drive)) return false;
    } else if (!strcmp(a, "--rtc")) {
      if (!ParseRtc(value, &o->rtc)) return false;
      o->rtc_given = true;
    } else if (!strcmp(a, "--reset-button")) {
      const char* colon = strchr(value, ':');
      if (!colon || !ParseNumber(colon + 1, 0, 3600, &o->button_ticks)) return false;
      o->button_ticks *= 100;
      if (!strncmp(value, "pci:", 4)) o->button = SimButtonWiring::kPci;
      else if (!strncmp(value, "ri:", 3)) o->button = SimButtonWiring::kUartRi;
      else return false;
    } else if (!strcmp(a, "--monitor-display")) {
      if (strncmp(value, "COM", 3) != 0 || value[3] < '1' || value[3] > '4' || value[4]) return false;
      o->monitor_slot = value[3] - '1';
    } else if (!strcmp(a, "--timeout")) {
      char* end;
      o->timeout = strtod(value, &end);
      if (*end || !(o->timeout > 0)) return false;
    } else {
      return false;
    }
  }
  return true;
}

void WriteAll(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void WriteFile(const char* path, const char* text, size_t n) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  WriteAll(fd, text, n);
  close(fd);
}

// Also run from signal handlers and the monitor thread: no allocation, plain write(2).
void Dump() {
  if (g_dumped.exchange(true)) return;
  if (g_options.dump_screen) {
    static char text[80 * 50 + 64 + 256];
    size_t n = SimScreenTextTo(text, sizeof(text) - 256);
    if (g_options.lcd) {
      text[n++] = '\n';
      n += SimPanelTextTo(text + n, sizeof(text) - 1 - n);
    }
    text[n++] = '\n';
    WriteFile(g_options.dump_screen, text, n);
  }
  if (g_options.dump_monitor) {
    static uint8_t pbm[MonitorDisplay::kPbmSize];
    size_t n = SimMonitor().WritePbm(pbm, sizeof(pbm));
    WriteFile(g_options.dump_monitor, reinterpret_cast<const char*>(pbm), n);
  }
  if (g_options.dump_sysmsg) {
    const char* log = SysMsg_GetBuffer();
    WriteFile(g_options.dump_sysmsg, log, strlen(log));
  }
  if (g_live) {
    char tail[32];
    const unsigned below = SimVgaRows() + 1u + (g_options.lcd ? kLcdRows : 0u);
    int n = snprintf(tail, sizeof(tail), "\x1b[0m\x1b[%u;1H\x1b[?25h\r\n", below);
    WriteAll(1, tail, static_cast<size_t>(n));
  }
}

void OnTerminate(int sig) {
  Dump();
  _exit(128 + sig);
}

// Code page 437, the VGA character set, for the terminal.
const uint16_t kCp437[256] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640,
    0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8, 0x2191, 0x2193,
    0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC, 0x0020, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026,
    0x0027, 0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F, 0x0030, 0x0031, 0x0032, 0x0033,
    0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F, 0x0040,
    0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047, 0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D,
    0x004E, 0x004F, 0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057, 0x0058, 0x0059, 0x005A,
    0x005B, 0x005C, 0x005D, 0x005E, 0x005F, 0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F, 0x0070, 0x0071, 0x0072, 0x0073, 0x0074,
    0x0075, 0x0076, 0x0077, 0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2302, 0x00C7, 0x00FC,
    0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4,
    0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2,
    0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF,
    0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561,
    0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C,
    0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584,
    0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398,
    0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7,
    0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

void AppendUtf8(std::string& out, uint16_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// VGA colour numbers to ANSI ones (VGA: blue is 1 and red 4, ANSI the other way round).
const int kAnsiColour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

// The panel under the screen, with the terminal's line ends.
std::string PanelRows() {
  char text[256];
  size_t n = SimPanelTextTo(text, sizeof(text));
  std::string out = "\x1b[0m";
  for (size_t i = 0; i < n; ++i) {
    if (text[i] == '\n') out += "\x1b[K\r";
    out += text[i];
  }
  return out + "\x1b[K";
}

std::string Frame(const std::vector<uint16_t>& cells, unsigned rows, bool new_size, const std::string& panel) {
  std::string out = new_size ? "\x1b[0m\x1b[2J\x1b[H" : "\x1b[H";
  int attribute = -1;
  for (unsigned r = 0; r < rows; ++r) {
    for (unsigned c = 0; c < 80; ++c) {
      uint16_t cell = cells[r * 80 + c];
      int a = cell >> 8;
      if (a != attribute) {
        int fg = a & 0x0F, bg = (a >> 4) & 0x0F;
        char sgr[32];
        snprintf(sgr, sizeof(sgr), "\x1b[0;%d;%dm", (fg < 8 ? 30 : 90) + kAnsiColour[fg & 7],
                 (bg < 8 ? 40 : 100) + kAnsiColour[bg & 7]);
        out += sgr;
        attribute = a;
      }
      AppendUtf8(out, kCp437[cell & 0xFF]);
    }
    if (r + 1 < rows) out += "\x1b[0m\r\n";
    attribute = -1;
  }
  if (!panel.empty()) out += "\x1b[0m\r\n" + panel;
  unsigned pos = (SimCrtRegister(0x0E) << 8) | SimCrtRegister(0x0F);
  char cursor[40];
  bool hidden = (SimCrtRegister(0x0A) & 0x20) != 0;
  snprintf(cursor, sizeof(cursor), "\x1b[0m\x1b[%u;%uH\x1b[?25%c", pos / 80 + 1, pos % 80 + 1, hidden ? 'l' : 'h');
  return out + cursor;
}

double Seconds(const timespec& from) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - from.tv_sec) + (now.tv_nsec - from.tv_nsec) / 1e9;
}

// The monitor thread: the live screen and the time limit.
void* Monitor(void*) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  std::vector<uint16_t> shown;
  std::string shown_panel;
  unsigned shown_rows = 0;
  const volatile uint16_t* video = static_cast<const volatile uint16_t*>(PhysPtr(0xB8000));
  for (;;) {
    if (g_options.timeout > 0 && Seconds(start) >= g_options.timeout) {
      Dump();
      _exit(0);
    }
    if (g_live) {
      unsigned rows = SimVgaRows();
      std::vector<uint16_t> cells(rows * 80);
      for (size_t i = 0; i < cells.size(); ++i) cells[i] = video[i];
      std::string panel = g_options.lcd ? PanelRows() : std::string();
      if (rows != shown_rows || cells != shown || panel != shown_panel) {
        std::string frame = Frame(cells, rows, rows != shown_rows, panel);
        WriteAll(1, frame.data(), frame.size());
        shown.swap(cells);
        shown_panel.swap(panel);
        shown_rows = rows;
      }
    }
    timespec pause{0, kFrameNs};
    nanosleep(&pause, nullptr);
  }
}

void StartMonitor() {
  // Signals belong to the simulated CPU's thread.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  pthread_t thread;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_create(&thread, &attr, Monitor, nullptr);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// COM1's terminal on a socket. A thread moves bytes between the socket and two rings; the simulated
// CPU moves them between the rings and the UART after every timer interrupt, which also reaches code
// that polls without halting. Nothing on the CPU's side allocates: it runs in interrupt context.
template <size_t N>
struct Ring {
  char bytes[N];
  std::atomic<size_t> head{0}, tail{0};  // head: next write, tail: next read (one writer, one reader)
  size_t Push(const char* p, size_t n) {
    size_t h = head.load(), t = tail.load(), i = 0;
    for (; i < n && h - t < N; ++i, ++h) bytes[h % N] = p[i];
    head.store(h);
    return i;
  }
  size_t Pop(char* p, size_t n) {
    size_t h = head.load(), t = tail.load(), i = 0;
    for (; i < n && t < h; ++i, ++t) p[i] = bytes[t % N];
    tail.store(t);
    return i;
  }
  size_t Room() const { return N - (head.load() - tail.load()); }
};
int g_com1 = -1;
Ring<4096> g_com1_in, g_com1_out;

void* Com1Thread(void*) {
  char buffer[4096];
  for (;;) {
    pollfd p{g_com1, POLLIN, 0};
    if (poll(&p, 1, 5) > 0) {
      ssize_t n = recv(g_com1, buffer, g_com1_in.Room() < sizeof(buffer) ? g_com1_in.Room() : sizeof(buffer), 0);
      if (n == 0) return nullptr;  // the terminal went away
      if (n > 0) g_com1_in.Push(buffer, static_cast<size_t>(n));
    }
    size_t n = g_com1_out.Pop(buffer, sizeof(buffer));
    if (n) WriteAll(g_com1, buffer, n);
  }
}

void Com1Irq(uint32_t irq, uint32_t* entry) {
  IrqEntry(irq, entry);
  if (irq != 0) return;
  // No more than the receiver holds: its interrupt cannot be taken inside this one.
  char buffer[1024];
  size_t room = SimUartReceiveRoom(0);
  size_t n = g_com1_in.Pop(buffer, room < sizeof(buffer) ? room : sizeof(buffer));
  if (n) SimUartReceiveBytes(0, buffer, n);
  room = g_com1_out.Room();
  n = SimUartTakeTransmittedTo(0, buffer, room < sizeof(buffer) ? room : sizeof(buffer));
  if (n) g_com1_out.Push(buffer, n);
}

// A listening Unix stream socket at path (replacing a stale one), or -1.
int ListenOn(const char* path) {
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (listener < 0) return -1;
  if (strlen(path) >= sizeof(addr.sun_path)) {
    close(listener);
    return -1;
  }
  strcpy(addr.sun_path, path);
  unlink(path);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(listener, 4) != 0) {
    close(listener);
    return -1;
  }
  return listener;
}

// Starts fn(arg) on a detached thread that takes no signals: they belong to the simulated CPU.
bool StartThread(void* (*fn)(void*), void* arg) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  pthread_t thread;
  bool started = pthread_create(&thread, nullptr, fn, arg) == 0;
  if (started) pthread_detach(thread);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return started;
}

bool ConnectCom1(const char* path) {
  int listener = ListenOn(path);
  if (listener < 0) return false;
  g_com1 = accept(listener, nullptr, nullptr);
  close(listener);
  if (g_com1 < 0) return false;
  bool started = StartThread(Com1Thread, nullptr);
  if (started) SimSetIrqHook(Com1Irq);
  return started;
}

// The front panel's control socket: any number of clients, one thread each, one reply line per
// command line: "press up|down|left|right" (held until "release"), "release", "lcd".
constexpr size_t kPanelLineMax = 256;

std::string PanelCommand(const std::string& line) {
  static const struct {
    const char* name;
    uint8_t button;
  } kButtons[] = {{"up", SIM_BUTTON_UP}, {"down", SIM_BUTTON_DOWN}, {"left", SIM_BUTTON_LEFT}, {"right", SIM_BUTTON_RIGHT}};
  if (line == "lcd") return SimPanelReply();
  if (line == "release") {
    SimPanelHold(0);
    return "ok";
  }
  if (line.compare(0, 6, "press ") == 0) {
    for (const auto& b : kButtons) {
      if (line.compare(6, std::string::npos, b.name) == 0) {
        SimPanelHold(static_cast<uint8_t>(SimPanelHeld() | b.button));
        return "ok";
      }
    }
    return "error: unknown button";
  }
  return "error: unknown command";
}

void* PanelClient(void* arg) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  std::string line;
  bool overlong = false;
  char buffer[512];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] != '\n') {
        if (line.size() < kPanelLineMax) line += buffer[i];
        else overlong = true;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string reply = (overlong ? std::string("error: line too long") : PanelCommand(line)) + "\n";
      for (size_t at = 0; at < reply.size();) {
        ssize_t w = send(fd, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        at += static_cast<size_t>(w);
      }
      line.clear();
      overlong = false;
    }
  }
  close(fd);
  return nullptr;
}

void* PanelListener(void* arg) {
  const int listener = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return nullptr;
    }
    if (!StartThread(PanelClient, reinterpret_cast<void*>(static_cast<intptr_t>(fd)))) close(fd);
  }
}

bool ServePanel(const char* path) {
  int listener = ListenOn(path);
  return listener >= 0 && StartThread(PanelListener, reinterpret_cast<void*>(static_cast<intptr_t>(listener)));
}

int g_capture = -1;
void Capture(uint8_t byte) {
  char c = static_cast<char>(byte);
  WriteAll(g_capture, &c, 1);
}

bool AttachMonitor() {
  if (g_options.monitor_slot < 0) return !g_options.dump_monitor && !g_options.capture_monitor;
  SimMonitorAttach(g_options.monitor_slot);
  if (!g_options.capture_monitor) return true;
  g_capture = open(g_options.capture_monitor, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (g_capture < 0) return false;
  SimMonitorSetTap(Capture);
  return true;
}

void SetRtcFromHost() {
  time_t now = time(nullptr);
  tm t;
  gmtime_r(&now, &t);
  SimSetRtc({t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_wday + 1});
}

// The machine's settings after SimInit, at power-on and after every reset (the RTC keeps running).
void PowerOn(bool again) {
  SimLogPortWrites(false);
  SimTrapFaults(true);
  SimSetRtcUpdateInProgress(g_options.rtc_busy);
  SimSetHaltForeverBlocks(!g_options.exit_on_halt);
  if (g_options.exit_on_halt) SimSetIdleHaltLimit(kIdleTicks);
  SimPanelSetup(SimPanelBoardOf(g_options.board));
  if (again) return;
  if (g_options.rtc_given) SimSetRtc(g_options.rtc);
  else SetRtcFromHost();
  if (g_options.button != SimButtonWiring::kNone) {
    SimResetButtonWire(g_options.button, 0);
    SimResetButtonHold(0, g_options.button_ticks);
  }
}

// What the boot stub would hand over. The image is the process's own; the pools start above 1 MiB.
BootInfo MakeBootInfo(uint32_t boot_drive) {
  BootInfo info{};
  info.load_address = LOADER_LOAD_ADDRESS;
  info.loaded_size = 0x40000;
  info.reserved = 0;
  ModuleDescriptor& d = info.loader;
  d.image_base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(__executable_start));
  d.image_size = static_cast<uint32_t>(_end - __executable_start);
  d.entry_rva = 0;
  d.data_dirs[0].rva = static_cast<uint32_t>(__export_dir - __executable_start);
  d.data_dirs[0].size = static_cast<uint32_t>(__export_dir_end - __export_dir);
  strncpy(d.name, "Haldrune.lmd", sizeof(d.name) - 1);
  info.boot_drive = boot_drive;
  return info;
}
}  // namespace

int main(int argc, char** argv) {
  if (!ParseOptions(argc, argv, &g_options)) {
    fputs(kUsage, stderr);
    return 2;
  }
  g_live = !g_options.quiet && isatty(STDOUT_FILENO);
  SimInit(g_options.mem_mib << 20);
  if (g_options.disk && !SimDiskAttachFile(static_cast<uint8_t>(g_options.boot_drive), g_options.disk)) {
    fprintf(stderr, "haldrune-sim: cannot open disk image %s\n", g_options.disk);
    return 2;
  }
  for (int i = 0; i < g_options.extra_count; ++i) {
    const Options::Extra& e = g_options.extra[i];
    if (!SimDiskAttachFile(static_cast<uint8_t>(e.drive), e.image)) {
      fprintf(stderr, "haldrune-sim: cannot attach %s as drive %#x\n", e.image, e.drive);
      return 2;
    }
  }
  PowerOn(false);
  if (!AttachMonitor()) {
    if (g_options.monitor_slot < 0)
      fputs("haldrune-sim: --dump-monitor and --capture-monitor need --monitor-display\n", stderr);
    else
      fprintf(stderr, "haldrune-sim: cannot write %s\n", g_options.capture_monitor);
    return 2;
  }

  if ((g_options.panel || g_options.lcd) && !g_options.board)
    fputs("haldrune-sim: no --board MODEL given: the parallel port has no panel\n", stderr);
  if (g_options.panel && !ServePanel(g_options.panel)) {
    fprintf(stderr, "haldrune-sim: cannot serve the panel control on %s\n", g_options.panel);
    return 2;
  }
  if (g_options.com1 && !ConnectCom1(g_options.com1)) {
    fprintf(stderr, "haldrune-sim: cannot serve COM1 on %s\n", g_options.com1);
    return 2;
  }
  atexit(Dump);
  struct sigaction sa {};
  sa.sa_handler = OnTerminate;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  if (g_live || g_options.timeout > 0) StartMonitor();

  BootInfo info = MakeBootInfo(g_options.boot_drive);
  if (g_options.no_reboot) {
    SimStartClock();
    LoaderStart(&info);
  }
  // The reset line: the machine starts again from the boot stub's hand-off, with the same disks.
  for (;;) {
    SimStartClock();
    SimStop why = SimCatchStop([&] { LoaderStart(&info); });
    SimStopClock();
    if (why == SimStop::kHaltedForever) {
      if (!g_options.exit_on_halt)
        for (;;) pause();
      fputs("sim: halted for good\n", stderr);
      exit(SIM_EXIT_HALTED);
    }
    fputs("sim: machine reset, starting again\n", stderr);
    SimRtcTime clock = SimRtc();
    const uint8_t held = SimPanelHeld();  // a reset does not lift a finger from the keypad
    SimInit(g_options.mem_mib << 20);
    SimSetRtc(clock);
    LoaderStateReset();
    PowerOn(true);
    SimPanelHold(held);
  }
}
