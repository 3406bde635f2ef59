// The status monitor's display module: its commands decoded into pixels (clipped to 122 x 32),
// Bresenham lines, filled rectangles, bytes that are no command, the upload handshake from the
// module's side with a stored image shown afterwards, and the model answering on a simulated port.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include "loader/console/input.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/monitor_display.h"
#include "loader/platform/sim/monitor_port.h"
#include "loader/platform/sim/sim_io.h"
#include "tests/unit/machine.h"

namespace {
typedef std::vector<uint8_t> Bytes;
typedef std::set<std::pair<int, int>> Pixels;
constexpr int W = MonitorDisplay::kWidth, H = MonitorDisplay::kHeight;

Bytes Cmd(std::initializer_list<int> bytes) {
  Bytes out{0xFE};
  for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Pixels LitPixels(const MonitorDisplay& d) {
  Pixels lit;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      if (d.Lit(x, y)) lit.insert({x, y});
  return lit;
}

Pixels Box(int x1, int y1, int x2, int y2) {
  Pixels p;
  for (int y = y1; y <= y2; ++y)
    for (int x = x1; x <= x2; ++x) p.insert({x, y});
  return p;
}

std::string Picture(const Pixels& p) {
  std::string s;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) s += p.count({x, y}) ? '#' : '.';
    s += '\n';
  }
  return s;
}

Pixels Decode(const Bytes& stream) {
  static MonitorDisplay d;
  d.Reset();
  d.FeedAll(stream.data(), stream.size());
  return LitPixels(d);
}

