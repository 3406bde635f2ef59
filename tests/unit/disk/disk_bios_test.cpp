// The disk table and the INT 13h back end against the simulated BIOS disks.
#include "tests/unit/disk/disk_test_util.h"

using namespace disktest;

namespace {

constexpr uint32_t kDisk10M = 10 * 1024 * 1024;  // BIOS geometry 19/16/63

class DiskBios : public DiskTest {};

TEST_F(DiskBios, SlotOfEveryDriveNumber) {
  struct { uint32_t drive; int slot; } cases[] = {
      {0x00, 0}, {0x01, 1}, {0x80, 2}, {0x81, 3}, {0x82, 4}, {0x83, 5}, {0x02, -1},
      {0x7F, -1}, {0x84, -1}, {0xFF, -1}, {0x100, -1}, {0x180, -1}, {0xFFFFFFFFu, -1},
  };
  for (auto c : cases) EXPECT_EQ(DiskSlot(c.drive), c.slot) << std::hex << c.drive;
}

TEST_F(DiskBios, ProbeLogsPresentDrivesAndResetsThem) {
  AttachPattern(0x00, kFloppy144, 1);
  AttachPattern(0x80, kDisk10M, 2);
  size_t mark = LogMark();
  DiskProbe();
  std::string log = LogSince(mark);
  EXPECT_NE(log.find("BIOS: Drive 0x00 present: (C/H/S/SC/M): (80/2/18/36/2879)\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("BIOS: Drive 0x80 present: (C/H/S/SC/M): (19/16/63/1008/19151)\r\n"), std::string::npos)
      << log;
  // Absent drives print nothing.
  EXPECT_EQ(log.find("0x01"), std::string::npos) << log;
  EXPECT_EQ(log.find("0x81"), std::string::npos) << log;
  EXPECT_EQ(log.find("broken"), std::string::npos) << log;

  for (int slot = 0; slot < DISK_SLOTS; ++slot) {
    bool present = slot == 0 || slot == 2;
    EXPECT_EQ(DiskPresent(slot), present) << slot;
    EXPECT_EQ(DiskUsesBios(slot), present) << slot;
  }
  EXPECT_EQ(SimDiskCalls(0x00, 0x00), 1u);
  EXPECT_EQ(SimDiskCalls(0x80, 0x00), 1u);
  EXPECT_EQ(SimDiskCalls(0x81, 0x00), 0u);

  DiskGeometry g = {};
  ASSERT_TRUE(DiskGetGeometry(2, &g));
  const uint8_t expected[12] = {0x80, 16, 19, 0, 63, 0, 0xF0, 0x03, 0xCF, 0x4A, 0, 0};  // 1008, 19151
  EXPECT_EQ(memcmp(&g, expected, sizeof(expected)), 0);
}

TEST_F(DiskBios, BrokenGeometryIsLoggedAndLeftAbsent) {
  AttachPattern(0x80, kDisk10M, 2);
  struct {
    SimDiskParamsAnswer answer;
    const char* line;  // nullptr: nothing is printed
    uint32_t error;
  } cases[] = {
      // Carry with AH 0: answered, outputs untouched, so every value reads zero.
      {{true, 0x00, 0x12, 0x3F, 0x0F}, "BIOS: Drive 0x80 broken, detected geomentry: C:0 H:0 S:0 SecPreCyl0 MaxSec:0)\r\n", 0},
      // Zero sectors per track with a cylinder count.
      {{false, 0x00, 0x12, 0x00, 0x0F},
       "BIOS: Drive 0x80 broken, detected geomentry: C:19 H:16 S:0 SecPreCyl0 MaxSec:4294967295)\r\n", 0},
      // DH 0xFF: 256 heads do not fit the byte field.
      {{false, 0x00, 0x12, 0x3F, 0xFF}, "BIOS: Drive 0x80 broken, detected geomentry: C:19 H:0 S:63 SecPreCyl0 MaxSec:4294967295)\r\n", 0},
      {{false, 0x00, 0x00, 0x00, 0x0F}, nullptr, 1},
      {{true, 0xAA, 0x12, 0x3F, 0x0F}, nullptr, 21},
  };
  for (const auto& c : cases) {
    SimDiskOverrideParams(0x80, c.answer);
    size_t mark = LogMark();
    DiskProbe();
    std::string log = LogSince(mark);
    EXPECT_FALSE(DiskPresent(2));
    if (c.line) {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    } else {
      EXPECT_EQ(log.find("0x80"), std::string::npos) << log;
    }
    EXPECT_EQ(SimDiskCalls(0x80, 0x00), 0u) << "broken drives are not reset";
    // The primitive alone: a line means the call was answered.
    SetLastError(0);
    DiskGeometry g = {};
    EXPECT_EQ(BiosDiskGetParams(0x80, &g), c.line != nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(DiskBios, FloppyDriveNumberInBrokenLineUsesAlternateForm) {
  SimDiskOverrideParams(0x01, {true, 0x00, 0, 0, 0});
  size_t mark = LogMark();
  DiskProbe();
  EXPECT_NE(LogSince(mark).find("BIOS: Drive 0x1 broken, detected geomentry: C:0 H:0 S:0 SecPreCyl0 MaxSec:0)"),
            std::string::npos)
      << LogSince(mark);
}

TEST_F(DiskBios, AbsentOrInvalidSlotsFailWithoutErrorOrBiosCall) {
  AttachPattern(0x80, kDisk10M, 2);
  DiskProbe();
  SimDiskResetCounters();
  std::vector<uint8_t> buffer(kSector * 2, 0xEE);
  int slots[] = {-1, 0, 1, 3, 4, 5, 6, 100};
  for (int slot : slots) {
    SetLastError(57);
    EXPECT_FALSE(DiskTransfer(slot, false, 0, 1, buffer.data())) << slot;
    EXPECT_FALSE(DiskTransfer(slot, true, 0, 1, buffer.data())) << slot;
    EXPECT_EQ(GetLastError(), 57u) << slot;
    DiskGeometry g;
    EXPECT_FALSE(DiskGetGeometry(slot, &g)) << slot;
    EXPECT_EQ(DiskTrackRemainder(slot < 2 ? static_cast<uint32_t>(slot) : 0x80u + slot - 2, 5), 0) << slot;
  }
  struct { uint32_t direction, drive; } io[] = {{2, 0x80}, {0xFFFFFFFFu, 0x80}, {0, 0x84}, {1, 0x02}, {0, 0x181}};
  for (auto c : io) {
    SetLastError(57);
    EXPECT_FALSE(VolumeSectorIO(c.direction, c.drive, 0, 1, buffer.data())) << c.direction << " " << c.drive;
    EXPECT_EQ(GetLastError(), 57u);
  }
  EXPECT_TRUE(SimDiskTransfers().empty());
  EXPECT_FALSE(DiskGetGeometry(2, nullptr));
  EXPECT_EQ(buffer, std::vector<uint8_t>(kSector * 2, 0xEE));
}

struct Piece { uint16_t cylinder; uint8_t head, sector, count; };
struct SplitCase {
  uint8_t drive;
  uint32_t bytes, lba, count;
  std::vector<Piece> pieces;
};

TEST_F(DiskBios, TransfersAreSplitAtTrackEnds) {
  std::vector<SplitCase> cases = {
      {0x80, kDisk10M, 0, 1, {{0, 0, 1, 1}}},
      {0x80, kDisk10M, 62, 3, {{0, 0, 63, 1}, {0, 1, 1, 2}}},
      {0x80, kDisk10M, 1007, 65, {{0, 15, 63, 1}, {1, 0, 1, 63}, {1, 1, 1, 1}}},
      {0x80, kDisk10M, 19151, 1, {{18, 15, 63, 1}}},
      {0x00, kFloppy144, 17, 20, {{0, 0, 18, 1}, {0, 1, 1, 18}, {1, 0, 1, 1}}},
      {0x00, kFloppy144, 2870, 10, {{79, 1, 9, 10}}},
      {0x00, kFloppy720, 8, 11, {{0, 0, 9, 1}, {0, 1, 1, 9}, {1, 0, 1, 1}}},
  };
  for (const auto& c : cases) {
    SimDiskDetachAll();
    std::vector<uint8_t> image = AttachPattern(c.drive, c.bytes, 5);
    DiskProbe();
    SimDiskResetCounters();
    std::vector<uint8_t> buffer(c.count * kSector);
    ASSERT_TRUE(DiskTransfer(DiskSlot(c.drive), false, c.lba, c.count, buffer.data())) << c.lba;
    EXPECT_EQ(buffer, Slice(image, c.lba, c.count)) << c.lba;
    const auto& calls = SimDiskTransfers();
    ASSERT_EQ(calls.size(), c.pieces.size()) << c.lba;
    for (size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].service, 0x02);
      EXPECT_EQ(calls[i].cylinder, c.pieces[i].cylinder) << c.lba << " piece " << i;
      EXPECT_EQ(calls[i].head, c.pieces[i].head) << c.lba << " piece " << i;
      EXPECT_EQ(calls[i].sector, c.pieces[i].sector) << c.lba << " piece " << i;
      EXPECT_EQ(calls[i].count, c.pieces[i].count) << c.lba << " piece " << i;
    }
  }
}

TEST_F(DiskBios, HighCylinderBitsTravelInCl) {
  // 600 MiB: the BIOS shows 608 cylinders of 32 heads, so cylinders above 255 need CL bits 6-7.
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string path = dir.File("hd.img");
  WriteFile(path, {});
  ASSERT_EQ(truncate64(path.c_str(), 600ll << 20), 0);
  ASSERT_TRUE(SimDiskAttachFile(0x80, path));
  DiskProbe();
  struct { uint32_t cylinder; } cases[] = {{255}, {256}, {300}, {511}, {512}, {607}};
  for (auto c : cases) {
    uint32_t lba = c.cylinder * 32 * 63 + 63 + 5;  // head 1, sector 6
    std::vector<uint8_t> data = Slice(Pattern(2 * kSector, static_cast<uint8_t>(c.cylinder)), 0, 2);
    SimDiskResetCounters();
    ASSERT_TRUE(DiskTransfer(2, true, lba, 2, data.data())) << c.cylinder;
    ASSERT_EQ(SimDiskTransfers().size(), 1u);
    EXPECT_EQ(SimDiskTransfers()[0].cylinder, c.cylinder);
    EXPECT_EQ(SimDiskTransfers()[0].head, 1);
    EXPECT_EQ(SimDiskTransfers()[0].sector, 6);
    EXPECT_EQ(SimDiskPeek(0x80, lba, 2), data) << c.cylinder;
    std::vector<uint8_t> back(2 * kSector);
    ASSERT_TRUE(DiskTransfer(2, false, lba, 2, back.data()));
    EXPECT_EQ(back, data);
  }
}

TEST_F(DiskBios, WritesSplitTheSameWayAndReachTheImage) {
  std::vector<uint8_t> image = AttachPattern(0x80, kDisk10M, 1);
  DiskProbe();
  SimDiskResetCounters();
  std::vector<uint8_t> data = Slice(Pattern(kDisk10M, 9), 60, 70);
  ASSERT_TRUE(VolumeSectorIO(1, 0x80, 60, 70, data.data()));
  const auto& calls = SimDiskTransfers();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].count, 3);
  EXPECT_EQ(calls[1].count, 63);
  EXPECT_EQ(calls[2].count, 4);
  for (const auto& c : calls) EXPECT_EQ(c.service, 0x03);
  EXPECT_EQ(SimDiskPeek(0x80, 60, 70), data);
  EXPECT_EQ(SimDiskPeek(0x80, 59, 1), Slice(image, 59, 1));
  EXPECT_EQ(SimDiskPeek(0x80, 130, 1), Slice(image, 130, 1));
}

TEST_F(DiskBios, HighBuffersGoThroughTheBounceBufferLowOnesDirect) {
  std::vector<uint8_t> image = AttachPattern(0x80, kDisk10M, 3);
  DiskProbe();
  std::vector<uint8_t> heap(8 * kSector);
  struct {
    uint8_t* buffer;
    uint32_t address;  // what ES:BX points at
  } cases[] = {
      {static_cast<uint8_t*>(PhysPtr(0x20000)), 0x20000},
      {static_cast<uint8_t*>(PhysPtr(0x20007)), 0x20007},
      {static_cast<uint8_t*>(PhysPtr(0x200000)), TRANSFER_BUFFER},
      {static_cast<uint8_t*>(PhysPtr(0xFFC00)), TRANSFER_BUFFER},  // would run past 1 MB
      {heap.data(), TRANSFER_BUFFER},
  };
  for (auto c : cases) {
    memset(c.buffer, 0, 8 * kSector);
    SimDiskResetCounters();
    ASSERT_TRUE(DiskTransfer(2, false, 100, 8, c.buffer));
    EXPECT_EQ(std::vector<uint8_t>(c.buffer, c.buffer + 8 * kSector), Slice(image, 100, 8));
    ASSERT_EQ(SimDiskTransfers().size(), 1u);  // sectors 38..45 of head 1
    for (const auto& t : SimDiskTransfers()) EXPECT_EQ(t.address, c.address);
  }
}

TEST_F(DiskBios, BounceWriteFromTwoMegabytes) {
  AttachPattern(0x80, kDisk10M, 3);
  DiskProbe();
  uint8_t* high = static_cast<uint8_t*>(PhysPtr(0x200000));
  std::vector<uint8_t> data = Slice(Pattern(kDisk10M, 77), 0, 63);
  memcpy(high, data.data(), data.size());
  SimDiskResetCounters();
  ASSERT_TRUE(DiskTransfer(2, true, 63, 63, high));
  ASSERT_EQ(SimDiskTransfers().size(), 1u);
  EXPECT_EQ(SimDiskTransfers()[0].address, TRANSFER_BUFFER);
  EXPECT_EQ(SimDiskPeek(0x80, 63, 63), data);
}

TEST_F(DiskBios, FailedBounceReadLeavesTheCallerBufferAlone) {
  AttachPattern(0x80, kDisk10M, 3);
  DiskProbe();
  memset(PhysPtr(TRANSFER_BUFFER), 0x5A, kSector);
  SimDiskSetFault(0x80, {0x02, 1, 3, 0x10});
  std::vector<uint8_t> buffer(kSector, 0xEE);
  EXPECT_FALSE(DiskTransfer(2, false, 0, 1, buffer.data()));
  EXPECT_EQ(buffer, std::vector<uint8_t>(kSector, 0xEE));
  EXPECT_EQ(GetLastError(), 16u);
}

TEST_F(DiskBios, ThreeAttemptsWithResetThenTheMappedStatus) {
  AttachPattern(0x80, kDisk10M, 3);
  DiskProbe();
  struct { uint8_t status; uint32_t error; } cases[] = {
      {0x01, 1},  {0x04, 4},  {0x05, 5},  {0x0A, 10}, {0x11, 17}, {0x20, 18}, {0x40, 19},
      {0x80, 20}, {0xAA, 21}, {0xBB, 22}, {0xCC, 23}, {0xE0, 24}, {0xFF, 25}, {0x12, 0xFFFFFFFFu},
      {0x21, 0xFFFFFFFFu},
  };
  std::vector<uint8_t> buffer(kSector);
  for (auto c : cases) {
    for (bool write : {false, true}) {
      SimDiskResetCounters();
      SimDiskSetFault(0x80, {-1, 1, 3, c.status});
      SetLastError(0);
      EXPECT_FALSE(DiskTransfer(2, write, 5, 1, buffer.data())) << int(c.status);
      EXPECT_EQ(GetLastError(), c.error) << int(c.status);
      EXPECT_EQ(SimDiskCalls(0x80, write ? 0x03 : 0x02), 3u);
      EXPECT_EQ(SimDiskCalls(0x80, 0x00), 3u) << "a reset after each failed attempt";
    }
  }
}

TEST_F(DiskBios, ARetrySucceedsAfterOneOrTwoFailures) {
  std::vector<uint8_t> image = AttachPattern(0x80, kDisk10M, 3);
  DiskProbe();
  for (uint32_t failures : {1u, 2u}) {
    SimDiskResetCounters();
    SimDiskSetFault(0x80, {0x02, 1, failures, 0x04});
    SetLastError(0);
    std::vector<uint8_t> buffer(2 * kSector);
    uint32_t before = DiskBiosReadCalls();
    ASSERT_TRUE(DiskTransfer(2, false, 7, 2, buffer.data()));
    EXPECT_EQ(buffer, Slice(image, 7, 2));
    EXPECT_EQ(SimDiskCalls(0x80, 0x02), failures + 1);
    EXPECT_EQ(DiskBiosReadCalls() - before, failures + 1);
    EXPECT_EQ(SimDiskCalls(0x80, 0x00), failures);
    EXPECT_EQ(GetLastError(), 0u) << "success leaves the last error alone";
  }
}

TEST_F(DiskBios, StatusSixSetsMediaChangedWithoutReset) {
  AttachPattern(0x00, kFloppy144, 3);
  DiskProbe();
  SimDiskResetCounters();
  SimDiskSetFault(0x00, {0x02, 1, 0, 0x06});
  std::vector<uint8_t> buffer(kSector);
  EXPECT_FALSE(DiskMediaChanged(0));
  EXPECT_FALSE(DiskTransfer(0, false, 0, 1, buffer.data()));
  EXPECT_EQ(GetLastError(), 6u);
  EXPECT_TRUE(DiskMediaChanged(0));
  EXPECT_FALSE(DiskMediaChanged(2));
  EXPECT_EQ(SimDiskCalls(0x00, 0x02), 3u);
  EXPECT_EQ(SimDiskCalls(0x00, 0x00), 0u);
  DiskClearMediaChanged(0);
  EXPECT_FALSE(DiskMediaChanged(0));
  DiskClearMediaChanged(-1);
  DiskClearMediaChanged(6);
  EXPECT_FALSE(DiskMediaChanged(-1));
  EXPECT_FALSE(DiskMediaChanged(6));
}

TEST_F(DiskBios, SwappedFloppyIsReadAfterTheChangeIsReported) {
  AttachPattern(0x00, kFloppy144, 3);
  DiskProbe();
  std::vector<uint8_t> second = Pattern(kFloppy144, 200);
  ASSERT_TRUE(SimDiskAttachImage(0x00, second));  // a new medium raises the change line
  EXPECT_TRUE(BiosDiskChanged(0x00));
  std::vector<uint8_t> buffer(18 * kSector);
  SimDiskResetCounters();
  ASSERT_TRUE(DiskTransfer(0, false, 18, 18, buffer.data()));
  EXPECT_EQ(buffer, Slice(second, 18, 18));
  EXPECT_TRUE(DiskMediaChanged(0));
  EXPECT_EQ(SimDiskCalls(0x00, 0x02), 2u);
  EXPECT_EQ(SimDiskCalls(0x00, 0x00), 0u);
  EXPECT_FALSE(BiosDiskChanged(0x00));
}

TEST_F(DiskBios, DriveTypeAndChangeLine) {
  AttachPattern(0x00, kFloppy144, 3);
  AttachPattern(0x80, kDisk10M, 3);
  EXPECT_TRUE(BiosDiskGetType(0x00));
  EXPECT_FALSE(BiosDiskGetType(0x80));
  EXPECT_FALSE(BiosDiskGetType(0x01));
  EXPECT_FALSE(BiosDiskChanged(0x00));
  SimDiskChangeMedia(0x00);
  EXPECT_TRUE(BiosDiskChanged(0x00));
  EXPECT_FALSE(BiosDiskChanged(0x80)) << "a hard disk never reports a change";
  SimDiskSetChangeLine(0x00, false);
  EXPECT_FALSE(BiosDiskGetType(0x00));
}

TEST_F(DiskBios, PrimitivesRefuseWhatCannotBeAddressed) {
  AttachPattern(0x80, kDisk10M, 3);
  DiskProbe();
  SimDiskResetCounters();
  uint8_t* low = static_cast<uint8_t*>(PhysPtr(0x20000));
  uint8_t* high = static_cast<uint8_t*>(PhysPtr(0x200000));
  struct { uint8_t head; uint16_t cylinder; uint8_t sector, count; uint8_t* buffer; } cases[] = {
      {0, 0, 1, 0, low},          // nothing to do
      {0, 0, 0, 1, low},          // sectors count from 1
      {0, 0, 64, 1, low},         // CL has six bits for the sector
      {0, 1024, 1, 1, low},       // ten bits for the cylinder: it would wrap to cylinder 0
      {0, 0, 1, 1, nullptr},      // vector table
      {0, 0, 1, 1, static_cast<uint8_t*>(PhysPtr(0xFFFF))},
      {0, 0, 1, 129, high},       // more than the transfer buffer holds
      {0, 0, 1, 128, static_cast<uint8_t*>(PhysPtr(0x20001))},  // offset + size beyond 64 KiB
  };
  for (auto c : cases) {
    SetLastError(0);
    EXPECT_FALSE(BiosDiskRead(0x80, c.head, c.cylinder, c.sector, c.count, c.buffer));
    EXPECT_EQ(GetLastError(), 1u);
    SetLastError(0);
    EXPECT_FALSE(BiosDiskWrite(0x80, c.head, c.cylinder, c.sector, c.count, c.buffer));
    EXPECT_EQ(GetLastError(), 1u);
  }
  EXPECT_TRUE(SimDiskTransfers().empty());
  EXPECT_TRUE(BiosDiskRead(0x80, 0, 0, 1, 128, high));
  EXPECT_TRUE(BiosDiskRead(0x80, 0, 0, 1, 127, static_cast<uint8_t*>(PhysPtr(0x20001))));
}

TEST_F(DiskBios, BeyondTheLastCylinderTheTransferFailsInsteadOfWrapping) {
  // A BIOS geometry of 1024 cylinders of one sector: LBA 1024 would be cylinder 0 again in CHS.
  AttachPattern(0x80, kDisk10M, 3);
  SimDiskOverrideParams(0x80, {false, 0, 0xFF, 0xC1, 0});
  DiskProbe();
  DiskGeometry g = {};
  ASSERT_TRUE(DiskGetGeometry(2, &g));
  ASSERT_EQ(g.last_sector, 1023u);
  SimDiskResetCounters();
  std::vector<uint8_t> buffer(kSector);
  for (uint32_t lba : {1024u, 2048u, 0xFFFFFFFFu}) {
    for (bool write : {false, true}) {
      SetLastError(0);
      EXPECT_FALSE(DiskTransfer(2, write, lba, 1, buffer.data())) << lba;
      EXPECT_EQ(GetLastError(), 1u);
    }
  }
  EXPECT_TRUE(SimDiskTransfers().empty());
}

TEST_F(DiskBios, TrackRemainder) {
  AttachPattern(0x00, kFloppy144, 3);
  AttachPattern(0x80, kDisk10M, 3);
  DiskProbe();
  struct { uint32_t drive, lba; uint16_t remainder; } cases[] = {
      {0x80, 0, 0},  {0x80, 1, 62},  {0x80, 62, 1}, {0x80, 63, 0}, {0x80, 1013, 58}, {0x80, 1007, 1},
      {0x00, 0, 0},  {0x00, 17, 1},  {0x00, 18, 0}, {0x00, 35, 1}, {0x00, 40, 14},   {0x00, 2879, 1},
      {0x01, 5, 0},  {0x81, 5, 0},   {0x84, 5, 0},  {0x1FF, 5, 0},
  };
  for (auto c : cases) EXPECT_EQ(DiskTrackRemainder(c.drive, c.lba), c.remainder) << c.drive << " " << c.lba;
}

TEST_F(DiskBios, GeometryOfAnAtaServedDiskComesFreshFromTheBios) {
  AttachPattern(0x00, kFloppy144, 3);
  AttachPattern(0x80, kDisk10M, 3);
  DiskProbe();
  DiskGeometry before = {};
  ASSERT_TRUE(DiskGetGeometry(2, &before));
  DiskUseAta();
  EXPECT_TRUE(DiskUsesBios(0)) << "floppies stay on the BIOS";
  EXPECT_FALSE(DiskUsesBios(2));
  EXPECT_TRUE(DiskPresent(2));
  SimDiskResetCounters();
  DiskGeometry after = {};
  ASSERT_TRUE(DiskGetGeometry(2, &after));
  EXPECT_EQ(memcmp(&before, &after, sizeof(before)), 0);
  EXPECT_EQ(SimDiskCalls(0x80, 0x08), 1u);
  DiskGeometry floppy = {};
  ASSERT_TRUE(DiskGetGeometry(0, &floppy));
  EXPECT_EQ(SimDiskCalls(0x00, 0x08), 0u);
  EXPECT_EQ(floppy.sectors_per_track, 18);
}

TEST_F(DiskBios, MotorCountdownRunsFromTheLastFloppyCall) {
  AttachPattern(0x00, kFloppy144, 3);
  AttachPattern(0x80, kDisk10M, 3);
  DiskProbe();
  // Let the tick drain any countdown, then look at one floppy call alone.
  while (FloppyMotorCountdown() != 0) FloppyMotorTick();
  std::vector<uint8_t> buffer(kSector);
  ASSERT_TRUE(DiskTransfer(2, false, 0, 1, buffer.data()));
  EXPECT_EQ(FloppyMotorCountdown(), 0u) << "hard disk calls leave the motor alone";
  PhysWrite8(0x43F, 0x01);
  ASSERT_TRUE(DiskTransfer(0, false, 0, 1, buffer.data()));
  EXPECT_EQ(FloppyMotorCountdown(), 300u);
  SimClearPortWrites();
  for (int i = 0; i < 299; ++i) FloppyMotorTick();
  EXPECT_EQ(FloppyMotorCountdown(), 1u);
  uint8_t bda = 0;
  PhysRead(0x43F, &bda, 1);
  EXPECT_EQ(bda, 0x01);
  EXPECT_TRUE(SimPortWrites().empty());
  FloppyMotorTick();
  EXPECT_EQ(FloppyMotorCountdown(), 0u);
  PhysRead(0x43F, &bda, 1);
  EXPECT_EQ(bda, 0xF0);
  ASSERT_EQ(SimPortWrites().size(), 1u);
  EXPECT_EQ(SimPortWrites()[0].port, 0x3F2);
  EXPECT_EQ(SimPortWrites()[0].value, 0x0C);
  FloppyMotorTick();
  EXPECT_EQ(SimPortWrites().size(), 1u);
  EXPECT_EQ(FloppyMotorCountdown(), 0u);
  // Every primitive on a floppy drive restarts it, also geometry and change queries.
  BiosDiskChanged(0x01);
  EXPECT_EQ(FloppyMotorCountdown(), 300u);
}

TEST_F(DiskBios, FloppyProbeDecidesSingleSectorMode) {
  struct {
    uint32_t bytes;
    bool fail;
    uint8_t status;
    bool single;
    uint32_t probe_reads;
  } cases[] = {
      {kFloppy144, false, 0, false, 2},    // both 18-sector reads work
      {kFloppy144, true, 0x04, true, 3},   // "sector not found" on the first: three attempts
      {kFloppy144, true, 0x10, false, 3},  // another error does not decide it
      {kFloppy720, false, 0, false, 0},    // nine sectors per track: no probe reads
  };
  for (auto c : cases) {
    SimDiskDetachAll();
    std::vector<uint8_t> image = AttachPattern(0x00, c.bytes, 8);
    DiskProbe();
    EXPECT_FALSE(DiskSingleSectorMode());
    SimDiskResetCounters();
    if (c.fail) SimDiskSetFault(0x00, {0x02, 1, 3, c.status});
    FloppyProbeMultiSector(0x00);
    EXPECT_EQ(DiskSingleSectorMode(), c.single);
    EXPECT_EQ(SimDiskCalls(0x00, 0x02), c.probe_reads);
    for (const auto& t : SimDiskTransfers()) {
      EXPECT_EQ(t.head, 1);
      EXPECT_EQ(t.count, 18);
    }
    SimDiskClearFaults(0x00);
    SimDiskResetCounters();
    std::vector<uint8_t> buffer(5 * kSector);
    ASSERT_TRUE(DiskTransfer(0, false, 3, 5, buffer.data()));
    EXPECT_EQ(buffer, Slice(image, 3, 5));
    EXPECT_EQ(SimDiskTransfers().size(), c.single ? 5u : 1u);
  }
}

TEST_F(DiskBios, BootFromFloppyNeverRunsTheProbe) {
  ASSERT_LE(BootDrive(), 1) << "the unit tests start like a floppy boot";
  AttachPattern(0x00, kFloppy144, 8);
  DiskProbe();
  SimDiskResetCounters();
  std::vector<uint8_t> buffer(kSector);
  ASSERT_TRUE(DiskTransfer(0, false, 0, 1, buffer.data()));
  EXPECT_EQ(SimDiskCalls(0x00, 0x02), 1u);
}

}  // namespace
