// The simulated INT 13h service itself: geometry as SeaBIOS reports QEMU disks, parameter checks,
// change line, faults, power cut, write-through to image files.
#include "tests/unit/disk/disk_test_util.h"

using namespace disktest;

namespace {

class SimDisk : public DiskTest {
 protected:
  static RealModeRegs Call(uint8_t ah, uint8_t dl, uint8_t al = 0, uint16_t cx = 0, uint8_t dh = 0,
                           uint32_t buffer = 0x20000) {
    RealModeRegs r = {};
    r.eax = static_cast<uint32_t>(ah) << 8 | al;
    r.ecx = cx;
    r.edx = static_cast<uint32_t>(dh) << 8 | dl;
    r.es = static_cast<uint16_t>(buffer >> 4);
    r.ebx = buffer & 0xF;
    EXPECT_TRUE(SimInt13(r));
    return r;
  }
  static uint8_t Ah(const RealModeRegs& r) { return static_cast<uint8_t>(r.eax >> 8); }
  static uint8_t Al(const RealModeRegs& r) { return static_cast<uint8_t>(r.eax); }
  static bool Cf(const RealModeRegs& r) { return r.flags & 1; }
  static uint16_t Chs(uint16_t cylinder, uint8_t sector) {
    return static_cast<uint16_t>((cylinder & 0xFF) << 8 | (cylinder >> 2 & 0xC0) | sector);
  }
};

// What SeaBIOS 1.16 answered in QEMU 7.2 for blank raw IDE images of these sizes (a boot sector
// calling INT 13h and printing the registers on COM1).
struct QemuAnswer {
  uint64_t bytes;
  uint16_t cx08;  // AH=08h: CX
  uint8_t dh08;   // AH=08h: DH
  uint32_t sectors15;  // AH=15h: CX:DX, 0 where not measured
};
const QemuAnswer kQemu[] = {
    {512 * 1024, 0x003F, 0x0F, 0x000003F0},
    {2 * 1024 * 1024, 0x023F, 0x0F, 0x00000BD0},
    {10 * 1024 * 1024, 0x123F, 0x0F, 0x00004AD0},
    {100 * 1024 * 1024, 0xC93F, 0x0F, 0x00031B60},
    {600 * 1024 * 1024, 0x5FBF, 0x1F, 0x0012B400},
    {1500ull * 1024 * 1024, 0xF7BF, 0x3F, 0x002EC200},
    {4ull << 30, 0x08BF, 0xFE, 0},
    {9ull << 30, 0xFEFF, 0xFE, 0},
    {20ull << 30, 0xFEFF, 0xFE, 0},
};

TEST_F(SimDisk, HardDiskGeometryMatchesSeaBiosUnderQemu) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  for (const QemuAnswer& q : kQemu) {
    std::string path = dir.File("hd.img");
    unlink(path.c_str());
    WriteFile(path, {});
    ASSERT_EQ(truncate64(path.c_str(), static_cast<off64_t>(q.bytes)), 0);  // sparse
    ASSERT_TRUE(SimDiskAttachFile(0x81, path)) << q.bytes;
    RealModeRegs r = Call(0x08, 0x81);
    EXPECT_FALSE(Cf(r)) << q.bytes;
    EXPECT_EQ(static_cast<uint16_t>(r.ecx), q.cx08) << q.bytes;
    EXPECT_EQ(static_cast<uint8_t>(r.edx >> 8), q.dh08) << q.bytes;
    EXPECT_EQ(static_cast<uint8_t>(r.edx), 1) << "one hard disk";
    if (q.sectors15 != 0) {
      r = Call(0x15, 0x81);
      EXPECT_FALSE(Cf(r));
      EXPECT_EQ(Ah(r), 3);
      EXPECT_EQ((r.ecx & 0xFFFF) << 16 | (r.edx & 0xFFFF), q.sectors15) << q.bytes;
    }
    SimDiskDetach(0x81);
  }
}

TEST_F(SimDisk, FloppyGeometryFollowsTheMedium) {
  struct { uint32_t bytes; uint16_t cx; uint8_t type; } cases[] = {{kFloppy144, 0x4F12, 4}, {kFloppy720, 0x4F09, 3}};
  for (auto c : cases) {
    ASSERT_TRUE(SimDiskAttachImage(0x00, std::vector<uint8_t>(c.bytes)));
    RealModeRegs r = Call(0x08, 0x00);
    EXPECT_FALSE(Cf(r));
    EXPECT_EQ(static_cast<uint16_t>(r.ecx), c.cx);
    EXPECT_EQ(static_cast<uint16_t>(r.edx), 0x0101);
    EXPECT_EQ(static_cast<uint8_t>(r.ebx), c.type);
    SimDiskDetach(0x00);
  }
  // Absent drives: carry with AH 1, as SeaBIOS answers.
  for (uint8_t drive : {0x00, 0x01, 0x80, 0x83}) {
    RealModeRegs r = Call(0x08, drive);
    EXPECT_TRUE(Cf(r));
    EXPECT_EQ(Ah(r), 1);
  }
}

