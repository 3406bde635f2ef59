// monitor-view: draws what the status monitor's display module shows, as a PNG a person can look at.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>
#include "loader/platform/sim/monitor_display.h"
#include "tools/monitor-view/png.h"

namespace {
const char kUsage[] = "usage: monitor-view [--scale N] INPUT OUTPUT.png\n";
const char kHelp[] =
    "\n"
    "Renders the 122 x 32 pixels of the status monitor's display module into a PNG: lit pixels\n"
    "dark on the light panel, each pixel N x N (default 4), inside a frame of two pixels.\n"
    "\n"
    "INPUT is either the byte stream the loader sent to the module (haldrune-sim\n"
    "--capture-monitor FILE), decoded as the module does, or a pixel dump of the module\n"
    "(haldrune-sim --dump-monitor FILE, a binary PBM of 122 x 32).\n"
    "\n"
    "  --scale N   pixel size, 1 to 16\n"
    "  -h, --help  this text\n";
constexpr size_t kLargestInput = 64u << 20;
constexpr int kFrame = 2;
// These values are indexes into the palette that Render passes to EncodePng, so both must keep the
// same order.
enum : uint8_t { kPanel, kInk, kBezel };

int Refuse(const std::string& why) {
  fprintf(stderr, "monitor-view: %s\n", why.c_str());
  return 1;
}

bool ReadFile(const char* path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  uint8_t buffer[65536];
  size_t n;
  bool ok = true;
  while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) {
    // Checked before the append, so the vector never grows past the limit; a file of exactly 64
    // MiB still passes.
    if (out->size() + n > kLargestInput) {
      ok = false;
      break;
    }
    out->insert(out->end(), buffer, buffer + n);
  }
  // fread returns 0 at the end of the file and on an error alike; ferror tells them apart and has
  // to be asked before fclose.
  ok = ok && !ferror(f);
  fclose(f);
  return ok;
}

// Walks the output pixels and maps each back to a module pixel. The frame is scaled too: at scale
// 4 a 122 x 32 panel becomes (122 + 4) * 4 = 504 by (32 + 4) * 4 = 144.
std::string Render(const MonitorDisplay& d, int scale) {
  const uint32_t width = (MonitorDisplay::kWidth + 2 * kFrame) * scale;
  const uint32_t height = (MonitorDisplay::kHeight + 2 * kFrame) * scale;
  std::vector<uint8_t> pixels(width * height, kBezel);
  for (uint32_t py = 0; py < height; ++py) {
    // At scale 4, rows 0 to 7 give -2 and -1, which are frame, and row 8 gives 0, the first panel
    // row. Skipped rows keep the kBezel they were filled with.
    const int y = static_cast<int>(py) / scale - kFrame;
    if (y < 0 || y >= MonitorDisplay::kHeight) continue;
    for (uint32_t px = 0; px < width; ++px) {
      const int x = static_cast<int>(px) / scale - kFrame;
      if (x >= 0 && x < MonitorDisplay::kWidth) pixels[py * width + px] = d.Lit(x, y) ? kInk : kPanel;
    }
  }
  return EncodePng(width, height, pixels, {{0xC6, 0xD6, 0x9A}, {0x1C, 0x28, 0x1C}, {0x50, 0x58, 0x50}});
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<const char*> files;
  int scale = 4;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (!strcmp(a, "-h") || !strcmp(a, "--help")) {
      fputs(kUsage, stdout);
      fputs(kHelp, stdout);
      return 0;
    }
    if (!strcmp(a, "--scale")) {
      char* end = nullptr;
      // A missing value becomes the empty string, which the check on *v below refuses.
      const char* v = ++i < argc ? argv[i] : "";
      errno = 0;
      long n = strtol(v, &end, 10);
      // *end catches trailing text such as "4x" and errno a number too large for long; the range
      // test comes before the cast to int.
      if (!*v || *end || errno || n < 1 || n > 16) return Refuse("--scale needs a number from 1 to 16\n" + std::string(kUsage));
      scale = static_cast<int>(n);
    } else if (a[0] == '-' && a[1]) {
      return Refuse("unknown option " + std::string(a) + "\n" + kUsage);
    } else {
      // A lone "-" also lands here and is taken as an ordinary file name.
      files.push_back(a);
    }
  }
  if (files.size() != 2) {
    fputs(kUsage, stderr);
    return 2;
  }
  std::vector<uint8_t> input;
  if (!ReadFile(files[0], &input)) return Refuse("cannot read " + std::string(files[0]) + " (missing, unreadable or over 64 MiB)");
  static MonitorDisplay display;
  // The first two bytes choose the decoder: "P4" is the mark of a binary PBM, and anything else
  // goes to the display as a command stream.
  if (input.size() >= 2 && input[0] == 'P' && input[1] == '4') {
    if (!display.LoadPbm(input.data(), input.size()))
      return Refuse(std::string(files[0]) + " is not a 122 x 32 pixel dump (binary PBM)");
  } else {
    if (input.empty()) return Refuse(std::string(files[0]) + " is empty");
    display.FeedAll(input.data(), input.size());
    // Without this a file that holds no command would still produce a picture.
    if (!display.Commands()) return Refuse(std::string(files[0]) + " holds no display command");
  }
  const std::string png = Render(display, scale);
  FILE* out = fopen(files[1], "wb");
  bool written = out && fwrite(png.data(), 1, png.size(), out) == png.size();
  // fclose flushes what is still buffered, so a full disk may show only here. It runs after a
  // short write too, so the file is closed either way.
  if (out && fclose(out) != 0) written = false;
  if (!written) return Refuse("cannot write " + std::string(files[1]));
  return 0;
}
