// The status monitor on COM2 of the simulated PC, with a model of the display module behind it that
// records every byte and answers the image upload's handshake the way the module does (it echoes).
#pragma once
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <vector>
#include "loader/console/input.h"
#include "loader/memory/memory.h"
#include "loader/monitor/monitor.h"
#include "loader/monitor/monitor_internal.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/sim_io.h"
#include "loader/platform/sim/simtest.h"
#include "tests/unit/storage/storage_fixture.h"

namespace monitor_test {

constexpr int kSlot = 1;  // the UART of COM2
constexpr uint32_t kPort = 1;
using Bytes = std::vector<uint8_t>;

// The display module. It takes what the loader sent at every timer tick (the loader waits for its
// replies by halting, so each tick is one chance to answer), parses the commands and answers an upload.
class ModulePeer {
 public:
  void Reset();
  void Take();  // everything the loader sent since the last take

  bool present = true;     // an absent module records but never answers
  int corrupt_reply = -1;  // this reply (0-based) goes back complemented
  uint32_t answer_every = 1;  // a slow module answers only at every n-th tick
  Bytes sent;              // every byte the loader sent, in order
  std::vector<Bytes> commands;     // the commands among them, each from its 0xFE
  Bytes replies;                   // every reply, as sent back
  std::vector<size_t> reply_due;   // for each reply, the count of bytes sent when it was given
  uint32_t protocol_errors = 0;    // bytes the module would not have understood
  bool uploaded = false;           // an upload ran to its end
  uint32_t image_size = 0, width = 0, height = 0;
  Bytes image;                     // the uploaded bit stream

 private:
  void Feed(uint8_t byte);
  void FeedUpload(uint8_t byte);
  void Reply(uint8_t byte);

  Bytes command_;
  bool in_upload_ = false, need_marker_ = false;
  int step_ = 0;
  uint32_t data_left_ = 0;
  uint32_t takes_ = 0;
  std::string pending_;
};

// A command as the module receives it (0xFE is added).
Bytes Cmd(std::initializer_list<int> bytes);
Bytes Rect(int colour, int x1, int y1, int x2, int y2);
Bytes Colour(int colour);
Bytes Pixel(int x, int y);
Bytes Glyph(int x, int y, const GlyphSet& set, int index);
Bytes Join(std::initializer_list<Bytes> parts);
std::string Hex(const Bytes& bytes);

class MonitorTest : public storage_test::StorageTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The bytes sent since the last call.
  Bytes Sent();
  // A FAT12 hard disk (drive 0x80) as the boot drive, for the image files.
  void MountDisk();
  ModulePeer peer;

 private:
  size_t seen_ = 0;
};

}  // namespace monitor_test