TEST(MonitorDisplay, CommandsDrawWhatTheyName) {
  const struct {
    const char* what;
    Bytes stream;
    Pixels lit;
  } cases[] = {
      {"nothing at power-on", {}, {}},
      {"a pixel in the power-on colour", Cmd({0x70, 5, 7}), {{5, 7}}},
      {"pixels at the four corners", Cat({Cmd({0x70, 0, 0}), Cmd({0x70, 121, 0}), Cmd({0x70, 0, 31}), Cmd({0x70, 121, 31})}),
       {{0, 0}, {121, 0}, {0, 31}, {121, 31}}},
      {"colour off puts a pixel out", Cat({Cmd({0x70, 3, 3}), Cmd({0x70, 4, 3}), Cmd({0x63, 0x00}), Cmd({0x70, 3, 3})}),
       {{4, 3}}},
      {"colour on again", Cat({Cmd({0x63, 0x00}), Cmd({0x70, 1, 1}), Cmd({0x63, 0xFF}), Cmd({0x70, 2, 2})}), {{2, 2}}},
      {"clear", Cat({Cmd({0x70, 1, 1}), Cmd({0x78, 0xFF, 10, 10, 20, 20}), Cmd({0x58})}), {}},
      {"clear keeps the colour", Cat({Cmd({0x63, 0}), Cmd({0x58}), Cmd({0x70, 1, 1})}), {}},
      {"a rectangle in colour on, corners included", Cmd({0x78, 0xFF, 2, 3, 5, 4}), Box(2, 3, 5, 4)},
      {"a rectangle given from its far corner", Cmd({0x78, 0xFF, 5, 4, 2, 3}), Box(2, 3, 5, 4)},
      {"a one-pixel rectangle", Cmd({0x78, 0xFF, 9, 9, 9, 9}), {{9, 9}}},
      {"a rectangle in colour off cuts a hole",
       Cat({Cmd({0x78, 0xFF, 0, 0, 3, 3}), Cmd({0x78, 0x00, 1, 1, 2, 2})}),
       [] { Pixels p = Box(0, 0, 3, 3); for (auto q : Box(1, 1, 2, 2)) p.erase(q); return p; }()},
      {"a rectangle's colour leaves the drawing colour alone",
       Cat({Cmd({0x63, 0}), Cmd({0x78, 0xFF, 0, 0, 1, 0}), Cmd({0x70, 0, 0})}), {{1, 0}}},
      {"a horizontal line", Cmd({0x6C, 32, 25, 121, 25}), Box(32, 25, 121, 25)},
      {"a vertical line", Cmd({0x6C, 32, 0, 32, 31}), Box(32, 0, 32, 31)},
      {"a line of one point", Cmd({0x6C, 7, 8, 7, 8}), {{7, 8}}},
      {"a line in colour off", Cat({Cmd({0x78, 0xFF, 0, 0, 4, 0}), Cmd({0x63, 0}), Cmd({0x6C, 1, 0, 3, 0})}),
       {{0, 0}, {4, 0}}},
      {"a diagonal", Cmd({0x6C, 0, 0, 3, 3}), {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
      {"a shallow line", Cmd({0x6C, 0, 0, 3, 1}), {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
      {"the same backwards", Cmd({0x6C, 3, 1, 0, 0}), {{0, 0}, {1, 0}, {2, 1}, {3, 1}}},
      {"a steep line", Cmd({0x6C, 10, 0, 11, 3}), {{10, 0}, {10, 1}, {11, 2}, {11, 3}}},
  };
  for (const auto& c : cases) EXPECT_EQ(Picture(Decode(c.stream)), Picture(c.lit)) << c.what;
}

TEST(MonitorDisplay, DrawingBeyondTheEdgesIsClipped) {
  const struct {
    const char* what;
    Bytes stream;
    Pixels lit;
  } cases[] = {
      {"pixels just outside", Cat({Cmd({0x70, 122, 0}), Cmd({0x70, 0, 32}), Cmd({0x70, 255, 255})}), {}},
      {"a rectangle over the bottom right corner", Cmd({0x78, 0xFF, 120, 30, 255, 255}), Box(120, 30, 121, 31)},
      {"a rectangle wholly outside", Cmd({0x78, 0xFF, 130, 0, 140, 5}), {}},
      {"a line that leaves the display", Cmd({0x6C, 118, 31, 200, 31}), Box(118, 31, 121, 31)},
      {"a line that comes in", Cmd({0x6C, 0, 40, 0, 29}), Box(0, 29, 0, 31)},
  };
  for (const auto& c : cases) EXPECT_EQ(Picture(Decode(c.stream)), Picture(c.lit)) << c.what;
}

// Any line, drawn either way: one pixel per step of the longer axis, both ends included, each within
// half a pixel of the true line (at a tie either neighbour will do).
void ExpectTrueLine(int x1, int y1, int x2, int y2) {
  const Pixels line = Decode(Cmd({0x6C, x1, y1, x2, y2}));
  const int dx = abs(x2 - x1), dy = abs(y2 - y1), steps = dx > dy ? dx : dy;
  ASSERT_EQ(line.size(), static_cast<size_t>(steps + 1)) << x1 << "," << y1 << "-" << x2 << "," << y2;
  EXPECT_TRUE(line.count({x1, y1}) && line.count({x2, y2}));
  for (auto [x, y] : line) {
    if (dx >= dy) {
      const double ideal = y1 + (dx ? (y2 - y1) * static_cast<double>(x - x1) / (x2 - x1) : 0);
      EXPECT_LE(abs(y - ideal), 0.5) << "x " << x << " of " << x1 << "," << y1 << "-" << x2 << "," << y2;
    } else {
      const double ideal = x1 + (x2 - x1) * static_cast<double>(y - y1) / (y2 - y1);
      EXPECT_LE(abs(x - ideal), 0.5) << "y " << y << " of " << x1 << "," << y1 << "-" << x2 << "," << y2;
    }
  }
}

TEST(MonitorDisplay, LinesFollowTheTrueLine) {
  srand(7);
  for (int n = 0; n < 300; ++n) {
    const int x1 = rand() % W, y1 = rand() % H, x2 = rand() % W, y2 = rand() % H;
    ExpectTrueLine(x1, y1, x2, y2);
    ExpectTrueLine(x2, y2, x1, y1);
  }
}

TEST(MonitorDisplay, BytesOutsideCommandsAreIgnored) {
  MonitorDisplay d;
  const Bytes stream = Cat({{0x00, 'A', 0x70, 3, 3, 0x58}, Cmd({0x41}), {5, 5}, Cmd({0x70, 9, 9}), {0xFF, 0x01}});
  d.FeedAll(stream.data(), stream.size());
  EXPECT_EQ(Picture(LitPixels(d)), Picture({{9, 9}}));
  EXPECT_EQ(d.Commands(), 1u);
  EXPECT_EQ(d.IgnoredBytes(), 12u);  // six, the 0xFE and 0x41 of the unknown command, two, two
  EXPECT_TRUE(d.Idle());
  // A command cut short waits for the rest.
  const Bytes half = Cmd({0x78, 0xFF, 0});
  d.FeedAll(half.data(), half.size());
  EXPECT_FALSE(d.Idle());
  const Bytes rest = {0, 1, 1};
  d.FeedAll(rest.data(), rest.size());
  EXPECT_TRUE(d.Idle());
  EXPECT_EQ(Picture(LitPixels(d)), Picture([] { Pixels p = Box(0, 0, 1, 1); p.insert({9, 9}); return p; }()));
}

// An image in the stored form: column-major, top row first, bit n of the stream at bit n % 8 of
// byte n / 8, a set bit for a lit pixel.
Bytes BitStream(int width, int height, const Pixels& lit) {
  Bytes bits((width * height + 7) / 8, 0);
  for (auto [x, y] : lit) {
    const int n = x * height + y;
    bits[n / 8] |= static_cast<uint8_t>(1 << (n % 8));
  }
  return bits;
}

// The host's side of the upload, each step with the replies it expects.
struct Step {
  Bytes sent, replies;
};
std::vector<Step> Upload(uint8_t number, int width, int height, const Bytes& bits) {
  const int size = static_cast<int>(bits.size()) + 4;
  const uint8_t lo = static_cast<uint8_t>(size), hi = static_cast<uint8_t>(size >> 8);
  std::vector<Step> steps = {
      {Cmd({0x5E, number}), {0x01}}, {{0x01, lo}, {lo}}, {{0x01, hi}, {hi, 0x01}}, {{0xFF}, {0xFF}},
      {{0x01, 0xFF}, {0xFF}},        {{0x01, static_cast<uint8_t>(width)}, {static_cast<uint8_t>(width)}},
      {{0x01, static_cast<uint8_t>(height)}, {static_cast<uint8_t>(height)}}, {{0x01}, {}}};
  for (uint8_t b : bits) {
    steps.push_back({{b}, {b}});
    steps.push_back({{0x01}, {}});
  }
  return steps;
}

Bytes Feed(MonitorDisplay& d, const Bytes& sent) {
  Bytes replies;
  for (uint8_t b : sent) {
    uint8_t r[2];
    int n = d.Feed(b, r);
    replies.insert(replies.end(), r, r + n);
  }
  return replies;
}

TEST(MonitorDisplay, AStoredImageIsShownWhereAsked) {
  // A 10 x 5 frame with a dot inside: 50 bits, 7 bytes.
  Pixels image = Box(0, 0, 9, 4);
  for (auto q : Box(1, 1, 8, 3)) image.erase(q);
  image.insert({4, 2});
  MonitorDisplay d;
  for (const Step& s : Upload(3, 10, 5, BitStream(10, 5, image)))
    ASSERT_EQ(Feed(d, s.sent), s.replies) << "after " << s.sent.size() << " bytes";
  int width = 0, height = 0;
  ASSERT_TRUE(d.Stored(3, &width, &height));
  EXPECT_EQ(width, 10);
  EXPECT_EQ(height, 5);
  EXPECT_FALSE(d.Stored(1, nullptr, nullptr));
  EXPECT_TRUE(d.Idle());
  EXPECT_TRUE(LitPixels(d).empty()) << "storing shows nothing";

  // Shown at (0, 0), then over lit pixels at (50, 10): its clear bits put them out.
  Feed(d, Cat({Cmd({0x78, 0xFF, 50, 10, 59, 14}), Cmd({0x62, 3, 0, 0}), Cmd({0x62, 3, 50, 10})}));
  Pixels expected = image;
  for (auto [x, y] : image) expected.insert({x + 50, y + 10});
  EXPECT_EQ(Picture(LitPixels(d)), Picture(expected));

  // Clipped at the bottom right corner; an image never stored shows nothing.
  Feed(d, Cat({Cmd({0x58}), Cmd({0x62, 3, 117, 29}), Cmd({0x62, 9, 0, 0})}));
  Pixels corner;
  for (auto [x, y] : image)
    if (x + 117 < W && y + 29 < H) corner.insert({x + 117, y + 29});
  EXPECT_EQ(Picture(LitPixels(d)), Picture(corner));
}

TEST(MonitorDisplay, AnEmptyImageIsKeptAndShowsNothing) {
  MonitorDisplay d;
  for (const Step& s : Upload(4, 0, 0, {})) ASSERT_EQ(Feed(d, s.sent), s.replies);
  int width = -1, height = -1;
  ASSERT_TRUE(d.Stored(4, &width, &height));
  EXPECT_EQ(width, 0);
  EXPECT_EQ(height, 0);
  Feed(d, Cat({Cmd({0x70, 0, 0}), Cmd({0x62, 4, 0, 0})}));
  EXPECT_EQ(Picture(LitPixels(d)), Picture({{0, 0}}));
  EXPECT_TRUE(d.Idle());
}

TEST(MonitorDisplay, TheWholeDisplayRoundTrips) {
  Pixels image;
  for (int x = 0; x < W; ++x)
    for (int y = 0; y < H; ++y)
      if ((x * 7 + y * 3) % 5 == 0 || x == y) image.insert({x, y});
  MonitorDisplay d;
  const Bytes bits = BitStream(W, H, image);
  ASSERT_EQ(bits.size(), 488u);
  for (const Step& s : Upload(1, W, H, bits)) ASSERT_EQ(Feed(d, s.sent), s.replies);
  Feed(d, Cmd({0x62, 1, 0, 0}));
  EXPECT_EQ(Picture(LitPixels(d)), Picture(image));
  for (int i = 0; i < 488; ++i) ASSERT_EQ(d.StoredByte(1, i), bits[i]) << i;

  // The pixel dump carries the same picture; a dump of another size is refused.
  uint8_t pbm[MonitorDisplay::kPbmSize];
  ASSERT_EQ(d.WritePbm(pbm, sizeof(pbm)), sizeof(pbm));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pbm), 10), "P4\n122 32\n");
  EXPECT_EQ(pbm[10], (image.count({0, 0}) ? 0x80 : 0) | (image.count({1, 0}) ? 0x40 : 0) |
                         (image.count({2, 0}) ? 0x20 : 0) | (image.count({3, 0}) ? 0x10 : 0) |
                         (image.count({4, 0}) ? 0x08 : 0) | (image.count({5, 0}) ? 0x04 : 0) |
                         (image.count({6, 0}) ? 0x02 : 0) | (image.count({7, 0}) ? 0x01 : 0));
  EXPECT_EQ(d.WritePbm(pbm, sizeof(pbm) - 1), 0u);
  MonitorDisplay copy;
  EXPECT_FALSE(copy.LoadPbm(pbm, sizeof(pbm) - 1));
  pbm[3] = '2';  // "P4\n222 32"
  EXPECT_FALSE(copy.LoadPbm(pbm, sizeof(pbm)));
  EXPECT_TRUE(LitPixels(copy).empty());
  pbm[3] = '1';
  ASSERT_TRUE(copy.LoadPbm(pbm, sizeof(pbm)));
  EXPECT_EQ(Picture(LitPixels(copy)), Picture(image));
}

// A byte out of turn ends the upload: nothing is stored, and the byte counts as what follows.
TEST(MonitorDisplay, AnUploadOutOfStepIsAbandoned) {
  const Bytes bits = BitStream(8, 8, Box(0, 0, 7, 7));  // 8 bytes, all set
  const std::vector<Step> good = Upload(2, 8, 8, bits);
  const struct {
    const char* what;
    size_t step;  // the step whose bytes are replaced
    Bytes sent;
  } cases[] = {
      {"no 0x01 before the size", 1, {0x02, 12}},
      {"no first mark", 3, {0x00}},
      {"no 0x01 before the second mark", 4, {0x00, 0xFF}},
      {"a width over 122", 5, {0x01, 123}},
      {"a height over 32", 6, {0x01, 33}},
      {"no 0x01 after a data byte", 9, {0x02}},
      {"a size over 488 data bytes", 2, {0x01, 0x02}},  // 12 + 512
  };
  for (const auto& c : cases) {
    MonitorDisplay d;
    for (size_t i = 0; i < good.size(); ++i) {
      if (i == c.step) {
        Feed(d, c.sent);
        break;
      }
      ASSERT_EQ(Feed(d, good[i].sent), good[i].replies) << c.what;
    }
    // Whatever the host sends on, the module has left the upload.
    for (size_t i = c.step + 1; i < good.size(); ++i) Feed(d, good[i].sent);
    EXPECT_FALSE(d.Stored(2, nullptr, nullptr)) << c.what;
    Feed(d, Cat({Cmd({0x58}), Cmd({0x70, 1, 2})}));
    EXPECT_EQ(Picture(LitPixels(d)), Picture({{1, 2}})) << c.what;
  }
  // A command byte in place of the acknowledgement starts that command.
  MonitorDisplay d;
  Feed(d, Cmd({0x5E, 2}));
  Feed(d, Cmd({0x70, 4, 4}));
  EXPECT_EQ(Picture(LitPixels(d)), Picture({{4, 4}}));
  EXPECT_TRUE(d.Idle());
}

// The model on COM2, driven through the loader's serial port driver the way the status monitor
// uploads: every reply comes back through the UART's receive interrupt.
class MonitorPort : public ::testing::Test {
 protected:
  void SetUp() override {
    StartPlatform();
    TimerInstall();
    SerialEnumeratePorts();
    HwEnableInterrupts();
    SimMonitorAttach(1);
    ASSERT_EQ(SerialOpen(1, 19200, 0, 3, 0, 0, 0), 1);
  }
  void TearDown() override {
    SerialClose(1);
    SimMonitorDetach();
  }
  static Bytes Replies() {
    Bytes got;
    uint8_t b;
    while (SerialGetByte(1, &b)) got.push_back(b);
    return got;
  }
};

TEST_F(MonitorPort, TheModuleAnswersTheUploadOnItsPort) {
  EXPECT_EQ(SimMonitorSlot(), 1);
  Pixels image = Box(0, 0, 2, 2);
  const Bytes bits = BitStream(3, 3, image);
  for (const Step& s : Upload(1, 3, 3, bits)) {
    for (uint8_t b : s.sent) SerialPutByte(1, b);
    EXPECT_EQ(Replies(), s.replies);
  }
  for (uint8_t b : Cmd({0x62, 1, 119, 0})) SerialPutByte(1, b);
  EXPECT_EQ(Picture(LitPixels(SimMonitor())), Picture(Box(119, 0, 121, 2)));
  EXPECT_EQ(SerialPortRecord(1)->rx_count, 0u);

  // The display stays through a machine reset of the port's UARTs; moving it to COM1 powers it anew.
  SimUartResetDevices();
  EXPECT_EQ(Picture(LitPixels(SimMonitor())), Picture(Box(119, 0, 121, 2)));
  SimMonitorAttach(0);
  EXPECT_EQ(SimMonitorSlot(), 0);
  EXPECT_TRUE(LitPixels(SimMonitor()).empty());
  EXPECT_FALSE(SimMonitor().Stored(1, nullptr, nullptr));
}

TEST_F(MonitorPort, NothingAnswersOnAPortWithoutTheModule) {
  SimMonitorDetach();
  for (uint8_t b : Cmd({0x5E, 1})) SerialPutByte(1, b);
  EXPECT_TRUE(Replies().empty());
  EXPECT_EQ(SimMonitorSlot(), -1);
}
}  // namespace