TEST_F(SimDisk, AttachRejectsWhatTheDriveCannotHold) {
  EXPECT_FALSE(SimDiskAttachImage(0x00, std::vector<uint8_t>(1474560 + 512)));
  EXPECT_FALSE(SimDiskAttachImage(0x01, std::vector<uint8_t>(1024 * 1024)));
  EXPECT_FALSE(SimDiskAttachImage(0x80, std::vector<uint8_t>(511)));
  EXPECT_FALSE(SimDiskAttachImage(0x02, std::vector<uint8_t>(kFloppy144)));
  EXPECT_FALSE(SimDiskAttachImage(0x84, std::vector<uint8_t>(1 << 20)));
  EXPECT_FALSE(SimDiskAttachFile(0x80, "/nonexistent/disk.img"));
  EXPECT_TRUE(SimDiskAttachImage(0x80, std::vector<uint8_t>(512 * 1000 + 100)));
  EXPECT_EQ(SimDiskSectors(0x80), 1000u);
  for (uint8_t d : {0x00, 0x01, 0x81, 0x82, 0x83}) EXPECT_FALSE(SimDiskAttached(d));
}

TEST_F(SimDisk, TransferParameterChecksAsSeaBios) {
  std::vector<uint8_t> image = Pattern(10 * 1024 * 1024, 4);
  ASSERT_TRUE(SimDiskAttachImage(0x80, image));
  ASSERT_TRUE(SimDiskAttachImage(0x00, Pattern(kFloppy144, 5)));
  struct { uint8_t drive, count; uint16_t cx; uint8_t dh, status; } cases[] = {
      {0x80, 0, Chs(0, 1), 0, 0x01},    {0x80, 129, Chs(0, 1), 0, 0x01}, {0x80, 128, Chs(0, 1), 0, 0x00},
      {0x80, 1, Chs(0, 0), 0, 0x01},    {0x80, 1, Chs(0, 63), 0, 0x00},  {0x80, 10, Chs(0, 60), 0, 0x00},
      {0x80, 1, Chs(20, 1), 0, 0x01},   {0x80, 1, Chs(19, 1), 15, 0x00}, {0x80, 1, Chs(0, 1), 16, 0x01},
      {0x00, 1, Chs(0, 19), 0, 0x01},   {0x00, 18, Chs(0, 10), 1, 0x00}, {0x00, 2, Chs(79, 18), 1, 0x04},
      {0x00, 1, Chs(80, 1), 0, 0x01},   {0x00, 1, Chs(0, 1), 2, 0x01},   {0x81, 1, Chs(0, 1), 0, 0x80},
  };
  for (auto c : cases) {
    RealModeRegs r = Call(0x02, c.drive, c.count, c.cx, c.dh);
    EXPECT_EQ(Ah(r), c.status) << std::hex << int(c.drive) << " " << int(c.count) << " " << c.cx;
    EXPECT_EQ(Cf(r), c.status != 0);
    EXPECT_EQ(Al(r), c.status == 0 ? c.count : 0);
  }
  // Crossing tracks inside one call reads the sectors that follow by LBA (cylinder 19 of 20 is the
  // one SeaBIOS keeps: still addressable).
  RealModeRegs r = Call(0x02, 0x80, 10, Chs(19, 60), 15);
  ASSERT_EQ(Ah(r), 0);
  uint32_t lba = (19 * 16 + 15) * 63 + 59;
  std::vector<uint8_t> got(10 * kSector);
  PhysRead(0x20000, got.data(), static_cast<uint32_t>(got.size()));
  EXPECT_EQ(got, Slice(image, lba, 10));
}

