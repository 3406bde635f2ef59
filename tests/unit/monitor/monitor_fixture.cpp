/*
 * Plays the display module from the simulated timer interrupt, so code that halts for a reply can
 * get one. Each tick feeds the newly transmitted bytes to a command parser, which hands over to
 * the upload parser once a 0x5E command is complete; replies collect in pending_ until a take
 * delivers them. The builders further down produce the byte strings that tests compare with what
 * was recorded.
 */
#include "tests/unit/monitor/monitor_fixture.h"
#include <stdio.h>

namespace monitor_test {
namespace {
ModulePeer* g_peer = nullptr;
bool g_in_peer = false;

// The normal interrupt entry runs first. The peer then runs with interrupts on, so another tick
// can arrive inside Take; g_in_peer keeps that nested tick out of the peer.
void PeerHook(uint32_t irq, uint32_t* entry) {
  IrqEntry(irq, entry);
  if (irq != 0 || !g_peer || g_in_peer) return;
  g_in_peer = true;
  HwEnableInterrupts();
  g_peer->Take();
  HwDisableInterrupts();
  g_in_peer = false;
}

// Whole length of each command from its 0xFE, 0 for an unknown code.
size_t CommandLength(uint8_t code) {
  switch (code) {
    case 0x58: return 2;
    case 0x70: return 4;
    case 0x6C: return 6;
    case 0x63: return 3;
    case 0x78: return 7;
    case 0x62: return 5;
    case 0x5E: return 3;
    default: return 0;
  }
}
}  // namespace

// This also puts present, corrupt_reply and answer_every back to their defaults, so a test sets
// them after the reset.
void ModulePeer::Reset() { *this = ModulePeer(); }

void ModulePeer::Take() {
  for (char c : SimUartTakeTransmitted(kSlot)) Feed(static_cast<uint8_t>(c));
  // Bytes are parsed at every take, but replies wait until the count is a multiple of
  // answer_every, which must not be 0: with 60 they go out at takes 60, 120 and so on.
  if (++takes_ % answer_every) return;
  if (!pending_.empty() && present) SimUartReceive(kSlot, pending_);
  pending_.clear();
}

void ModulePeer::Reply(uint8_t byte) {
  if (static_cast<int>(replies.size()) == corrupt_reply) byte = static_cast<uint8_t>(~byte);
  replies.push_back(byte);
  // sent already includes the byte being answered, so this count is where an upload must stop if
  // this reply is wrong.
  reply_due.push_back(sent.size());
  pending_ += static_cast<char>(byte);
}

void ModulePeer::Feed(uint8_t byte) {
  sent.push_back(byte);
  if (in_upload_) return FeedUpload(byte);
  if (command_.empty()) {
    if (byte == 0xFE) command_.push_back(byte);
    else ++protocol_errors;
    return;
  }
  command_.push_back(byte);
  const size_t length = CommandLength(command_[1]);
  if (!length) {
    ++protocol_errors;
    command_.clear();
    return;
  }
  if (command_.size() < length) return;
  commands.push_back(command_);
  if (command_[1] == 0x5E) {
    in_upload_ = true;
    need_marker_ = true;
    step_ = 0;
    image.clear();
    uploaded = false;
    Reply(command_[2]);
  }
  command_.clear();
}

// The upload: 0x01 before every value but the first 0xFF; each value is echoed, the size's high byte
// also gets the module's go-ahead 0x01; then the bit stream, one byte at a time, each followed by 0x01.
void ModulePeer::FeedUpload(uint8_t byte) {
  if (need_marker_) {
    need_marker_ = false;
    if (byte != 0x01) ++protocol_errors;
    // For a 3 x 2 image the size is 5, so data_left_ is 1 after the height. The next marker moves
    // step 6 to 7, the pixel byte brings data_left_ to 0, and the marker after it ends the upload.
    if (step_ == 6) step_ = 7;
    if (step_ >= 7 && data_left_ == 0) {
      in_upload_ = false;
      uploaded = true;
    }
    return;
  }
  switch (step_) {
    case 0: image_size = byte; break;
    case 1: image_size |= static_cast<uint32_t>(byte) << 8; break;
    case 2: case 3: if (byte != 0xFF) ++protocol_errors; break;
    case 4: width = byte; break;
    case 5: height = byte; data_left_ = image_size >= 4 ? image_size - 4 : 0; break;
    default: image.push_back(byte); --data_left_; break;
  }
  Reply(byte);
  if (step_ == 1) Reply(0x01);
  if (step_ < 7) ++step_;
  // step_ has already advanced here: only the 0xFF right after the two size bytes comes without a
  // marker.
  need_marker_ = step_ != 2;
}

Bytes Cmd(std::initializer_list<int> bytes) {
  Bytes b{0xFE};
  for (int v : bytes) b.push_back(static_cast<uint8_t>(v));
  return b;
}
Bytes Rect(int colour, int x1, int y1, int x2, int y2) { return Cmd({0x78, colour, x1, y1, x2, y2}); }
Bytes Colour(int colour) { return Cmd({0x63, colour}); }
Bytes Pixel(int x, int y) { return Cmd({0x70, x, y}); }

Bytes Glyph(int x, int y, const GlyphSet& set, int index) {
  Bytes b = Join({Rect(0x00, x, y, x + set.width, y + set.height), Colour(0xFF)});
  const char* picture = set.pixels + index * set.width * set.height;
  for (int row = 0; row < set.height; ++row)
    for (int column = 0; column < set.width; ++column)
      if (picture[row * set.width + column] == '#') {
        Bytes p = Pixel(x + column, y + row);
        b.insert(b.end(), p.begin(), p.end());
      }
  return b;
}

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::string Hex(const Bytes& bytes) {
  std::string s;
  char two[4];
  for (uint8_t b : bytes) {
    snprintf(two, sizeof(two), "%02X ", b);
    s += two;
  }
  return s;
}

void MonitorTest::SetUp() {
  StorageTest::SetUp();
  PlatformInit();
  TimerInstall();
  SerialEnumeratePorts();
  ASSERT_EQ(PoolInit(LowPool(), LOW_POOL_START, 0x9F000 - LOW_POOL_START), 1);
  HwEnableInterrupts();
  ASSERT_TRUE(MonitorStart(kPort));
  // Output from opening the port is dropped before the hook goes in, so the peer's record starts
  // empty.
  SimUartTakeTransmitted(kSlot);
  peer.Reset();
  seen_ = 0;
  g_peer = &peer;
  SimSetIrqHook(PeerHook);
}

void MonitorTest::TearDown() {
  SimSetIrqHook(nullptr);
  g_peer = nullptr;
  SerialClose(kPort);
  MonitorReset();
  HwDisableInterrupts();
  StorageTest::TearDown();
}

Bytes MonitorTest::Sent() {
  // This counts as a take as well, so it can deliver waiting replies.
  peer.Take();
  if (seen_ > peer.sent.size()) seen_ = 0;  // the test reset the peer
  Bytes fresh(peer.sent.begin() + static_cast<long>(seen_), peer.sent.end());
  seen_ = peer.sent.size();
  return fresh;
}

void MonitorTest::MountDisk() {
  storage_test::DiskShape shape;
  shape.sectors = 8192;
  shape.partition_lba = 63;
  std::string image = storage_test::MakeImage(shape, Dir() + "/monitor.img");
  Boot(0x80, image);
}

}  // namespace monitor_test
