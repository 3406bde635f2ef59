// The disk table and the INT 13h back end: probe, CHS addressing one track per call, bounce buffer,
// retries with reset, floppy motor time-out.
#include "loader/storage/disk.h"
#include "loader/base/bootinfo.h"
#include "loader/base/errors.h"
#include "loader/console/console.h"
#include "loader/base/lib.h"
#include "loader/platform/platform.h"
#include "loader/storage/ata.h"

namespace {

struct DiskEntry {
  bool present;
  bool use_bios;
  uint8_t drive;
  DiskGeometry geometry;
};

constexpr uint8_t kStatusChanged = 0x06;
constexpr uint8_t kStatusBadCommand = 0x01;
constexpr uint32_t kMotorTicks = 300;
constexpr uint32_t kRealModeLimit = 0x100000;
// Below this the address is the vector table, BIOS data or the bridge, never a caller's buffer.
constexpr uint32_t kLowestBuffer = 0x10000;
constexpr uint32_t kAttempts = 3;

DiskEntry g_disks[DISK_SLOTS];
bool g_media_changed[DISK_SLOTS];
volatile uint32_t g_motor_countdown;
bool g_single_sector_mode;
bool g_floppy_probed;
uint32_t g_read_calls;

uint8_t SlotDrive(int slot) { return static_cast<uint8_t>(slot < 2 ? slot : 0x80 + (slot - 2)); }

bool ValidSlot(int slot) { return slot >= 0 && slot < DISK_SLOTS; }

uint8_t StatusOf(const RealModeRegs& r) { return static_cast<uint8_t>(r.eax >> 8); }
bool CarryOf(const RealModeRegs& r) { return (r.flags & 1) != 0; }

void Int13(uint8_t drive, RealModeRegs* r) {
  if (drive < 2) g_motor_countdown = kMotorTicks;
  RealModeInt(0x13, r, r);
}

bool BiosTransfer(uint8_t service, uint8_t drive, uint8_t head, uint16_t cylinder, uint8_t sector,
                  uint8_t count, void* buffer) {
  uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(buffer));
  uint32_t bytes = count * 512u;
  // Arguments that CHS or a real-mode pointer cannot carry would reach other sectors or memory.
  if (count == 0 || sector == 0 || sector > 63 || cylinder > 1023 || address < kLowestBuffer) {
    MapBiosDiskStatus(kStatusBadCommand);
    return false;
  }
  bool bounce = address >= kRealModeLimit || bytes > kRealModeLimit - address;
  uint16_t segment, offset;
  if (bounce) {
    if (bytes > TRANSFER_BUFFER_SIZE) {
      MapBiosDiskStatus(kStatusBadCommand);
      return false;
    }
    segment = TRANSFER_BUFFER >> 4;
    offset = 0;
    if (service == 0x03) memcpy(PhysPtr(TRANSFER_BUFFER), buffer, bytes);
  } else {
    segment = static_cast<uint16_t>(address >> 4);
    offset = static_cast<uint16_t>(address & 0xF);
    if (offset + bytes > 0x10000) {
      MapBiosDiskStatus(kStatusBadCommand);
      return false;
    }
  }

  int slot = DiskSlot(drive);
  uint8_t status = 0;
  for (uint32_t attempt = 0; attempt < kAttempts; ++attempt) {
    RealModeRegs r = {};
    r.eax = static_cast<uint32_t>(service) << 8 | count;
    r.ecx = static_cast<uint32_t>(cylinder & 0xFF) << 8 | (sector & 0x3F) | ((cylinder >> 2) & 0xC0);
    r.edx = static_cast<uint32_t>(head) << 8 | drive;
    r.es = segment;
    r.ebx = offset;
    if (service == 0x02) ++g_read_calls;
    Int13(drive, &r);
    status = StatusOf(r);
    if (status == 0) {
      if (bounce && service == 0x02) memcpy(buffer, PhysPtr(TRANSFER_BUFFER), bytes);
      return true;
    }
    if (status == kStatusChanged) {
      if (slot >= 0) g_media_changed[slot] = true;
    } else {
      BiosDiskReset(drive);
    }
  }
  MapBiosDiskStatus(status);
  return false;
}

}  // namespace

int DiskSlot(uint32_t drive) {
  if (drive <= 0x01) return static_cast<int>(drive);
  if (drive >= 0x80 && drive <= 0x83) return static_cast<int>(drive - 0x80 + 2);
  return -1;
}

bool BiosDiskReset(uint8_t drive) {
  RealModeRegs r = {};
  r.edx = drive;
  Int13(drive, &r);
  return !CarryOf(r);
}

