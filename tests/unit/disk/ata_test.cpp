// The ATA driver against the simulated primary channel, and the disk layer switched over to it.
#include "tests/unit/disk/disk_test_util.h"

using namespace disktest;

namespace {

constexpr uint32_t kDisk = 2 * 1024 * 1024;  // 4096 sectors: physical CHS 4/16/63

class Ata : public DiskTest {
 protected:
  // Attaches pattern images to the BIOS drives; the ones given as on_channel are also ATA devices.
  void Attach(bool master, bool slave, bool master_on_channel = true, bool slave_on_channel = true) {
    if (master) master_ = AttachPattern(0x80, kDisk, 11);
    if (slave) slave_ = AttachPattern(0x81, kDisk, 22);
    SimAtaSetPresent(0x80, master_on_channel);
    SimAtaSetPresent(0x81, slave_on_channel);
  }
  // BIOS probe, ATA probe, switch: the boot sequence on hardware type 21.
  void SwitchToAta() {
    DiskProbe();
    AtaProbe();
    DiskUseAta();
    SimDiskResetCounters();
  }
  static uint32_t Commands(uint8_t command) {
    uint32_t n = 0;
    for (const auto& c : SimAtaCommands()) n += c.command == command;
    return n;
  }
  std::vector<uint8_t> master_, slave_;
};

TEST_F(Ata, ProbePacksTheDevicesFound) {
  struct { bool master, slave; int entries; bool first_is_master; } cases[] = {
      {true, true, 2, true}, {true, false, 1, true}, {false, true, 1, false}, {false, false, 0, false}};
  for (auto c : cases) {
    SimDiskDetachAll();
    SimDiskResetDevices();
    Attach(c.master, c.slave);
    AtaProbe();
    for (uint32_t i = 0; i < ATA_DEVICES; ++i) {
      const AtaDevice* d = AtaDeviceEntry(i);
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->present, static_cast<int>(i) < c.entries) << i;
      if (!d->present) continue;
      EXPECT_EQ(d->base, 0x1F0);
      EXPECT_EQ(d->control, 0x3F6);
      EXPECT_EQ(d->is_master, i == 0 && c.first_is_master);
      EXPECT_EQ(d->cylinders, 4);
      EXPECT_EQ(d->heads, 16);
      EXPECT_EQ(d->sectors_per_track, 63);
      EXPECT_EQ(d->capacity, 4u * 16 * 63);
    }
    EXPECT_EQ(Commands(0xEC), static_cast<uint32_t>(c.entries));
    EXPECT_EQ(AtaDeviceEntry(4), nullptr);
  }
}

TEST_F(Ata, ProbeRegisterSequence) {
  Attach(true, false);
  SimClearPortWrites();
  AtaProbe();
  std::vector<SimPortWrite> w = SimPortWrites();
  // Master position: nIEN, select, the test pattern, then the reset pulse on the control port.
  ASSERT_GE(w.size(), 10u);
  EXPECT_EQ(w[0].port, 0x3F6);
  EXPECT_EQ(w[0].value, 0x02);
  EXPECT_EQ(w[1].port, 0x1F6);
  EXPECT_EQ(w[1].value, 0xA0);
  const uint8_t pattern[] = {0x55, 0xAA, 0xAA, 0x55, 0x55, 0xAA};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(w[2 + i].port, 0x1F3);
    EXPECT_EQ(w[2 + i].value, pattern[i]);
  }
  std::vector<uint16_t> control;
  for (size_t i = 8; i < w.size() && control.size() < 4; ++i) {
    if (w[i].port == 0x3F6) control.push_back(w[i].value);
  }
  EXPECT_EQ(control, (std::vector<uint16_t>{0x02, 0x06, 0x02, 0x02}));
  // SET FEATURES: PIO default transfer mode.
  bool set_features = false;
  for (const auto& c : SimAtaCommands()) {
    if (c.command == 0xEF) set_features = c.features == 0x03 && c.sector_count == 0;
  }
  EXPECT_TRUE(set_features);
}

