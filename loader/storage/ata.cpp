// Polled PIO on the primary IDE channel. Every wait is bounded on the 100 Hz tick, so a missing or hung
// device costs time but never stops the boot.
#include "loader/storage/ata.h"
#include "loader/base/lib.h"
#include "loader/platform/platform.h"

namespace {

enum : uint8_t {
  kRegData = 0,
  kRegFeatures = 1,
  kRegSectorCount = 2,
  kRegSectorNumber = 3,
  kRegCylinderLow = 4,
  kRegCylinderHigh = 5,
  kRegDriveHead = 6,
  kRegStatus = 7,
};
enum : uint8_t { kStatusBusy = 0x80, kStatusDrq = 0x08, kStatusError = 0x01 };
enum : uint8_t { kControlNoIrq = 0x02, kControlReset = 0x06 };
enum : uint8_t { kCmdRead = 0x20, kCmdWrite = 0x30, kCmdSetFeatures = 0xEF, kCmdIdentify = 0xEC };

constexpr uint16_t kPrimaryBase = 0x1F0;
constexpr uint16_t kPrimaryControl = 0x3F6;
constexpr uint32_t kProbeBusyTicks = 4000;
constexpr uint32_t kCommandTicks = 1000;
constexpr uint32_t kSignatureTries = 40;
constexpr uint32_t kMaxRestarts = 20;
constexpr uint32_t kLba28Limit = 1u << 28;
// A device that keeps DRQ set after the last sector is drained at most this many bytes.
constexpr uint32_t kMaxDrainBytes = 2 * 512;

AtaDevice g_devices[ATA_DEVICES];
uint8_t g_identify[512];

uint8_t Reg(const AtaDevice& d, uint8_t reg) { return PortRead8(static_cast<uint16_t>(d.base + reg)); }
void SetReg(const AtaDevice& d, uint8_t reg, uint8_t value) {
  PortWrite8(static_cast<uint16_t>(d.base + reg), value);
}
uint8_t AltStatus(const AtaDevice& d) { return PortRead8(d.control); }
uint8_t SelectValue(const AtaDevice& d) { return d.is_master ? 0xA0 : 0xB0; }
uint8_t LbaSelectValue(const AtaDevice& d) { return d.is_master ? 0xE0 : 0xF0; }

// Polls the status register until no bit of mask is set; false once limit ticks have passed.
bool WaitClear(const AtaDevice& d, uint8_t mask, uint32_t limit, uint32_t poll_ms) {
  uint32_t start = TickCount();
  for (;;) {
    if ((Reg(d, kRegStatus) & mask) == 0) return true;
    if (TickCount() - start >= limit) return false;
    if (poll_ms != 0) DelayMs(poll_ms);
  }
}

// The device must be idle and answer with its own device bit; one re-selection is allowed.
bool ReadyAndSelected(const AtaDevice& d) {
  uint8_t want = d.is_master ? 0x00 : 0x10;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!WaitClear(d, kStatusBusy | kStatusDrq, kCommandTicks, 0)) return false;
    if ((Reg(d, kRegDriveHead) & 0x10) == want) return true;
    if (attempt == 0) SetReg(d, kRegDriveHead, LbaSelectValue(d));
  }
  return false;
}

void MoveSector(const AtaDevice& d, uint32_t direction, uint8_t* p) {
  uint16_t port = static_cast<uint16_t>(d.base + kRegData);
  for (int i = 0; i < 256; ++i, p += 2) {
    if (direction == 0) {
      uint16_t w = PortRead16(port);
      p[0] = static_cast<uint8_t>(w);
      p[1] = static_cast<uint8_t>(w >> 8);
    } else {
      PortWrite16(port, static_cast<uint16_t>(p[0] | p[1] << 8));
    }
  }
}