bool BiosDiskRead(uint8_t drive, uint8_t head, uint16_t cylinder, uint8_t sector, uint8_t count, void* buffer) {
  return BiosTransfer(0x02, drive, head, cylinder, sector, count, buffer);
}

bool BiosDiskWrite(uint8_t drive, uint8_t head, uint16_t cylinder, uint8_t sector, uint8_t count,
                   const void* buffer) {
  // A write only reads the caller's buffer.
  return BiosTransfer(0x03, drive, head, cylinder, sector, count, const_cast<void*>(buffer));
}

bool BiosDiskGetParams(uint8_t drive, DiskGeometry* out) {
  if (out == nullptr) return false;
  RealModeRegs r = {};
  r.eax = 0x0800;
  r.edx = drive;
  Int13(drive, &r);
  if (CarryOf(r)) {
    if (StatusOf(r) == 0) return true;
    MapBiosDiskStatus(StatusOf(r));
    return false;
  }
  uint8_t cl = static_cast<uint8_t>(r.ecx);
  uint8_t ch = static_cast<uint8_t>(r.ecx >> 8);
  uint8_t dh = static_cast<uint8_t>(r.edx >> 8);
  if (cl == 0 && ch == 0) {
    MapBiosDiskStatus(kStatusBadCommand);
    return false;
  }
  // DH + 1 is 256 for DH = 0xFF, which the byte field cannot hold; the geometry then has a zero.
  out->heads = static_cast<uint8_t>(dh + 1);
  out->cylinders = static_cast<uint16_t>(((cl >> 6) << 8 | ch) + 1);
  out->sectors_per_track = static_cast<uint8_t>(cl & 0x3F);
  out->sectors_per_cylinder = static_cast<uint16_t>(out->heads * out->sectors_per_track);
  out->last_sector = static_cast<uint32_t>(out->cylinders) * out->sectors_per_cylinder - 1;
  return true;
}

bool BiosDiskGetType(uint8_t drive) {
  RealModeRegs r = {};
  r.eax = 0x1500;
  r.edx = drive;
  Int13(drive, &r);
  return !CarryOf(r) && StatusOf(r) == 2;
}

bool BiosDiskChanged(uint8_t drive) {
  RealModeRegs r = {};
  r.eax = 0x1600;
  r.edx = drive;
  Int13(drive, &r);
  return CarryOf(r) && StatusOf(r) == kStatusChanged;
}

// The start of a run: the floppy mode is found out again from here.
void DiskProbe() {
  AddTickHook(FloppyMotorTick);
  memset(g_disks, 0, sizeof(g_disks));
  memset(g_media_changed, 0, sizeof(g_media_changed));
  g_single_sector_mode = false;
  g_floppy_probed = false;
  for (int slot = 0; slot < DISK_SLOTS; ++slot) {
    uint8_t drive = SlotDrive(slot);
    DiskGeometry g = {};
    g.drive = drive;
    if (!BiosDiskGetParams(drive, &g)) continue;
    if (g.heads && g.cylinders && g.sectors_per_track && g.sectors_per_cylinder && g.last_sector) {
      SysMsg("BIOS: Drive 0x%02x present: (C/H/S/SC/M): (%u/%u/%u/%u/%lu)", drive,
             static_cast<unsigned>(g.cylinders), static_cast<unsigned>(g.heads),
             static_cast<unsigned>(g.sectors_per_track), static_cast<unsigned>(g.sectors_per_cylinder),
             static_cast<unsigned long>(g.last_sector));
      DiskEntry& e = g_disks[slot];
      e.present = true;
      e.use_bios = true;
      e.drive = drive;
      e.geometry = g;
      BiosDiskReset(drive);
    } else {
      SysMsg("BIOS: Drive %#x broken, detected geomentry: C:%u H:%u S:%u SecPreCyl%u MaxSec:%u)", drive,
             static_cast<unsigned>(g.cylinders), static_cast<unsigned>(g.heads),
             static_cast<unsigned>(g.sectors_per_track), static_cast<unsigned>(g.sectors_per_cylinder),
             static_cast<unsigned>(g.last_sector));
    }
  }
}

void DiskUseAta() {
  for (DiskEntry& e : g_disks) {
    if (e.present && e.use_bios && e.drive >= 0x80) e.use_bios = false;
  }
}

bool DiskPresent(int slot) { return ValidSlot(slot) && g_disks[slot].present; }

bool DiskUsesBios(int slot) { return DiskPresent(slot) && g_disks[slot].use_bios; }

