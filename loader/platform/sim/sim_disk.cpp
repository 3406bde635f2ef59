// INT 13h disk service of the simulated PC, modelled on what SeaBIOS answers for QEMU floppy and IDE
// disks, over images that tests attach; fault injection and counters.
// Images may be larger than 2 GiB.
#define _FILE_OFFSET_BITS 64
#include "loader/platform/sim/sim_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr int kDrives = 6;
constexpr uint32_t kLogLimit = 65536;
constexpr uint32_t kSector = 512;
constexpr uint32_t kFloppyCylinders = 80;
constexpr uint32_t kFloppyHeads = 2;
constexpr uint32_t kMaxCount = 128;

enum : uint8_t {
  kOk = 0x00,
  kBadCommand = 0x01,
  kWriteProtected = 0x03,
  kSectorNotFound = 0x04,
  kChanged = 0x06,
  kTimeout = 0x80,
};

struct Drive {
  bool attached = false;
  std::vector<uint8_t> memory;
  int fd = -1;
  uint64_t sectors = 0;
  uint32_t floppy_spt = 0;
  bool write_protect = false;
  bool change_line = true;
  bool change_pending = false;
  bool params_override = false;
  SimDiskParamsAnswer params = {};
  bool fault_set = false;
  SimDiskFault fault;
  uint32_t fault_seen = 0;
  bool cut_armed = false;
  uint32_t cut_left = 0;
  bool cut_fail = false;
  bool cut_reached = false;
  uint32_t calls[256] = {};
  uint64_t sectors_read = 0;
  uint64_t sectors_written = 0;
};

Drive g_drives[kDrives];
std::vector<SimDiskTransfer> g_transfers;

int SlotOf(uint8_t drive) {
  if (drive <= 0x01) return drive;
  if (drive >= 0x80 && drive <= 0x83) return drive - 0x80 + 2;
  return -1;
}

Drive* Find(uint8_t drive) {
  int slot = SlotOf(drive);
  return slot < 0 ? nullptr : &g_drives[slot];
}

Drive* Attached(uint8_t drive) {
  Drive* d = Find(drive);
  return d != nullptr && d->attached ? d : nullptr;
}

bool IsFloppy(uint8_t drive) { return drive <= 0x01; }

void CloseImage(Drive& d) {
  if (d.fd >= 0) close(d.fd);
  d.fd = -1;
  d.memory.clear();
  d.memory.shrink_to_fit();
  d.attached = false;
  d.sectors = 0;
  d.floppy_spt = 0;
}

void ClearFaults(Drive& d) {
  d.fault_set = false;
  d.fault_seen = 0;
  d.cut_armed = false;
  d.cut_left = 0;
  d.cut_fail = false;
  d.cut_reached = false;
}

uint32_t FloppySpt(uint64_t bytes) {
  if (bytes == 1474560) return 18;
  if (bytes == 737280) return 9;
  return 0;
}

// Common part of both attach forms: the size decides whether the drive accepts the medium.
bool Accept(uint8_t drive, uint64_t bytes, Drive** out, bool* replaced) {
  Drive* d = Find(drive);
  if (d == nullptr) return false;
  if (IsFloppy(drive) ? FloppySpt(bytes) == 0 : bytes < kSector) return false;
  *replaced = d->attached;
  CloseImage(*d);
  *out = d;
  return true;
}

// A medium in the drive from the start counts as inserted before power-on (the BIOS's start-up seek
// cleared the line); a replacement raises the change line.
void Attach(Drive& d, uint8_t drive, uint64_t bytes, bool read_only, bool replaced) {
  d.attached = true;
  d.sectors = bytes / kSector;
  d.floppy_spt = IsFloppy(drive) ? FloppySpt(bytes) : 0;
  d.write_protect = read_only;
  d.change_pending = IsFloppy(drive) && replaced;
}

SimChs DriveChs(uint8_t drive, const Drive& d) {
  if (IsFloppy(drive)) return {kFloppyCylinders, kFloppyHeads, d.floppy_spt};
  return SimDiskBiosChs(d.sectors);
}

void Finish(RealModeRegs& r, uint8_t status) {
  r.eax = (r.eax & 0xFFFF00FFu) | static_cast<uint32_t>(status) << 8;
  if (status == kOk) {
    r.flags = static_cast<uint16_t>(r.flags & ~1u);
  } else {
    r.flags = static_cast<uint16_t>(r.flags | 1u);
  }
}

void SetAl(RealModeRegs& r, uint32_t al) { r.eax = (r.eax & 0xFFFFFF00u) | (al & 0xFF); }