TEST_F(Ata, RegistersAfterResetAnswerAsQemu) {
  // Read in QEMU 7.2 (one IDE disk as master) after SRST: error, count, sector, cylinder low and
  // high, drive/head, status of each position.
  struct { uint8_t select; uint8_t regs[7]; } cases[] = {
      {0xB0, {0x00, 0x01, 0x01, 0xFF, 0xFF, 0xB0, 0x00}},
      {0xA0, {0x01, 0x01, 0x01, 0x00, 0x00, 0xA0, 0x50}},
  };
  Attach(true, false);
  for (auto c : cases) {
    PortWrite8(0x1F6, c.select);
    PortWrite8(0x3F6, 0x06);
    PortWrite8(0x3F6, 0x02);
    for (int i = 0; i < 100 && (PortRead8(0x3F6) & 0x80); ++i) {
    }
    for (uint16_t port = 0x1F1; port <= 0x1F7; ++port) {
      EXPECT_EQ(PortRead8(port), c.regs[port - 0x1F1]) << std::hex << port << " select " << int(c.select);
    }
    EXPECT_EQ(PortRead8(0x3F6), c.regs[6]);
  }
  // No device at all: every register reads 0.
  SimDiskDetachAll();
  for (uint16_t port = 0x1F1; port <= 0x1F7; ++port) EXPECT_EQ(PortRead8(port), 0) << std::hex << port;
  // Ports beside the channel are not the model's.
  uint32_t v = 0;
  for (uint16_t port : {0x1EF, 0x1F8, 0x3F5, 0x3F7, 0x170}) {
    EXPECT_FALSE(SimAtaPortRead(port, 1, &v)) << std::hex << port;
    EXPECT_FALSE(SimAtaPortWrite(port, 1, 0)) << std::hex << port;
  }
}

TEST_F(Ata, EmptySlavePositionIsSkippedQuickly) {
  Attach(true, false);
  uint32_t start = TickCount();
  AtaProbe();
  EXPECT_TRUE(AtaDeviceEntry(0)->present);
  EXPECT_FALSE(AtaDeviceEntry(1)->present);
  // Its reset signature shows cylinder 0xFFFF; QEMU's probe took 36 ticks in all.
  EXPECT_LT(TickCount() - start, 100u);
}

TEST_F(Ata, TransfersAreByteIdenticalToTheBiosPath) {
  Attach(true, true);
  DiskProbe();
  std::vector<uint8_t> bios(300 * kSector);
  ASSERT_TRUE(DiskTransfer(2, false, 1000, 300, bios.data()));
  EXPECT_EQ(bios, Slice(master_, 1000, 300));
  AtaProbe();
  DiskUseAta();
  SimDiskResetCounters();
  std::vector<uint8_t> ata(300 * kSector);
  ASSERT_TRUE(DiskTransfer(2, false, 1000, 300, ata.data()));
  EXPECT_EQ(ata, bios);
  EXPECT_EQ(SimDiskCalls(0x80, 0x02), 0u) << "no INT 13h once the driver serves the disk";
  // 300 sectors: 256 (count register 0) and 44 at consecutive LBAs.
  std::vector<SimAtaCommand> reads;
  for (const auto& c : SimAtaCommands()) {
    if (c.command == 0x20) reads.push_back(c);
  }
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].lba, 1000u);
  EXPECT_EQ(reads[0].sector_count, 0);
  EXPECT_EQ(reads[1].lba, 1256u);
  EXPECT_EQ(reads[1].sector_count, 44);
  EXPECT_EQ(reads[0].drive, 0x80);

  // The slave through entry 1, and a write read back through the BIOS.
  std::vector<uint8_t> data = Slice(Pattern(kDisk, 99), 3000, 300);
  ASSERT_TRUE(VolumeSectorIO(1, 0x81, 3000, 300, data.data()));
  EXPECT_EQ(SimDiskPeek(0x81, 3000, 300), data);
  EXPECT_EQ(SimDiskPeek(0x81, 2999, 1), Slice(slave_, 2999, 1));
  EXPECT_EQ(SimDiskPeek(0x81, 3300, 1), Slice(slave_, 3300, 1));
  std::vector<uint8_t> back(15 * kSector);
  ASSERT_TRUE(BiosDiskRead(0x81, 15, 2, 40, 15, back.data()));  // LBA 3000 = C2 H15 S40
  EXPECT_EQ(back, Slice(data, 0, 15));
  EXPECT_EQ(Commands(0x30), 2u);
}