bool DiskGetGeometry(int slot, DiskGeometry* out) {
  if (!DiskPresent(slot) || out == nullptr) return false;
  const DiskEntry& e = g_disks[slot];
  if (e.use_bios) {
    *out = e.geometry;
    return true;
  }
  // An ATA-served disk still takes its geometry from the BIOS.
  DiskGeometry g = {};
  g.drive = e.drive;
  if (!BiosDiskGetParams(e.drive, &g)) return false;
  *out = g;
  return true;
}

void FloppyProbeMultiSector(uint8_t floppy) {
  g_floppy_probed = true;
  int slot = DiskSlot(floppy);
  if (slot < 0 || slot > 1 || g_disks[slot].geometry.sectors_per_track != 18) return;
  // The transfer buffer is below 1 MB, so these reads go direct; what they read is not used.
  void* scratch = PhysPtr(TRANSFER_BUFFER);
  bool ok = BiosDiskRead(floppy, 1, 0, 1, 18, scratch) && BiosDiskRead(floppy, 1, 1, 1, 18, scratch);
  if (!ok && GetLastError() == 4) g_single_sector_mode = true;
}

bool DiskSingleSectorMode() { return g_single_sector_mode; }

bool DiskTransfer(int slot, bool write, uint32_t lba, uint32_t count, void* buffer) {
  if (!DiskPresent(slot)) return false;
  const DiskEntry& e = g_disks[slot];
  uint8_t* p = static_cast<uint8_t*>(buffer);
  if (!e.use_bios) {
    while (count > 0) {
      uint32_t n = count < ATA_MAX_SECTORS ? count : ATA_MAX_SECTORS;
      uint32_t index = static_cast<uint32_t>(slot - 2);
      if (!(write ? AtaWriteSectors(index, lba, n, p) : AtaReadSectors(index, lba, n, p))) return false;
      lba += n;
      p += n * 512;
      count -= n;
    }
    return true;
  }

  bool floppy = e.drive < 2;
  if (floppy && BootDrive() > 1 && !g_floppy_probed) FloppyProbeMultiSector(e.drive);
  const DiskGeometry& g = e.geometry;
  while (count > 0) {
    uint32_t cylinder = lba / g.sectors_per_cylinder;
    uint32_t r = lba % g.sectors_per_cylinder;
    uint8_t head = static_cast<uint8_t>(r / g.sectors_per_track);
    uint8_t sector = static_cast<uint8_t>(r % g.sectors_per_track + 1);
    uint32_t n = g.sectors_per_track - sector + 1u;
    if (count < n) n = count;
    if (floppy && g_single_sector_mode) n = 1;
    // BiosTransfer refuses cylinders above 1023 rather than letting CHS wrap onto other sectors.
    uint16_t c = static_cast<uint16_t>(cylinder > 0xFFFF ? 0xFFFF : cylinder);
    uint8_t k = static_cast<uint8_t>(n);
    if (!(write ? BiosDiskWrite(e.drive, head, c, sector, k, p) : BiosDiskRead(e.drive, head, c, sector, k, p))) {
      return false;
    }
    lba += n;
    p += n * 512;
    count -= n;
  }
  return true;
}

bool VolumeSectorIO(uint32_t direction, uint32_t drive, uint32_t lba, uint16_t count, void* buffer) {
  if (direction > 1) return false;
  return DiskTransfer(DiskSlot(drive), direction == 1, lba, count, buffer);
}

uint16_t DiskTrackRemainder(uint32_t drive, uint32_t lba) {
  int slot = DiskSlot(drive);
  if (!DiskPresent(slot)) return 0;
  const DiskGeometry& g = g_disks[slot].geometry;
  uint32_t r = (lba % g.sectors_per_cylinder) % g.sectors_per_track;
  return static_cast<uint16_t>(r == 0 ? 0 : g.sectors_per_track - r);
}

bool DiskMediaChanged(int slot) { return ValidSlot(slot) && g_media_changed[slot]; }

void DiskClearMediaChanged(int slot) {
  if (ValidSlot(slot)) g_media_changed[slot] = false;
}

void FloppyMotorTick() {
  uint32_t left = g_motor_countdown;
  if (left == 0) return;
  g_motor_countdown = --left;
  if (left == 0) {
    PhysWrite8(0x43F, 0xF0);
    PortWrite8(0x3F2, 0x0C);
  }
}

uint32_t FloppyMotorCountdown() { return g_motor_countdown; }

uint32_t DiskBiosReadCalls() { return g_read_calls; }