bool FaultHits(Drive& d, uint8_t service) {
  if (!d.fault_set) return false;
  bool matches = d.fault.service < 0 ? (service == 0x02 || service == 0x03) : d.fault.service == service;
  if (!matches) return false;
  uint32_t n = ++d.fault_seen;
  if (n < d.fault.nth) return false;
  return d.fault.times == 0 || n - d.fault.nth < d.fault.times;
}

uint8_t CountOf(bool floppy) {
  uint8_t n = 0;
  for (int i = floppy ? 0 : 2; i < (floppy ? 2 : kDrives); ++i) n = static_cast<uint8_t>(n + g_drives[i].attached);
  return n;
}

void GetParams(RealModeRegs& r, uint8_t drive, Drive* d) {
  Drive* any = Find(drive);
  if (any != nullptr && any->params_override) {
    const SimDiskParamsAnswer& a = any->params;
    r.ecx = (r.ecx & 0xFFFF0000u) | static_cast<uint32_t>(a.ch) << 8 | a.cl;
    r.edx = (r.edx & 0xFFFF0000u) | static_cast<uint32_t>(a.dh) << 8 | CountOf(IsFloppy(drive));
    r.eax = (r.eax & 0xFFFF0000u) | static_cast<uint32_t>(a.ah) << 8;
    r.flags = static_cast<uint16_t>(a.carry ? (r.flags | 1u) : (r.flags & ~1u));
    return;
  }
  if (d == nullptr) {
    Finish(r, kBadCommand);
    return;
  }
  SimChs chs = DriveChs(drive, *d);
  uint32_t max_cylinder = chs.cylinders - 1;
  if (IsFloppy(drive)) {
    r.ebx = (r.ebx & 0xFFFF0000u) | (d->floppy_spt == 18 ? 4u : 3u);
    r.es = 0xF000;
    r.edi = (r.edi & 0xFFFF0000u) | 0xEFC7u;
  } else {
    // SeaBIOS keeps the last cylinder for itself.
    max_cylinder = std::min<uint32_t>(max_cylinder - 1, 1023);
  }
  r.ecx = (r.ecx & 0xFFFF0000u) | (max_cylinder & 0xFF) << 8 | ((max_cylinder >> 2) & 0xC0) | (chs.sectors & 0x3F);
  r.edx = (r.edx & 0xFFFF0000u) | (chs.heads - 1) << 8 | CountOf(IsFloppy(drive));
  SetAl(r, 0);
  Finish(r, kOk);
}

void GetType(RealModeRegs& r, uint8_t drive, Drive* d) {
  if (d == nullptr) {
    Finish(r, kBadCommand);
    return;
  }
  Finish(r, kOk);
  if (IsFloppy(drive)) {
    r.eax = (r.eax & 0xFFFF00FFu) | (d->change_line ? 0x0200u : 0x0100u);
    return;
  }
  SimChs chs = SimDiskBiosChs(d->sectors);
  uint32_t total = (chs.cylinders - 1) * chs.heads * chs.sectors;
  r.eax = (r.eax & 0xFFFF00FFu) | 0x0300u;
  r.ecx = (r.ecx & 0xFFFF0000u) | total >> 16;
  r.edx = (r.edx & 0xFFFF0000u) | (total & 0xFFFF);
}

void ChangeStatus(RealModeRegs& r, uint8_t drive, Drive* d) {
  if (d == nullptr || !IsFloppy(drive)) {
    Finish(r, kBadCommand);
    return;
  }
  Finish(r, !d->change_line || d->change_pending ? kChanged : kOk);
}

// forced >= 0: an injected fault, the call fails with that status before reaching the medium.
void Transfer(RealModeRegs& r, uint8_t service, uint8_t drive, Drive* d, int forced) {
  uint32_t count = r.eax & 0xFF;
  uint8_t cl = static_cast<uint8_t>(r.ecx);
  uint32_t cylinder = (r.ecx >> 8 & 0xFF) | static_cast<uint32_t>(cl & 0xC0) << 2;
  uint32_t sector = cl & 0x3F;
  uint32_t head = r.edx >> 8 & 0xFF;
  uint32_t linear = static_cast<uint32_t>(r.es) * 16 + (r.ebx & 0xFFFF);
  SimDiskTransfer log = {drive, service, static_cast<uint8_t>(count), static_cast<uint8_t>(head),
                         static_cast<uint8_t>(sector), 0, static_cast<uint16_t>(cylinder), linear};
  uint8_t status = kOk;
  uint32_t done = 0;
  if (forced >= 0) {
    status = static_cast<uint8_t>(forced);
  } else if (d == nullptr) {
    status = kTimeout;
  } else if (IsFloppy(drive) && d->change_pending) {
    d->change_pending = false;
    status = kChanged;
  } else {
    SimChs chs = DriveChs(drive, *d);
    uint64_t lba = (static_cast<uint64_t>(cylinder) * chs.heads + head) * chs.sectors + sector - 1;
    if (count == 0 || count > kMaxCount || sector == 0 || sector > chs.sectors || head >= chs.heads ||
        cylinder >= chs.cylinders) {
      status = kBadCommand;
    } else if (lba + count > d->sectors) {
      status = kSectorNotFound;
    } else if (service == 0x02) {
      std::vector<uint8_t> data(count * kSector);
      SimDiskReadBlock(drive, lba, count, data.data());
      PhysWrite(linear, data.data(), count * kSector);
      d->sectors_read += count;
      done = count;
    } else if (d->write_protect) {
      status = kWriteProtected;
    } else {
      std::vector<uint8_t> data(count * kSector);
      PhysRead(linear, data.data(), count * kSector);
      if (!SimDiskWriteBlock(drive, lba, count, data.data(), &done)) status = kTimeout;
      d->sectors_written += done;
      if (status == kOk) done = count;
    }
  }
  SetAl(r, done);
  Finish(r, status);
  log.status = status;
  if (g_transfers.size() < kLogLimit) g_transfers.push_back(log);
}