TEST_F(Ata, LbaBitsAboveTwentyFourGoToTheDriveHeadRegister) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string path = dir.File("big.img");
  WriteFile(path, {});
  ASSERT_EQ(truncate64(path.c_str(), static_cast<off64_t>(1) << 37), 0);  // 2^28 sectors, sparse
  ASSERT_TRUE(SimDiskAttachFile(0x80, path));
  AtaProbe();
  ASSERT_TRUE(AtaDeviceEntry(0)->present);
  for (uint32_t lba : {0x00FFFFFFu, 0x01000000u, 0x0ABCDEF0u, 0x0FFFFFFEu}) {
    std::vector<uint8_t> data = Slice(Pattern(2 * kSector, static_cast<uint8_t>(lba >> 24)), 0, 2);
    SimDiskResetCounters();
    SimClearPortWrites();
    ASSERT_TRUE(AtaWriteSectors(0, lba, 2, data.data())) << std::hex << lba;
    EXPECT_EQ(SimDiskPeek(0x80, lba, 2), data);
    ASSERT_EQ(SimAtaCommands().size(), 1u);
    EXPECT_EQ(SimAtaCommands()[0].lba, lba);
    bool seen = false;
    for (const auto& w : SimPortWrites()) seen |= w.port == 0x1F6 && w.value == (0xE0 | (lba >> 24));
    EXPECT_TRUE(seen) << std::hex << lba;
    std::vector<uint8_t> back(2 * kSector);
    ASSERT_TRUE(AtaReadSectors(0, lba, 2, back.data()));
    EXPECT_EQ(back, data);
  }
  SimDiskDetach(0x80);
}

TEST_F(Ata, CountLimitsOfTheDriver) {
  Attach(true, false);
  SwitchToAta();
  std::vector<uint8_t> buffer(257 * kSector);
  ASSERT_TRUE(AtaReadSectors(0, 5, 256, buffer.data()));
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 256 * kSector), Slice(master_, 5, 256));
  ASSERT_EQ(SimAtaCommands().size(), 1u);
  EXPECT_EQ(SimAtaCommands()[0].sector_count, 0);
  SimDiskResetCounters();
  EXPECT_FALSE(AtaReadSectors(0, 5, 257, buffer.data()));
  EXPECT_FALSE(AtaReadSectors(0, 5, 0, buffer.data()));
  EXPECT_FALSE(AtaWriteSectors(0, 5, 257, buffer.data()));
  EXPECT_FALSE(AtaReadSectors(0, 5, 1, nullptr));
  // LBA28 ends at 2^28 sectors: an address past it would wrap.
  EXPECT_FALSE(AtaReadSectors(0, 0x0FFFFFFF, 2, buffer.data()));
  EXPECT_FALSE(AtaReadSectors(0, 0x10000000, 1, buffer.data()));
  EXPECT_EQ(SimAtaPortAccesses(), 0u);
}

TEST_F(Ata, MissingDeviceEntryFailsAtOnceAndTouchesNoPort) {
  Attach(true, true, true, false);  // the BIOS sees 0x81, the channel has only a master
  SwitchToAta();
  ASSERT_TRUE(AtaDeviceEntry(0)->present);
  ASSERT_FALSE(AtaDeviceEntry(1)->present);
  EXPECT_FALSE(DiskUsesBios(3));
  SetLastError(57);
  std::vector<uint8_t> buffer(2 * kSector);
  EXPECT_FALSE(DiskTransfer(3, false, 0, 2, buffer.data()));
  EXPECT_FALSE(DiskTransfer(3, true, 0, 2, buffer.data()));
  for (uint32_t index : {1u, 2u, 3u, 4u, 0xFFFFFFFFu}) EXPECT_FALSE(AtaReadSectors(index, 0, 1, buffer.data()));
  EXPECT_EQ(SimAtaPortAccesses(), 0u);
  EXPECT_EQ(SimDiskCalls(0x81, 0x02), 0u);
  EXPECT_EQ(GetLastError(), 57u) << "the ATA path sets no error code";
}

