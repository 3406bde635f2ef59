// The editor module over the simulated PC.
// (a) COM1 traffic of one redraw: the bytes sent for one key against the characters that change on
//     the terminal (the screen compared before and after), split into text, cursor positioning
//     (ESC [ row ; column H) and other control sequences; the goal is text and other sequences
//     within 1.1 x the changed characters, cursor positioning on top.
// (b) Opening and saving a 256 KiB file against mtools reading (mtype) and writing (mcopy) the same
//     file on the same FAT16 image in the same run; the goal is a ratio of at most 1.5.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/host.h"
#include "editor.h"
#include "loader/boot/settings.h"
#include "loader/console/console.h"
#include "loader/console/input.h"
#include "loader/memory/memory.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/platform/sim/sim_io.h"
#include "loader/platform/sim/simtest.h"
#include "loader/storage/disk.h"
#include "loader/storage/storage.h"

namespace {

// Both codes lie above 0xFF, so they cannot collide with plain characters such as 'x', which
// Measure hands to EditorKey through the same parameter.
constexpr uint32_t kDown = 0x102, kEnd = 0x108;
constexpr uint32_t kFileBytes = 256u << 10;
const char kScreenFile[] = "SCREEN.CFG";
const char kBigFile[] = "BIG.CFG";

std::string g_dir, g_image;

// Exits from any depth without cleaning up, so the scratch folder stays behind with the image and
// the cmd.log of the last logged program.
[[noreturn]] void Fail(const std::string& why) {
  fprintf(stderr, "bench_editor: %s (last error %u)\n", why.c_str(), GetLastError());
  exit(1);
}

// Needs g_dir to be set. The log is truncated on each call, so a failure message quotes the output
// of the failed program alone.
void MustRun(const std::vector<std::string>& argv) {
  std::string why;
  if (!RunLogged(argv, g_dir + "/cmd.log", &why)) Fail(why);
}

// Drops the previous mount first. The image has to be attached before DiskProbe and StorageInit,
// which need drive 0x80 to be present.
void Mount() {
  StorageReset();
  SimDiskDetachAll();
  SimDiskResetDevices();
  if (!SimDiskAttachFile(0x80, g_image)) Fail("cannot attach " + g_image);
  DiskProbe();
  StorageInit(0x80);
  if (!VolumeReady(0x80)) Fail("the image does not mount");
}

void Unmount() {
  StorageReset();
  SimDiskDetachAll();
}

void Machine() {
  SimInit();
  PlatformInit();
  HandleListInit();
  TimerInstall();
  // The pools must not overlap: the kernel pool covers 16 to 32 MiB, the user pool 32 to 96 MiB,
  // and the low pool ends at 0x9F000.
  if (!PoolInit(KernelPool(), 0x01000000, 0x01000000) || !PoolInit(UserPool(), 0x02000000, 0x04000000) ||
      !PoolInit(LowPool(), LOW_POOL_START, 0x9F000 - LOW_POOL_START))
    Fail("no pools");
  SettingsLoadDefaults();
  // Set after the defaults are loaded, so that they cannot overwrite it.
  LoaderConfig().serial_console = 1;
  SerialEnumeratePorts();
  if (!VT100_Init(0, 115200, 0, 3, 0, 0)) Fail("no serial console on COM1");
  HwEnableInterrupts();
}

// Text lines of a configuration file: varied words, so a shifted line changes most of its cells.
std::string ConfigText(uint32_t bytes) {
  static const char* const kWords[] = {"allow", "deny", "tcp", "udp", "from", "to", "port", "any",
                                       "192.168.1.10", "log", "nat", "rule", "eth0", "eth1", "443", "22"};
  std::string text;
  // A fixed seed gives the same text on every run, which keeps byte counts comparable. The
  // generator wraps modulo 2^32, whose low bits repeat quickly, so words are picked from bits 16
  // to 19.
  uint32_t x = 12345;
  for (uint32_t line = 0; text.size() < bytes; ++line) {
    std::string l = "rule" + std::to_string(line) + ":";
    // The loop stops at 70 to 82 characters, since the longest addition is 13 (a space and the
    // address). The cut to 78 leaves lines of 70 to 78 characters, short of the 80-column edge.
    while (l.size() < 70) {
      x = x * 1103515245u + 12345u;
      l += " ";
      l += kWords[(x >> 16) % 16];
    }
    text += l.substr(0, 78) + "\r\n";
  }
  // The loop ends at or past the wanted size, so this only cuts; the last line may lose its end
  // and its CR LF.
  text.resize(bytes);
  return text;
}

// Pads the screen text to exactly 25 rows of 80 cells, so that Measure can compare two snapshots
// by index without checking lengths.
std::vector<std::string> ScreenRows() {
  std::vector<std::string> rows;
  const std::string s = SimScreenText();
  size_t at = 0;
  for (;;) {
    size_t end = s.find('\n', at);
    std::string row = s.substr(at, end == std::string::npos ? std::string::npos : end - at);
    row.resize(80, ' ');
    rows.push_back(row);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  rows.resize(25, std::string(80, ' '));
  return rows;
}

// text, positioning and other are byte counts that add up to sent; positionings counts sequences
// instead.
struct Traffic {
  uint32_t sent = 0, text = 0, positioning = 0, other = 0, positionings = 0;
};

// Splits COM1 bytes into printable text, ESC [ ... H sequences and the other sequences.
Traffic Split(const std::string& s) {
  Traffic t;
  t.sent = uint32_t(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Any byte outside an escape sequence counts as text, carriage returns and line feeds
    // included.
    if (s[i] != 0x1B) {
      ++t.text;
      continue;
    }
    size_t end = i + 1;
    if (end < s.size() && s[end] == '[') {
      while (++end < s.size() && ((s[end] >= '0' && s[end] <= '9') || s[end] == ';' || s[end] == '?')) {
      }
    }
    // end is the index of the final byte. For ESC [ 12;40H at i = 0 it is 7, so n is 8. A sequence
    // cut off by the end of the data leaves end at s.size(); the clamp then counts just the bytes
    // present, and they go to other.
    const uint32_t n = uint32_t(std::min(end, s.size() - 1) - i + 1);
    if (end < s.size() && s[end] == 'H') {
      t.positioning += n;
      ++t.positionings;
    } else {
      t.other += n;
    }
    i = end;
  }
  return t;
}

// All keys are handled before the single ViewDraw, so a case with two keys still measures one
// redraw. The cursor and text stay as the keys left them, and the next case starts from there.
void Measure(const char* what, Buffer* b, View* v, const std::vector<uint32_t>& keys) {
  // Throws away bytes still waiting from earlier drawing, which would otherwise be charged to this
  // case.
  SimUartTakeTransmitted(0);
  const std::vector<std::string> before = ScreenRows();
  for (uint32_t key : keys) EditorKey(b, v, key);
  ViewDraw(v, b);
  const std::vector<std::string> after = ScreenRows();
  uint32_t changed = 0;
  for (size_t r = 0; r < after.size(); ++r)
    for (size_t c = 0; c < 80; ++c) changed += before[r][c] != after[r][c];
  const std::string sent = SimUartTakeTransmitted(0);
  const Traffic t = Split(sent);
  // Any value of the variable turns this on. ESC is spelled out so that the terminal running the
  // benchmark shows the sequences instead of obeying them.
  if (getenv("BENCH_EDITOR_SHOW")) {
    std::string shown;
    for (char c : sent) shown += c == 0x1B ? std::string("<ESC>") : std::string(1, c);
    printf("  %s\n", shown.c_str());
  }
  // Zero stands for "no cell changed" and avoids a division by zero. Otherwise 8 text and 3 other
  // bytes for 10 changed cells give 1.10, which still meets the goal.
  const double ratio = changed ? double(t.text + t.other) / changed : 0;
  printf("%-34s sent %4u bytes: %3u text + %2u other control + %2u positioning (%u moves); "
         "%3u cells changed; (text + other) / changed %.2f, goal <= 1.10%s\n",
         what, t.sent, t.text, t.other, t.positioning, t.positionings, changed, ratio,
         ratio <= 1.1 ? "" : " (missed)");
}

void RedrawTraffic() {
  Mount();
  const std::string text = ConfigText(60 * 80);
  HandleHeader* h = FAT_Open(0xFF, kScreenFile, FAT_OPEN_WRITE | FAT_OPEN_REPLACE | FAT_OPEN_ALWAYS);
  if (!h || FAT_Write(h, text.data(), uint32_t(text.size())) != text.size() || !FAT_Close(h)) Fail("cannot write");
  static Buffer b;
  static View v;
  if (!BufferInit(&b) || EditorLoad(&b, kScreenFile) != kLoaded) Fail("cannot load the screen file");
  ViewInit(&v, kScreenFile);
  ConsoleClear();
  ViewDraw(&v, &b);
  // The first draw paints the whole screen; its bytes are dropped because the cases below are
  // about small updates.
  SimUartTakeTransmitted(0);
  printf("(a) one redraw over COM1, a full screen of %u-column lines:\n", 78);
  // Moves away from the first line and draws the result outside Measure, so these ten steps do not
  // count towards the first case. The text has at least 60 lines, so the end is not reached.
  for (int i = 0; i < 10; ++i) EditorKey(&b, &v, kDown);
  ViewDraw(&v, &b);
  Measure("cursor one line down", &b, &v, {kDown});
  Measure("cursor one line down, again", &b, &v, {kDown});
  // Preparation again: drawing these 38 keys before the next Measure keeps their bytes and changed
  // cells out of the typing case.
  for (int i = 0; i < 38; ++i) EditorKey(&b, &v, 0x104);
  ViewDraw(&v, &b);
  Measure("type one character mid-line", &b, &v, {'x'});
  Measure("type the next character", &b, &v, {'y'});
  Measure("cursor down, then type", &b, &v, {kDown, 'z'});
  Measure("End of line", &b, &v, {kEnd});
  BufferFree(&b);
  Unmount();
}

// Takes a copy, so the caller's order is kept. The vector must not be empty; 11 values give the
// sixth smallest, an even count the upper of the two middle ones.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void OpenAndSave(int rounds) {
  const std::string text = ConfigText(kFileBytes);
  const std::string host = g_dir + "/big.cfg";
  if (!WriteHostFile(host, std::vector<uint8_t>(text.begin(), text.end()))) Fail("cannot write " + host);
  MustRun({"mcopy", "-o", "-i", g_image, host, std::string("::") + kBigFile});
  std::vector<double> open, save, mtype, mcopy;
  static Buffer b;
  // Each round times the editor and mtools back to back, so a slow spell of the host affects both
  // sides of the ratio. Mounting, freeing and unmounting lie outside the timed spans.
  for (int r = 0; r < rounds; ++r) {
    Mount();
    if (!BufferInit(&b)) Fail("no buffer");
    double t0 = Now();
    if (EditorLoad(&b, kBigFile) != kLoaded) Fail("cannot open the big file");
    double t1 = Now();
    // No key was typed, so the flag is set by hand to present the buffer to EditorSave as edited.
    b.changed = true;
    if (const char* error = EditorSave(&b, kBigFile)) Fail(std::string("save: ") + error);
    double t2 = Now();
    if (BufferByteSize(&b) != kFileBytes) Fail("the file lost bytes");
    BufferFree(&b);
    Unmount();
    open.push_back(t1 - t0);
    save.push_back(t2 - t1);
    t0 = Now();
    // Run sends the output to /dev/null, so no host file is written. The mtools times include
    // starting the process. The image was unmounted above, before mtools opens it.
    if (Run({"mtype", "-i", g_image, std::string("::") + kBigFile}) != 0) Fail("mtype failed");
    t1 = Now();
    if (Run({"mcopy", "-o", "-i", g_image, host, std::string("::") + kBigFile}) != 0) Fail("mcopy failed");
    t2 = Now();
    mtype.push_back(t1 - t0);
    mcopy.push_back(t2 - t1);
  }
  std::vector<uint8_t> back;
  MustRun({"mcopy", "-n", "-i", g_image, std::string("::") + kBigFile, g_dir + "/back.cfg"});
  back = ReadHostFile(g_dir + "/back.cfg");
  if (std::string(back.begin(), back.end()) != text) Fail("the image holds other bytes than written");
  printf("(b) a 256 KiB file on a FAT16 image, median of %d interleaved rounds:\n", rounds);
  const double o = Median(open), s = Median(save), t = Median(mtype), c = Median(mcopy);
  printf("open  %7.2f ms   mtype %7.2f ms   ratio %.2f, goal <= 1.50%s\n", o * 1e3, t * 1e3, o / t,
         o / t <= 1.5 ? "" : " (missed)");
  printf("save  %7.2f ms   mcopy %7.2f ms   ratio %.2f, goal <= 1.50%s\n", s * 1e3, c * 1e3, s / c,
         s / c <= 1.5 ? "" : " (missed)");
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 11;
  for (int i = 1; i < argc; ++i) {
    // Only a positive count is accepted, which guarantees Median at least one value; anything else
    // ends with the usage and status 2.
    if (std::string(argv[i]) == "--rounds" && i + 1 < argc && atoi(argv[i + 1]) > 0) {
      rounds = atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: %s [--rounds N]\n", argv[0]);
      return 2;
    }
  }
  g_dir = MakeScratchDir("bench_editor");
  if (g_dir.empty()) Fail("no scratch folder");
  g_image = g_dir + "/disk.img";
  // The disk reaches past the volume: the BIOS keeps the last cylinder for itself.
  MustRun({"mkfs.fat", "-C", "-F", "16", "-s", "4", "-R", "1", "-a", "-g", "16/63", "-n", "EDIT", g_image, "16384"});
  // mkfs.fat made 16384 KiB, which is 16 MiB; growing the file to 17 MiB adds 1 MiB behind the
  // volume, more than one cylinder of 16 x 63 sectors (504 KiB).
  MustRun({"truncate", "-s", "17M", g_image});
  Machine();
  RedrawTraffic();
  OpenAndSave(rounds);
  Run({"rm", "-rf", g_dir});
  return 0;
}