bool StoreSectors(Drive& d, uint64_t lba, uint32_t count, const uint8_t* in) {
  if (d.fd >= 0) {
    size_t bytes = static_cast<size_t>(count) * kSector;
    off_t at = static_cast<off_t>(lba * kSector);
    size_t done = 0;
    while (done < bytes) {
      ssize_t n = pwrite(d.fd, in + done, bytes - done, at + static_cast<off_t>(done));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  std::memcpy(d.memory.data() + lba * kSector, in, static_cast<size_t>(count) * kSector);
  return true;
}

}  // namespace

SimChs SimDiskPhysicalChs(uint64_t sectors) {
  uint64_t cylinders = sectors / (16 * 63);
  cylinders = std::min<uint64_t>(std::max<uint64_t>(cylinders, 2), 16383);
  return {static_cast<uint32_t>(cylinders), 16, 63};
}

SimChs SimDiskBiosChs(uint64_t sectors) {
  SimChs chs = SimDiskPhysicalChs(sectors);
  if (chs.cylinders <= 1024) return chs;
  // LBA-assisted translation.
  if (sectors > 63ull * 255 * 1024) return {1024, 255, 63};
  uint32_t tracks = static_cast<uint32_t>(sectors / 63);
  uint32_t heads = tracks / 1024;
  if (heads > 128) {
    heads = 255;
  } else if (heads > 64) {
    heads = 128;
  } else if (heads > 32) {
    heads = 64;
  } else if (heads > 16) {
    heads = 32;
  } else {
    heads = 16;
  }
  return {std::min<uint32_t>(tracks / heads, 1024), heads, 63};
}

bool SimInt13(RealModeRegs& r) {
  uint8_t service = static_cast<uint8_t>(r.eax >> 8);
  uint8_t drive = static_cast<uint8_t>(r.edx);
  Drive* known = Find(drive);
  if (known != nullptr) ++known->calls[service];
  Drive* d = Attached(drive);
  int forced = d != nullptr && FaultHits(*d, service) ? d->fault.status : -1;
  if (forced >= 0 && service != 0x02 && service != 0x03) {
    SetAl(r, 0);
    Finish(r, static_cast<uint8_t>(forced));
    return true;
  }
  switch (service) {
    case 0x00:
      Finish(r, d != nullptr ? kOk : kBadCommand);
      break;
    case 0x02:
    case 0x03:
      Transfer(r, service, drive, d, forced);
      break;
    case 0x08:
      GetParams(r, drive, d);
      break;
    case 0x15:
      GetType(r, drive, d);
      break;
    case 0x16:
      ChangeStatus(r, drive, d);
      break;
    default:
      Finish(r, kBadCommand);
      break;
  }
  return true;
}

bool SimDiskAttachFile(uint8_t drive, const std::string& path, bool read_only) {
  int fd = open(path.c_str(), read_only ? O_RDONLY : O_RDWR);
  if (fd < 0) return false;
  struct stat st;
  Drive* d = nullptr;
  bool replaced = false;
  if (fstat(fd, &st) != 0 || !Accept(drive, static_cast<uint64_t>(st.st_size), &d, &replaced)) {
    close(fd);
    return false;
  }
  d->fd = fd;
  Attach(*d, drive, static_cast<uint64_t>(st.st_size), read_only, replaced);
  return true;
}

bool SimDiskAttachImage(uint8_t drive, std::vector<uint8_t> image, bool read_only) {
  Drive* d = nullptr;
  bool replaced = false;
  if (!Accept(drive, image.size(), &d, &replaced)) return false;
  uint64_t bytes = image.size();
  d->memory = std::move(image);
  Attach(*d, drive, bytes, read_only, replaced);
  return true;
}

void SimDiskDetach(uint8_t drive) {
  Drive* d = Find(drive);
  if (d != nullptr) CloseImage(*d);
}

void SimDiskDetachAll() {
  for (Drive& d : g_drives) CloseImage(d);
}

bool SimDiskAttached(uint8_t drive) { return Attached(drive) != nullptr; }

uint64_t SimDiskSectors(uint8_t drive) {
  Drive* d = Attached(drive);
  return d != nullptr ? d->sectors : 0;
}

bool SimDiskReadBlock(uint8_t drive, uint64_t lba, uint32_t count, uint8_t* out) {
  Drive* d = Attached(drive);
  if (d == nullptr || lba > d->sectors || count > d->sectors - lba) return false;
  size_t bytes = static_cast<size_t>(count) * kSector;
  if (d->fd >= 0) {
    off_t at = static_cast<off_t>(lba * kSector);
    size_t done = 0;
    while (done < bytes) {
      ssize_t n = pread(d->fd, out + done, bytes - done, at + static_cast<off_t>(done));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  std::memcpy(out, d->memory.data() + lba * kSector, bytes);
  return true;
}

bool SimDiskWriteBlock(uint8_t drive, uint64_t lba, uint32_t count, const uint8_t* in, uint32_t* stored) {
  *stored = 0;
  Drive* d = Attached(drive);
  if (d == nullptr || d->write_protect || lba > d->sectors || count > d->sectors - lba) return false;
  uint32_t keep = count;
  if (d->cut_armed) {
    keep = std::min(count, d->cut_left);
    d->cut_left -= keep;
    if (keep < count) d->cut_reached = true;
  }
  if (keep > 0 && !StoreSectors(*d, lba, keep, in)) return false;
  *stored = keep;
  return keep == count || !d->cut_fail;
}

std::vector<uint8_t> SimDiskPeek(uint8_t drive, uint64_t lba, uint32_t count) {
  std::vector<uint8_t> out(static_cast<size_t>(count) * kSector);
  if (!SimDiskReadBlock(drive, lba, count, out.data())) out.clear();
  return out;
}

void SimDiskSetChangeLine(uint8_t drive, bool supported) {
  if (Drive* d = Find(drive)) d->change_line = supported;
}

void SimDiskChangeMedia(uint8_t drive) {
  if (Drive* d = Find(drive)) d->change_pending = IsFloppy(drive);
}

void SimDiskSetWriteProtect(uint8_t drive, bool on) {
  if (Drive* d = Find(drive)) d->write_protect = on;
}

void SimDiskOverrideParams(uint8_t drive, const SimDiskParamsAnswer& answer) {
  if (Drive* d = Find(drive)) {
    d->params_override = true;
    d->params = answer;
  }
}

void SimDiskSetFault(uint8_t drive, const SimDiskFault& fault) {
  if (Drive* d = Find(drive)) {
    d->fault_set = true;
    d->fault = fault;
    d->fault_seen = 0;
  }
}

void SimDiskPowerCut(uint8_t drive, uint32_t sectors, bool fail_writes) {
  if (Drive* d = Find(drive)) {
    d->cut_armed = true;
    d->cut_left = sectors;
    d->cut_fail = fail_writes;
    d->cut_reached = false;
  }
}

bool SimDiskPowerCutReached(uint8_t drive) {
  Drive* d = Find(drive);
  return d != nullptr && d->cut_reached;
}

void SimDiskClearFaults(uint8_t drive) {
  if (Drive* d = Find(drive)) ClearFaults(*d);
  SimAtaClearFaults(drive);
}

uint32_t SimDiskCalls(uint8_t drive, uint8_t service) {
  Drive* d = Find(drive);
  return d != nullptr ? d->calls[service] : 0;
}

uint64_t SimDiskSectorsRead(uint8_t drive) {
  Drive* d = Find(drive);
  return d != nullptr ? d->sectors_read : 0;
}

uint64_t SimDiskSectorsWritten(uint8_t drive) {
  Drive* d = Find(drive);
  return d != nullptr ? d->sectors_written : 0;
}

const std::vector<SimDiskTransfer>& SimDiskTransfers() { return g_transfers; }

void SimDiskResetCounters() {
  for (Drive& d : g_drives) {
    std::fill(std::begin(d.calls), std::end(d.calls), 0u);
    d.sectors_read = 0;
    d.sectors_written = 0;
  }
  g_transfers.clear();
  SimAtaResetCounters();
}

void SimDiskResetDevices() {
  for (int i = 0; i < kDrives; ++i) {
    Drive& d = g_drives[i];
    ClearFaults(d);
    d.params_override = false;
    d.change_line = true;
    d.change_pending = false;
  }
  SimDiskResetCounters();
  SimAtaReset();
}