TEST_F(SimDisk, ChangeLine) {
  ASSERT_TRUE(SimDiskAttachImage(0x00, Pattern(kFloppy144, 5)));
  EXPECT_EQ(Ah(Call(0x15, 0x00)), 2);
  RealModeRegs r = Call(0x16, 0x00);
  EXPECT_FALSE(Cf(r));
  EXPECT_EQ(Ah(r), 0);
  SimDiskChangeMedia(0x00);
  for (int i = 0; i < 2; ++i) {
    r = Call(0x16, 0x00);
    EXPECT_TRUE(Cf(r));
    EXPECT_EQ(Ah(r), 6) << "reported until the next access";
  }
  EXPECT_EQ(Ah(Call(0x00, 0x00)), 0);
  EXPECT_EQ(Ah(Call(0x02, 0x00, 1, Chs(0, 1))), 6);
  EXPECT_EQ(Ah(Call(0x02, 0x00, 1, Chs(0, 1))), 0);
  EXPECT_EQ(Ah(Call(0x16, 0x00)), 0);
  SimDiskChangeMedia(0x00);
  EXPECT_EQ(Ah(Call(0x03, 0x00, 1, Chs(0, 1))), 6);
  // A hard disk has no change line.
  ASSERT_TRUE(SimDiskAttachImage(0x80, std::vector<uint8_t>(1 << 20)));
  SimDiskChangeMedia(0x80);
  EXPECT_EQ(Ah(Call(0x02, 0x80, 1, Chs(0, 1))), 0);
  r = Call(0x16, 0x80);
  EXPECT_TRUE(Cf(r));
  EXPECT_EQ(Ah(r), 1);
  // Without change-line support: AH=15h answers 1 and AH=16h always 6 (SeaBIOS).
  SimDiskSetChangeLine(0x00, false);
  EXPECT_EQ(Ah(Call(0x15, 0x00)), 1);
  EXPECT_EQ(Ah(Call(0x16, 0x00)), 6);
  EXPECT_EQ(Ah(Call(0x02, 0x00, 1, Chs(0, 1))), 0);
  EXPECT_EQ(Ah(Call(0x16, 0x00)), 6);
}

TEST_F(SimDisk, StatusFaultsCountCallsOfTheirService) {
  ASSERT_TRUE(SimDiskAttachImage(0x80, std::vector<uint8_t>(1 << 20)));
  struct {
    SimDiskFault fault;
    std::vector<uint8_t> services;
    std::vector<uint8_t> statuses;
  } cases[] = {
      {{-1, 1, 1, 0x04}, {0x02, 0x03, 0x02}, {0x04, 0x00, 0x00}},
      {{-1, 2, 2, 0xAA}, {0x02, 0x00, 0x03, 0x02, 0x02}, {0x00, 0x00, 0xAA, 0xAA, 0x00}},
      {{0x03, 1, 0, 0xCC}, {0x02, 0x03, 0x02, 0x03}, {0x00, 0xCC, 0x00, 0xCC}},
      {{0x00, 2, 1, 0x05}, {0x00, 0x00, 0x00, 0x02}, {0x00, 0x05, 0x00, 0x00}},
      {{0x08, 1, 1, 0x07}, {0x08, 0x08}, {0x07, 0x00}},
  };
  for (const auto& c : cases) {
    SimDiskSetFault(0x80, c.fault);
    for (size_t i = 0; i < c.services.size(); ++i) {
      RealModeRegs r = Call(c.services[i], 0x80, 1, Chs(0, 1));
      EXPECT_EQ(Ah(r), c.statuses[i]) << i;
      EXPECT_EQ(Cf(r), c.statuses[i] != 0) << i;
    }
    SimDiskClearFaults(0x80);
  }
}

TEST_F(SimDisk, PowerCutKeepsTheSectorsBeforeItAndNoneAfter) {
  for (bool fail : {false, true}) {
    std::vector<uint8_t> old = Pattern(1 << 20, 1);
    ASSERT_TRUE(SimDiskAttachImage(0x80, old));
    std::vector<uint8_t> fresh = Pattern(1 << 20, 2);
    SimDiskPowerCut(0x80, 5, fail);
    PhysWrite(0x20000, fresh.data(), 3 * kSector);  // LBA 0..2
    RealModeRegs r = Call(0x03, 0x80, 3, Chs(0, 1));
    EXPECT_EQ(Ah(r), 0);
    EXPECT_FALSE(SimDiskPowerCutReached(0x80));
    PhysWrite(0x20000, fresh.data() + 3 * kSector, 4 * kSector);  // LBA 3..6: the cut falls after 4
    r = Call(0x03, 0x80, 4, Chs(0, 4));
    EXPECT_EQ(Ah(r), fail ? 0x80 : 0x00);
    EXPECT_EQ(Al(r), fail ? 2 : 4);
    EXPECT_TRUE(SimDiskPowerCutReached(0x80));
    r = Call(0x03, 0x80, 1, Chs(0, 20));
    EXPECT_EQ(Ah(r), fail ? 0x80 : 0x00);
    EXPECT_EQ(SimDiskPeek(0x80, 0, 5), Slice(fresh, 0, 5));
    EXPECT_EQ(SimDiskPeek(0x80, 5, 20), Slice(old, 5, 20));
    // Reads see what is on the medium.
    r = Call(0x02, 0x80, 2, Chs(0, 5));
    ASSERT_EQ(Ah(r), 0);
    std::vector<uint8_t> got(2 * kSector);
    PhysRead(0x20000, got.data(), 2 * kSector);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + kSector), Slice(fresh, 4, 1));
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + kSector, got.end()), Slice(old, 5, 1));
    SimDiskClearFaults(0x80);
    EXPECT_FALSE(SimDiskPowerCutReached(0x80));
    EXPECT_EQ(Ah(Call(0x03, 0x80, 1, Chs(0, 20))), 0);
    SimDiskDetach(0x80);
  }
}

