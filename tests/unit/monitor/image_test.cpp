// The stored image: the checks of the file, the column-major bit stream and the upload's handshake
// against the model of the module, with replies that are wrong, slow or missing.
#include <string>
#include <vector>
#include "loader/base/errors.h"
#include "loader/base/handles.h"
#include "tests/unit/monitor/monitor_fixture.h"

namespace {
using namespace monitor_test;

// A picture, top row first: '#' for a pixel whose bit in the file is 0.
using Rows = std::vector<std::string>;

struct ImageSpec {
  Rows rows;
  uint32_t width = 0, height = 0;  // 0: from the rows
  const char* magic = "BM";
  uint32_t at8 = 0, planes = 1, bits = 1, compression = 0;
  uint32_t data_offset = 64;
  uint32_t stride = 0;    // 0: each pixel's byte, padded to 4
  uint32_t pad_to = 0;    // the file is at least this long
  uint32_t cut_to = 0;    // and, when not 0, at most this long
};

void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

// The file layout the module's image tool writes: bitmap fields 2 bytes further on than usual.
Bytes ImageFile(const ImageSpec& s) {
  const uint32_t height = s.height ? s.height : static_cast<uint32_t>(s.rows.size());
  const uint32_t width = s.width ? s.width : s.rows.empty() ? 0 : static_cast<uint32_t>(s.rows[0].size());
  const uint32_t stride = s.stride ? s.stride : ((width + 7) / 8 + 3) / 4 * 4;
  Bytes b(s.data_offset + stride * s.rows.size(), 0);
  b[0] = static_cast<uint8_t>(s.magic[0]);
  b[1] = static_cast<uint8_t>(s.magic[1]);
  Put32(b, 8, s.at8);
  Put32(b, 12, s.data_offset);
  Put32(b, 20, width);
  Put32(b, 24, height);
  Put16(b, 28, s.planes);
  Put16(b, 30, s.bits);
  Put32(b, 32, s.compression);
  for (size_t r = 0; r < s.rows.size(); ++r) {
    const size_t row = s.data_offset + (s.rows.size() - 1 - r) * stride;  // bottom row first
    for (size_t x = 0; x < s.rows[r].size(); ++x)
      if (s.rows[r][x] != '#') b[row + x / 8] = static_cast<uint8_t>(b[row + x / 8] | (0x80 >> (x & 7)));
  }
  if (b.size() < s.pad_to) b.resize(s.pad_to, 0);
  if (s.cut_to && b.size() > s.cut_to) b.resize(s.cut_to);
  return b;
}

// What the module must receive: bit x * height + y set for a '#' pixel.
Bytes Stream(const Rows& rows) {
  const size_t h = rows.size(), w = h ? rows[0].size() : 0;
  Bytes b((w * h + 7) / 8, 0);
  for (size_t x = 0; x < w; ++x)
    for (size_t y = 0; y < h; ++y)
      if (rows[y][x] == '#') b[(x * h + y) / 8] = static_cast<uint8_t>(b[(x * h + y) / 8] | (1 << ((x * h + y) % 8)));
  return b;
}

Rows PatternRows(int w, int h) {
  Rows rows(static_cast<size_t>(h), std::string(static_cast<size_t>(w), '.'));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if ((x * 7 + y * 3) % 5 == 0 || x == y) rows[y][x] = '#';
  return rows;
}

class Image : public MonitorTest {
 protected:
  void SetUp() override {
    MonitorTest::SetUp();
    MountDisk();
  }
  // Written anew (write, replace): a shorter file must not keep the tail of a longer one.
  void PutImage(const char* name, const Bytes& file) {
    ASSERT_TRUE(storage_test::PutFile(0xFF, name, file, FAT_OPEN_WRITE | FAT_OPEN_REPLACE | FAT_OPEN_ALWAYS));
    Bytes back;
    ASSERT_TRUE(storage_test::GetFile(0xFF, name, &back));
    ASSERT_EQ(back.size(), file.size());
  }
  // SM_InstallDefaultImage of a fresh file, with what it left behind checked.
  int Install(const Bytes& file, const char* what) {
    PutImage("LOGO.BMP", file);
    const uint32_t low = PoolFreeTotal(LowPool()), handles = SystemHandles().count;
    SetLastError(7);
    const int result = SM_InstallDefaultImage("LOGO.BMP");
    EXPECT_EQ(GetLastError(), 7u) << what << ": the last error is left alone";
    EXPECT_EQ(PoolFreeTotal(LowPool()), low) << what << ": the buffer went back to the low pool";
    EXPECT_EQ(SystemHandles().count, handles) << what << ": the file was closed";
    return result;
  }
};

// The handshake of a 3 x 2 image, byte by byte both ways.
TEST_F(Image, HandshakeOfASmallImageByteByByte) {
  const Rows rows = {"#..", ".#."};  // bits 0 (x0,y0) and 3 (x1,y1): 0x09
  ASSERT_EQ(Install(ImageFile({rows}), "3 x 2"), 1);
  EXPECT_EQ(Hex(Sent()), Hex({0xFE, 0x5E, 0x01,  // store as image 1
                               0x01, 0x05,        // size low: 1 byte of pixels + 4
                               0x01, 0x00,        // size high
                               0xFF,              // after the module's go-ahead
                               0x01, 0xFF,        //
                               0x01, 0x03,        // width
                               0x01, 0x02,        // height
                               0x01,              //
                               0x09, 0x01}));     // the pixels, each followed by 0x01
  EXPECT_EQ(Hex(peer.replies), Hex({0x01, 0x05, 0x00, 0x01, 0xFF, 0xFF, 0x03, 0x02, 0x09}));
  EXPECT_TRUE(peer.uploaded);
  EXPECT_EQ(peer.protocol_errors, 0u);
}

TEST_F(Image, BitStreamIsColumnMajorTopRowFirstWithDarkPixelsSet) {
  struct { const char* what; Rows rows; Bytes hand_made; } cases[] = {
      {"3 x 2", {"#..", ".#."}, {0x09}},
      // 9 x 1: x = 8 is bit 0x80 of the row's second byte; the row is padded to 4 bytes.
      {"9 x 1 across a byte", {"#.......#"}, {0x01, 0x01}},
      // 5 x 4: bit n = x * 4 + y, 20 bits in 3 bytes: bits 0, 5, 10, 16 and 19.
      {"5 x 4", {"#...#", ".#...", "..#..", "....#"}, {0x21, 0x04, 0x09}},
      {"all light", {"....", "...."}, {0x00}},
      {"all dark", {"########", "########"}, {0xFF, 0xFF}},
      {"33 x 3: the last column's byte lies past 32 pixels", PatternRows(33, 3), {}},
      {"122 x 32, the largest", PatternRows(122, 32), {}},
      {"1 x 32", PatternRows(1, 32), {}},
      {"122 x 1", PatternRows(122, 1), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer.Reset();
    const Bytes expect = c.hand_made.empty() ? Stream(c.rows) : c.hand_made;
    if (!c.hand_made.empty()) {
      EXPECT_EQ(Hex(Stream(c.rows)), Hex(c.hand_made)) << "the test's own model";
    }
    ASSERT_EQ(Install(ImageFile({c.rows}), c.what), 1);
    Sent();
    EXPECT_TRUE(peer.uploaded);
    EXPECT_EQ(peer.protocol_errors, 0u);
    EXPECT_EQ(peer.width, c.rows[0].size());
    EXPECT_EQ(peer.height, c.rows.size());
    EXPECT_EQ(peer.image_size, expect.size() + 4);
    EXPECT_EQ(Hex(peer.image), Hex(expect));
  }
}

TEST_F(Image, LargestImageSendsSize492InTwoBytes) {
  ASSERT_EQ(Install(ImageFile({PatternRows(122, 32)}), "122 x 32"), 1);
  const Bytes sent = Sent();
  ASSERT_GE(sent.size(), 7u);
  EXPECT_EQ(Hex(Bytes(sent.begin(), sent.begin() + 7)), Hex({0xFE, 0x5E, 0x01, 0x01, 0xEC, 0x01, 0x01}));
  EXPECT_EQ(peer.image.size(), 488u);
  // 17 bytes of header and handshake, then 2 bytes per pixel byte.
  EXPECT_EQ(sent.size(), 15u + 2u * 488u);
}

TEST_F(Image, BadFilesAreRefusedWithNothingSent) {
  const Rows small = {"#..", ".#."};
  // The common 54-byte header: "BM", file size, 0, pixel offset at 10 (62), header size 40, width at
  // 18, height at 22, planes, bits, compression at 30, a 2-colour palette.
  Bytes standard(62 + 4 * 2, 0);
  standard[0] = 'B';
  standard[1] = 'M';
  Put32(standard, 2, static_cast<uint32_t>(standard.size()));
  Put32(standard, 10, 62);
  Put32(standard, 14, 40);
  Put32(standard, 18, 3);
  Put32(standard, 22, 2);
  Put16(standard, 26, 1);
  Put16(standard, 28, 1);
  Put32(standard, 54 + 4, 0x00FFFFFF);

  ImageSpec wide{PatternRows(123, 2)}, tall{PatternRows(8, 33)}, two_bits{small}, two_planes{small}, packed{small},
      magic{small}, at8{small}, big{small}, past_end{small}, offset_out{small}, short_rows{small};
  two_bits.bits = 2;
  two_planes.planes = 2;
  packed.compression = 1;
  magic.magic = "MB";
  at8.at8 = 1;
  big.pad_to = 4095;
  past_end.cut_to = 64 + 4;        // the second row is missing
  offset_out.data_offset = 4000;   // the file ends before it
  offset_out.cut_to = 100;
  short_rows.height = 3;           // three rows claimed, two stored
  struct { const char* what; Bytes file; } cases[] = {
      {"a standard 54-byte bitmap", standard},
      {"width 123", ImageFile(wide)},
      {"height 33", ImageFile(tall)},
      {"2 bits per pixel", ImageFile(two_bits)},
      {"2 planes", ImageFile(two_planes)},
      {"compressed", ImageFile(packed)},
      {"no BM", ImageFile(magic)},
      {"not 0 at offset 8", ImageFile(at8)},
      {"4095 bytes", ImageFile(big)},
      {"8000 bytes", Bytes(8000, 'B')},
      {"pixel rows cut short", ImageFile(past_end)},
      {"pixel data beyond the file", ImageFile(offset_out)},
      {"more rows claimed than stored", ImageFile(short_rows)},
      {"shorter than the header", Bytes{'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0}},
      {"empty", Bytes{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Install(c.file, c.what), 0) << c.what;
    EXPECT_EQ(Hex(Sent()), "") << c.what;
  }
  // Just below the limit is fine.
  ImageSpec largest{small};
  largest.pad_to = 4094;
  EXPECT_EQ(Install(ImageFile(largest), "4094 bytes"), 1);
  Sent();
  EXPECT_TRUE(peer.uploaded);
}

TEST_F(Image, MissingFileOrNoPortReturnsZeroAndKeepsTheLastError) {
  SetLastError(7);
  EXPECT_EQ(SM_InstallDefaultImage("NOSUCH.BMP"), 0);
  EXPECT_EQ(SM_InstallDefaultImage(nullptr), 0);
  EXPECT_EQ(GetLastError(), 7u);
  EXPECT_EQ(Hex(Sent()), "");
  PutImage("LOGO.BMP", ImageFile({{"#..", ".#."}}));
  MonitorReset();
  EXPECT_EQ(SM_InstallDefaultImage("LOGO.BMP"), 0);
  EXPECT_EQ(Hex(Sent()), "");
}

TEST_F(Image, AWrongReplyAtAnyStepEndsTheUploadThere) {
  const Rows rows = {"#.#.", ".#.#", "##..", "..##", "#..#"};  // 20 bits, 3 bytes: 8 + 3 replies
  PutImage("LOGO.BMP", ImageFile({rows}));
  ASSERT_EQ(SM_InstallDefaultImage("LOGO.BMP"), 1);
  Sent();
  const std::vector<size_t> due = peer.reply_due;
  const Bytes full = peer.sent;
  ASSERT_EQ(due.size(), 11u);
  for (size_t k = 0; k < due.size(); ++k) {
    SCOPED_TRACE(k);
    peer.Reset();
    peer.corrupt_reply = static_cast<int>(k);
    EXPECT_EQ(SM_InstallDefaultImage("LOGO.BMP"), 0);
    Sent();
    // What was sent up to that reply, and nothing after it.
    EXPECT_EQ(Hex(peer.sent), Hex(Bytes(full.begin(), full.begin() + static_cast<long>(due[k]))));
    EXPECT_FALSE(peer.uploaded);
  }
}

TEST_F(Image, RepliesLeftFromAnEarlierUploadAreNotTakenForNewOnes) {
  PutImage("LOGO.BMP", ImageFile({{"#..", ".#."}}));
  // The module's go-ahead and an echo that came after an upload had given up.
  SimUartReceive(kSlot, std::string("\x01\x05", 2));
  for (int i = 0; i < 5 && SerialPortRecord(kPort)->rx_count < 2; ++i) HwHalt();
  ASSERT_EQ(SerialPortRecord(kPort)->rx_count, 2u);
  EXPECT_EQ(SM_InstallDefaultImage("LOGO.BMP"), 1);
  Sent();
  EXPECT_TRUE(peer.uploaded);
  EXPECT_EQ(SerialPortRecord(kPort)->rx_count, 0u);
}

TEST_F(Image, AbsentModuleGivesUpAfterOneReplyWait) {
  PutImage("LOGO.BMP", ImageFile({{"#..", ".#."}}));
  peer.present = false;
  const uint32_t start = TickCount();
  EXPECT_EQ(SM_InstallDefaultImage("LOGO.BMP"), 0);
  const uint32_t waited = TickCount() - start;
  EXPECT_GE(waited, MONITOR_REPLY_TICKS);
  EXPECT_LE(waited, MONITOR_REPLY_TICKS + 3);
  EXPECT_EQ(Hex(Sent()), Hex({0xFE, 0x5E, 0x01}));
}

TEST_F(Image, TheWaitIsPerReply) {
  PutImage("LOGO.BMP", ImageFile({{"#..", ".#."}}));
  // Each reply comes 60 ticks late: 9 replies take far longer than one wait, and the upload completes.
  peer.answer_every = 60;
  const uint32_t start = TickCount();
  EXPECT_EQ(SM_InstallDefaultImage("LOGO.BMP"), 1);
  EXPECT_GT(TickCount() - start, 4 * MONITOR_REPLY_TICKS);
  Sent();
  EXPECT_TRUE(peer.uploaded);
  // One reply later than the wait: given up at the first.
  peer.Reset();
  peer.answer_every = MONITOR_REPLY_TICKS + 5;
  EXPECT_EQ(SM_InstallDefaultImage("LOGO.BMP"), 0);
  EXPECT_EQ(Hex(Sent()), Hex({0xFE, 0x5E, 0x01}));
}

TEST_F(Image, WithInterruptsOffNoReplyCanComeAndNothingHangs) {
  PutImage("LOGO.BMP", ImageFile({{"#..", ".#."}}));
  HwDisableInterrupts();
  EXPECT_EQ(SM_InstallDefaultImage("LOGO.BMP"), 0);
  HwEnableInterrupts();
  EXPECT_EQ(Hex(Sent()), Hex({0xFE, 0x5E, 0x01}));
}
}  // namespace