// Data the device still offers (or asks for) after the last sector; false when it never stops.
bool Drain(const AtaDevice& d, uint32_t direction) {
  uint16_t port = static_cast<uint16_t>(d.base + kRegData);
  for (uint32_t n = 0; n < kMaxDrainBytes; ++n) {
    if ((AltStatus(d) & kStatusDrq) == 0) return true;
    if (direction == 0) {
      PortRead8(port);
    } else {
      PortWrite8(port, 0);
    }
  }
  return (AltStatus(d) & kStatusDrq) == 0;
}

enum class Pass { kDone, kFailed, kStoppedEarly };

Pass TransferOnce(AtaDevice* device, uint32_t direction, uint32_t lba, uint32_t count, uint8_t features,
                  uint8_t command, uint8_t* buffer) {
  const AtaDevice& d = *device;
  PortWrite8(d.control, kControlNoIrq);
  if (!ReadyAndSelected(d)) return Pass::kFailed;
  SetReg(d, kRegFeatures, features);
  SetReg(d, kRegSectorCount, static_cast<uint8_t>(count == ATA_MAX_SECTORS ? 0 : count));
  SetReg(d, kRegSectorNumber, static_cast<uint8_t>(lba));
  SetReg(d, kRegCylinderLow, static_cast<uint8_t>(lba >> 8));
  SetReg(d, kRegCylinderHigh, static_cast<uint8_t>(lba >> 16));
  SetReg(d, kRegDriveHead, static_cast<uint8_t>(LbaSelectValue(d) | ((lba >> 24) & 0x0F)));
  SetReg(d, kRegStatus, command);
  DelayMs(10);

  uint32_t remaining = count;
  for (;;) {
    AltStatus(d);
    if (!WaitClear(d, kStatusBusy, kCommandTicks, 0)) return Pass::kFailed;
    uint8_t status = Reg(d, kRegStatus);
    if (status & kStatusDrq) {
      if (remaining == 0) {
        if (!Drain(d, direction)) return Pass::kFailed;
        continue;
      }
      MoveSector(d, direction, buffer);
      buffer += 512;
      --remaining;
      continue;
    }
    if (status & kStatusError) return Pass::kFailed;
    return remaining == 0 ? Pass::kDone : Pass::kStoppedEarly;
  }
}

}  // namespace

const AtaDevice* AtaDeviceEntry(uint32_t index) { return index < ATA_DEVICES ? &g_devices[index] : nullptr; }

bool AtaCommand(AtaDevice* device, uint8_t features, uint8_t sector_count, uint8_t sector_number,
                uint8_t cylinder_low, uint8_t cylinder_high, uint8_t command) {
  if (device == nullptr) return false;
  const AtaDevice& d = *device;
  PortWrite8(d.control, kControlNoIrq);
  if (!ReadyAndSelected(d)) return false;
  SetReg(d, kRegFeatures, features);
  SetReg(d, kRegSectorCount, sector_count);
  SetReg(d, kRegSectorNumber, sector_number);
  SetReg(d, kRegCylinderLow, cylinder_low);
  SetReg(d, kRegCylinderHigh, cylinder_high);
  SetReg(d, kRegDriveHead, LbaSelectValue(d));
  SetReg(d, kRegStatus, command);
  DelayMs(10);
  return WaitClear(d, kStatusBusy, kCommandTicks, 0);
}

bool AtaSoftReset(AtaDevice* device) {
  if (device == nullptr) return false;
  const AtaDevice& d = *device;
  SetReg(d, kRegDriveHead, SelectValue(d));
  PortWrite8(d.control, kControlNoIrq);
  DelayMs(10);
  PortWrite8(d.control, kControlReset);
  DelayMs(10);
  PortWrite8(d.control, kControlNoIrq);
  DelayMs(150);
  if (!WaitClear(d, kStatusBusy, kProbeBusyTicks, 100)) return false;

  bool signature = false;
  for (uint32_t tries = 0; tries < kSignatureTries && !signature; ++tries) {
    SetReg(d, kRegDriveHead, SelectValue(d));
    uint8_t count = Reg(d, kRegSectorCount);
    uint8_t number = Reg(d, kRegSectorNumber);
    signature = count == 1 && number == 1;
    if (!signature && tries + 1 < kSignatureTries) DelayMs(1000);
  }
  if (!signature) return false;

  // A packet device (0x14) or any other non-zero signature is not a disk.
  uint8_t low = Reg(d, kRegCylinderLow);
  uint8_t high = Reg(d, kRegCylinderHigh);
  if (low != 0 || high != 0) return false;
  if (!WaitClear(d, kStatusBusy, kProbeBusyTicks, 1000)) return false;
  return AtaCommand(device, 0x03, 0, 0, 0, 0, kCmdSetFeatures);
}