TEST_F(SimDisk, WritesGoThroughToTheFileAndReadOnlyRefuses) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string path = dir.File("fd.img");
  std::vector<uint8_t> old = Pattern(kFloppy144, 1);
  WriteFile(path, old);
  ASSERT_TRUE(SimDiskAttachFile(0x00, path));
  std::vector<uint8_t> fresh = Pattern(kFloppy144, 9);
  PhysWrite(0x20000, fresh.data() + 19 * kSector, 2 * kSector);
  ASSERT_EQ(Ah(Call(0x03, 0x00, 2, Chs(0, 2), 1)), 0);  // LBA 19, 20
  std::vector<uint8_t> on_disk = ReadFile(path);
  ASSERT_EQ(on_disk.size(), old.size());
  EXPECT_EQ(Slice(on_disk, 19, 2), Slice(fresh, 19, 2)) << "written through while attached";
  EXPECT_EQ(Slice(on_disk, 18, 1), Slice(old, 18, 1));
  EXPECT_EQ(Slice(on_disk, 21, 1), Slice(old, 21, 1));
  SimDiskDetach(0x00);

  ASSERT_TRUE(SimDiskAttachFile(0x00, path, true));
  RealModeRegs r = Call(0x03, 0x00, 1, Chs(0, 1));
  EXPECT_EQ(Ah(r), 3);
  EXPECT_TRUE(Cf(r));
  EXPECT_EQ(ReadFile(path), on_disk);
  SimDiskDetach(0x00);

  ASSERT_TRUE(SimDiskAttachImage(0x80, std::vector<uint8_t>(1 << 20)));
  SimDiskSetWriteProtect(0x80, true);
  EXPECT_EQ(Ah(Call(0x03, 0x80, 1, Chs(0, 1))), 3);
  SimDiskSetWriteProtect(0x80, false);
  EXPECT_EQ(Ah(Call(0x03, 0x80, 1, Chs(0, 1))), 0);
}

TEST_F(SimDisk, CountsCallsPerServiceAndSectors) {
  ASSERT_TRUE(SimDiskAttachImage(0x80, std::vector<uint8_t>(1 << 20)));
  SimDiskResetCounters();
  Call(0x02, 0x80, 5, Chs(0, 1));
  Call(0x02, 0x80, 7, Chs(0, 1));
  Call(0x03, 0x80, 2, Chs(0, 1));
  Call(0x00, 0x80);
  Call(0x08, 0x81);
  Call(0x41, 0x80);
  EXPECT_EQ(SimDiskCalls(0x80, 0x02), 2u);
  EXPECT_EQ(SimDiskCalls(0x80, 0x03), 1u);
  EXPECT_EQ(SimDiskCalls(0x80, 0x00), 1u);
  EXPECT_EQ(SimDiskCalls(0x81, 0x08), 1u);
  EXPECT_EQ(SimDiskCalls(0x80, 0x41), 1u);
  EXPECT_EQ(SimDiskSectorsRead(0x80), 12u);
  EXPECT_EQ(SimDiskSectorsWritten(0x80), 2u);
  ASSERT_EQ(SimDiskTransfers().size(), 3u);
  EXPECT_EQ(SimDiskTransfers()[1].count, 7);
  EXPECT_EQ(SimDiskTransfers()[1].address, 0x20000u);
  SimDiskResetCounters();
  EXPECT_EQ(SimDiskCalls(0x80, 0x02), 0u);
  EXPECT_TRUE(SimDiskTransfers().empty());
}

}  // namespace