TEST_F(Ata, ErrorStatusFailsTheTransfer) {
  Attach(true, false);
  SwitchToAta();
  std::vector<uint8_t> buffer(4 * kSector);
  SetLastError(57);
  for (uint8_t error : {0x40, 0x04, 0x10}) {
    for (bool write : {false, true}) {
      SimAtaFailCommand(0x80, 1, error);
      EXPECT_FALSE(DiskTransfer(2, write, 8, 4, buffer.data())) << int(error);
      EXPECT_TRUE(DiskTransfer(2, write, 8, 4, buffer.data())) << "the fault was for one command only";
    }
  }
  // Beyond the medium the device answers IDNF.
  EXPECT_FALSE(DiskTransfer(2, false, kDisk / kSector - 1, 2, buffer.data()));
  EXPECT_TRUE(DiskTransfer(2, false, kDisk / kSector - 4, 4, buffer.data()));
  EXPECT_EQ(GetLastError(), 57u);
}

TEST_F(Ata, ErrorOnTheFirstReadOfAFreshCommandLeavesTheBufferUntouched) {
  Attach(true, false);
  SwitchToAta();
  SimAtaFailCommand(0x80, 1, 0x40);
  std::vector<uint8_t> buffer(kSector, 0xEE);
  EXPECT_FALSE(AtaReadSectors(0, 1, 1, buffer.data()));
  EXPECT_EQ(buffer, std::vector<uint8_t>(kSector, 0xEE));
  ASSERT_TRUE(AtaReadSectors(0, 1, 1, buffer.data()));
  EXPECT_EQ(buffer, Slice(master_, 1, 1));
}

TEST_F(Ata, EarlyStopsRestartTheCommandUpToTwentyTimes) {
  struct { uint32_t stops; bool ok; uint32_t resets; } cases[] = {{1, true, 1}, {20, true, 20}, {21, false, 20}};
  for (auto c : cases) {
    for (bool write : {false, true}) {
      SimDiskDetachAll();
      SimDiskResetDevices();
      Attach(true, false);
      SwitchToAta();
      SimAtaStopEarly(0x80, c.stops);
      std::vector<uint8_t> data = Slice(Pattern(kDisk, 55), 40, 3);
      std::vector<uint8_t> buffer = write ? data : std::vector<uint8_t>(3 * kSector);
      EXPECT_EQ(write ? AtaWriteSectors(0, 40, 3, buffer.data()) : AtaReadSectors(0, 40, 3, buffer.data()), c.ok)
          << c.stops;
      EXPECT_EQ(Commands(write ? 0x30 : 0x20), std::min(c.stops, 20u) + 1) << c.stops;
      EXPECT_EQ(Commands(0xEF), c.resets) << "each restart follows a soft reset";
      if (c.ok) {
        EXPECT_EQ(write ? SimDiskPeek(0x80, 40, 3) : buffer, write ? data : Slice(master_, 40, 3));
      }
    }
  }
}

TEST_F(Ata, HungDeviceTimesOutOnTheTick) {
  Attach(true, false);
  SwitchToAta();
  SimAtaSetReadsPerTick(20);
  SimAtaSetStuckBusy(0x80, true);
  std::vector<uint8_t> buffer(kSector);
  uint32_t start = TickCount();
  EXPECT_FALSE(AtaReadSectors(0, 0, 1, buffer.data()));
  uint32_t waited = TickCount() - start;
  EXPECT_GE(waited, 1000u);
  EXPECT_LE(waited, 1010u);
}

TEST_F(Ata, BusyDeviceAtProbeIsSkipped) {
  struct { bool stuck_master; int found; uint32_t min_ticks; } cases[] = {
      // A hung master holds the channel: the slave position sees it busy too.
      {true, 0, 8000},
      // A hung slave fails its reset wait; the master stays entry 0.
      {false, 1, 4000},
  };
  for (auto c : cases) {
    SimDiskDetachAll();
    SimDiskResetDevices();
    Attach(true, true);
    SimAtaSetStuckBusy(c.stuck_master ? 0x80 : 0x81, true);
    uint32_t start = TickCount();
    AtaProbe();
    EXPECT_GE(TickCount() - start, c.min_ticks);
    EXPECT_EQ(AtaDeviceEntry(0)->present, c.found == 1);
    if (c.found == 1) {
      EXPECT_TRUE(AtaDeviceEntry(0)->is_master);
    }
    EXPECT_FALSE(AtaDeviceEntry(1)->present);
  }
}