bool AtaTransfer(AtaDevice* device, uint32_t direction, uint32_t lba, uint32_t count, uint8_t features,
                 uint8_t command, void* buffer) {
  if (device == nullptr || buffer == nullptr || direction > 1) return false;
  if (count == 0 || count > ATA_MAX_SECTORS) return false;
  // LBA28 cannot express more; a wrapped address would reach the wrong sectors.
  if (lba >= kLba28Limit || count > kLba28Limit - lba) return false;
  uint8_t* start = static_cast<uint8_t*>(buffer);
  for (uint32_t restarts = 0;;) {
    Pass pass = TransferOnce(device, direction, lba, count, features, command, start);
    if (pass == Pass::kDone) return true;
    if (pass == Pass::kFailed) return false;
    if (++restarts > kMaxRestarts) return false;
    AtaSoftReset(device);
  }
}

namespace {
bool ReadWrite(uint32_t index, uint32_t direction, uint32_t lba, uint32_t count, void* buffer) {
  if (index >= ATA_DEVICES || !g_devices[index].present) return false;
  if (count == 0 || count > ATA_MAX_SECTORS) return false;
  return AtaTransfer(&g_devices[index], direction, lba, count, 0, direction ? kCmdWrite : kCmdRead, buffer);
}

uint16_t IdentifyWord(uint32_t i) { return static_cast<uint16_t>(g_identify[2 * i] | g_identify[2 * i + 1] << 8); }
}  // namespace

bool AtaReadSectors(uint32_t index, uint32_t lba, uint32_t count, void* buffer) {
  return ReadWrite(index, 0, lba, count, buffer);
}

bool AtaWriteSectors(uint32_t index, uint32_t lba, uint32_t count, const void* buffer) {
  // The write direction only reads the buffer.
  return ReadWrite(index, 1, lba, count, const_cast<void*>(buffer));
}

void AtaProbe() {
  memset(g_devices, 0, sizeof(g_devices));
  uint32_t next = 0;
  for (uint32_t i = 0; i < 2; ++i) {
    AtaDevice d = {};
    d.base = kPrimaryBase;
    d.control = kPrimaryControl;
    d.is_master = (i % 2) == 0;
    if (!WaitClear(d, kStatusBusy, kProbeBusyTicks, 1000)) continue;

    PortWrite8(d.control, kControlNoIrq);
    SetReg(d, kRegDriveHead, SelectValue(d));
    static const uint8_t kPattern[] = {0x55, 0xAA, 0xAA, 0x55, 0x55, 0xAA};
    for (uint8_t b : kPattern) SetReg(d, kRegSectorNumber, b);
    Reg(d, kRegSectorNumber);
    Reg(d, kRegSectorNumber);

    if (!AtaSoftReset(&d)) continue;
    if (!AtaTransfer(&d, 0, 0, 1, 0, kCmdIdentify, g_identify)) continue;
    d.present = true;
    d.cylinders = IdentifyWord(1);
    d.heads = IdentifyWord(3);
    d.sectors_per_track = IdentifyWord(6);
    d.capacity = static_cast<uint32_t>(IdentifyWord(57)) | static_cast<uint32_t>(IdentifyWord(58)) << 16;
    g_devices[next++] = d;
  }
}