TEST_F(Ata, WrongDeviceAnswerGetsOneReselection) {
  struct { uint32_t wrong_reads; bool ok; } cases[] = {{0, true}, {1, true}, {2, false}};
  for (auto c : cases) {
    SimDiskDetachAll();
    SimDiskResetDevices();
    Attach(true, true);
    SwitchToAta();
    SimAtaIgnoreSelect(0x81, c.wrong_reads);
    SimClearPortWrites();
    std::vector<uint8_t> buffer(kSector);
    EXPECT_EQ(AtaReadSectors(1, 7, 1, buffer.data()), c.ok) << c.wrong_reads;
    uint32_t selects = 0;
    for (const auto& w : SimPortWrites()) selects += w.port == 0x1F6 && w.value == 0xF0;
    // One LBA-mode selection with the command, plus the re-selection.
    EXPECT_EQ(selects, c.ok ? (c.wrong_reads ? 2u : 1u) : 1u) << c.wrong_reads;
    if (c.ok) {
      EXPECT_EQ(buffer, Slice(slave_, 7, 1));
    }
  }
}

TEST_F(Ata, DataLeftOverAfterTheLastSectorIsDrained) {
  for (uint32_t extra : {1u, 7u, 512u}) {
    SimDiskDetachAll();
    SimDiskResetDevices();
    Attach(true, false);
    SwitchToAta();
    SimAtaExtraDrq(0x80, extra);
    std::vector<uint8_t> buffer(2 * kSector);
    EXPECT_TRUE(AtaReadSectors(0, 3, 2, buffer.data())) << extra;
    EXPECT_EQ(buffer, Slice(master_, 3, 2));
    std::vector<uint8_t> data = Slice(Pattern(kDisk, 1), 3, 2);
    EXPECT_TRUE(AtaWriteSectors(0, 3, 2, data.data())) << extra;
    EXPECT_EQ(SimDiskPeek(0x80, 3, 2), data);
  }
}

TEST_F(Ata, DeviceThatNeverStopsAskingFails) {
  Attach(true, false);
  SwitchToAta();
  SimAtaSetReadsPerTick(20);
  SimAtaExtraDrq(0x80, 100000);
  std::vector<uint8_t> data = Slice(Pattern(kDisk, 1), 3, 2);
  EXPECT_FALSE(AtaWriteSectors(0, 3, 2, data.data()));
  EXPECT_EQ(SimDiskPeek(0x80, 3, 2), data) << "the sectors landed before the device kept asking";
  // Still asking: the next command finds DRQ set and gives up after its wait.
  std::vector<uint8_t> buffer(kSector);
  uint32_t start = TickCount();
  EXPECT_FALSE(AtaReadSectors(0, 3, 1, buffer.data()));
  EXPECT_GE(TickCount() - start, 1000u);
}

TEST_F(Ata, WriteProtectedImageAbortsTheWrite) {
  Attach(true, false);
  SwitchToAta();
  SimDiskSetWriteProtect(0x80, true);
  std::vector<uint8_t> data = Slice(Pattern(kDisk, 3), 10, 2);
  EXPECT_FALSE(AtaWriteSectors(0, 10, 2, data.data()));
  EXPECT_EQ(SimDiskPeek(0x80, 10, 2), Slice(master_, 10, 2));
  SimDiskSetWriteProtect(0x80, false);
  EXPECT_TRUE(AtaWriteSectors(0, 10, 2, data.data()));
  EXPECT_EQ(SimDiskPeek(0x80, 10, 2), data);
}

TEST_F(Ata, PowerCutDuringAnAtaWrite) {
  for (bool fail : {false, true}) {
    SimDiskDetachAll();
    SimDiskResetDevices();
    Attach(true, false);
    SwitchToAta();
    SimDiskPowerCut(0x80, 3, fail);
    std::vector<uint8_t> data = Slice(Pattern(kDisk, 3), 100, 6);
    EXPECT_EQ(DiskTransfer(2, true, 100, 6, data.data()), !fail);
    EXPECT_TRUE(SimDiskPowerCutReached(0x80));
    EXPECT_EQ(SimDiskPeek(0x80, 100, 3), Slice(data, 0, 3));
    EXPECT_EQ(SimDiskPeek(0x80, 103, 3), Slice(master_, 103, 3));
  }
}

}  // namespace
