// ATA device model of the primary IDE channel (ports 0x1F0-0x1F7, 0x3F6): master = drive 0x80, slave =
// drive 0x81, over the images of the INT 13h service. Each device keeps its own copy of the task file,
// as QEMU's IDE does: writes reach both, an absent device reads status and error 0, and with no device
// at all every register reads 0.
#include <algorithm>
#include <cstring>

#include "loader/platform/sim/sim_disk.h"
#include "loader/platform/sim/simtest.h"

namespace {

constexpr uint16_t kBase = 0x1F0;
constexpr uint16_t kControlPort = 0x3F6;
constexpr uint32_t kLogLimit = 65536;

enum : uint8_t { kBusy = 0x80, kReady = 0x40, kSeekDone = 0x10, kDrq = 0x08, kErr = 0x01 };
enum : uint8_t { kAbort = 0x04, kIdNotFound = 0x10, kDiagnosticOk = 0x01 };
constexpr uint8_t kIdle = kReady | kSeekDone;

enum class Phase { kIdle, kDataIn, kDataOut, kExtra };

struct Device {
  bool on_channel = true;
  uint8_t count = 1, sector = 1, cylinder_low = 0, cylinder_high = 0, select = 0;
  uint8_t status = kIdle;
  uint8_t error = kDiagnosticOk;
  uint32_t busy = 0;
  Phase phase = Phase::kIdle;
  uint8_t buffer[512] = {};
  uint32_t pos = 0;
  uint32_t left = 0;  // sectors after the one in the buffer
  uint32_t lba = 0;
  bool stop_this = false;
  uint32_t extra_left = 0;
  // Faults.
  bool stuck = false;
  uint32_t stop_early = 0;
  uint32_t fail_nth = 0;
  uint32_t fail_seen = 0;
  uint8_t fail_error = 0;
  uint32_t extra_drq = 0;
  uint32_t ignore_select = 0;
};

struct Channel {
  uint8_t features = 0;
  int unit = 0;  // the device selected by the last drive/head write
  bool in_reset = false;
  Device device[2];
  uint32_t busy_reads = 2;
  uint32_t reads_per_tick = 0;
  uint32_t reads = 0;
};

Channel g_channel;
std::vector<SimAtaCommand> g_commands;
uint32_t g_accesses = 0;

uint8_t DriveOf(int index) { return static_cast<uint8_t>(0x80 + index); }
int Selected() { return g_channel.unit; }
bool Present(int index) { return g_channel.device[index].on_channel && SimDiskAttached(DriveOf(index)); }

Device* DeviceFor(uint8_t drive) {
  if (drive != 0x80 && drive != 0x81) return nullptr;
  return &g_channel.device[drive - 0x80];
}

void PutWord(uint8_t* b, int word, uint16_t value) {
  b[2 * word] = static_cast<uint8_t>(value);
  b[2 * word + 1] = static_cast<uint8_t>(value >> 8);
}

// ATA strings hold two characters per word, the first in the high byte.
void PutString(uint8_t* b, int word, int words, const char* text) {
  size_t n = std::strlen(text);
  for (int i = 0; i < 2 * words; ++i) {
    char c = static_cast<size_t>(i) < n ? text[i] : ' ';
    b[2 * word + (i ^ 1)] = static_cast<uint8_t>(c);
  }
}

void FillIdentify(int index, uint8_t* b) {
  std::memset(b, 0, 512);
  uint64_t sectors = SimDiskSectors(DriveOf(index));
  SimChs chs = SimDiskPhysicalChs(sectors);
  uint32_t chs_capacity = chs.cylinders * chs.heads * chs.sectors;
  uint32_t lba_capacity = static_cast<uint32_t>(std::min<uint64_t>(sectors, 0x0FFFFFFF));
  PutWord(b, 0, 0x0040);
  PutWord(b, 1, static_cast<uint16_t>(chs.cylinders));
  PutWord(b, 3, static_cast<uint16_t>(chs.heads));
  PutWord(b, 6, static_cast<uint16_t>(chs.sectors));
  PutString(b, 10, 10, index == 0 ? "SIM-ATA-0" : "SIM-ATA-1");
  PutString(b, 23, 4, "1.0");
  PutString(b, 27, 20, "SIMULATED ATA DISK");
  PutWord(b, 49, 0x0200);
  PutWord(b, 53, 0x0001);
  PutWord(b, 54, static_cast<uint16_t>(chs.cylinders));
  PutWord(b, 55, static_cast<uint16_t>(chs.heads));
  PutWord(b, 56, static_cast<uint16_t>(chs.sectors));
  PutWord(b, 57, static_cast<uint16_t>(chs_capacity));
  PutWord(b, 58, static_cast<uint16_t>(chs_capacity >> 16));
  PutWord(b, 60, static_cast<uint16_t>(lba_capacity));
  PutWord(b, 61, static_cast<uint16_t>(lba_capacity >> 16));
  PutWord(b, 80, 0x007E);
}

void EndCommand(Device& d, uint8_t status, uint8_t error) {
  d.phase = Phase::kIdle;
  d.status = status;
  d.error = error;
}

void Abort(Device& d, uint8_t error) { EndCommand(d, kIdle | kErr, error); }

void StartData(Device& d, Phase phase, uint32_t sectors) {
  d.phase = phase;
  d.pos = 0;
  d.left = sectors - 1;
  d.status = kIdle | kDrq;
}

bool LoadSector(int index, Device& d) {
  if (!SimDiskReadBlock(DriveOf(index), d.lba, 1, d.buffer)) {
    Abort(d, kIdNotFound);
    return false;
  }
  return true;
}

// The sector in the buffer is done: next sector, or the end of the data phase.
void SectorDone(int index, Device& d) {
  if (d.phase == Phase::kDataOut) {
    uint32_t stored = 0;
    if (!SimDiskWriteBlock(DriveOf(index), d.lba, 1, d.buffer, &stored)) {
      Abort(d, kAbort);
      return;
    }
  }
  d.busy = g_channel.busy_reads;
  bool stop = d.stop_this && d.left == 1;
  if (d.left > 0 && !stop) {
    --d.left;
    ++d.lba;
    d.pos = 0;
    if (d.phase == Phase::kDataIn) LoadSector(index, d);
    return;
  }
  if (!stop && d.extra_drq > 0) {
    d.phase = Phase::kExtra;
    d.extra_left = d.extra_drq;
    return;
  }
  EndCommand(d, kIdle, 0);
}

void Command(int index, uint8_t command) {
  Channel& c = g_channel;
  Device& d = c.device[index];
  uint32_t lba = d.sector | d.cylinder_low << 8 | d.cylinder_high << 16 | (d.select & 0x0Fu) << 24;
  if (g_commands.size() < kLogLimit) g_commands.push_back({DriveOf(index), command, c.features, d.count, lba});
  d.busy = c.busy_reads;
  d.stop_this = false;
  d.error = 0;
  if (d.fail_nth != 0 && ++d.fail_seen == d.fail_nth) {
    d.fail_nth = 0;
    Abort(d, d.fail_error);
    return;
  }
  uint32_t sectors = d.count == 0 ? 256 : d.count;
  switch (command) {
    case 0xEC:
      FillIdentify(index, d.buffer);
      StartData(d, Phase::kDataIn, 1);
      return;
    case 0x20:
    case 0x21:
    case 0x30:
    case 0x31: {
      if ((d.select & 0x40) == 0) {
        Abort(d, kAbort);
        return;
      }
      if (static_cast<uint64_t>(lba) + sectors > SimDiskSectors(DriveOf(index))) {
        Abort(d, kIdNotFound);
        return;
      }
      bool read = command < 0x30;
      d.lba = lba;
      if (d.stop_early > 0) {
        --d.stop_early;
        d.stop_this = true;
      }
      if (d.stop_this && sectors == 1) {
        EndCommand(d, kIdle, 0);
        return;
      }
      StartData(d, read ? Phase::kDataIn : Phase::kDataOut, sectors);
      if (read) LoadSector(index, d);
      return;
    }
    case 0xEF:
      if (c.features == 0x03 || c.features == 0x02 || c.features == 0x82) {
        EndCommand(d, kIdle, 0);
      } else {
        Abort(d, kAbort);
      }
      return;
    case 0xE7:
      EndCommand(d, kIdle, 0);
      return;
    default:
      Abort(d, kAbort);
      return;
  }
}

// Status as the selected device shows it; every read may pass virtual time.
uint8_t ReadStatus() {
  Channel& c = g_channel;
  if (c.reads_per_tick != 0 && ++c.reads >= c.reads_per_tick) {
    c.reads = 0;
    SimRaiseIrq(0);
  }
  int index = Selected();
  if (!Present(index)) return 0;
  Device& d = c.device[index];
  if (c.in_reset || d.stuck) return kBusy;
  if (d.busy > 0) {
    --d.busy;
    return kBusy;
  }
  return d.status;
}

bool DataReady(const Device& d) {
  return d.busy == 0 && !d.stuck && !g_channel.in_reset && (d.status & kDrq) != 0;
}

// One data-port access of width bytes; reads fill *value.
void DataAccess(int width, bool write, uint32_t* value) {
  int index = Selected();
  if (!Present(index)) {
    if (!write) *value = 0;
    return;
  }
  Device& d = g_channel.device[index];
  if (!write) *value = 0;
  if (!DataReady(d)) return;
  if (d.phase == Phase::kExtra) {
    if (--d.extra_left == 0) EndCommand(d, kIdle, 0);
    return;
  }
  bool in = d.phase == Phase::kDataIn;
  if (in == write) return;
  for (int i = 0; i < width && d.pos < 512; ++i, ++d.pos) {
    if (write) {
      d.buffer[d.pos] = static_cast<uint8_t>(*value >> (8 * i));
    } else {
      *value |= static_cast<uint32_t>(d.buffer[d.pos]) << (8 * i);
    }
  }
  if (d.pos == 512) SectorDone(index, d);
}

// The reset signature: a disk shows cylinder 0, an empty position 0xFFFF. The selection stays.
void SoftReset() {
  Channel& c = g_channel;
  for (int i = 0; i < 2; ++i) {
    Device& d = c.device[i];
    uint8_t cylinder = Present(i) ? 0x00 : 0xFF;
    d.count = 1;
    d.sector = 1;
    d.cylinder_low = cylinder;
    d.cylinder_high = cylinder;
    d.select &= 0xF0;
    EndCommand(d, kIdle, kDiagnosticOk);
    d.busy = c.busy_reads;
  }
}

}  // namespace

bool SimAtaPortRead(uint16_t port, int width, uint32_t* value) {
  if (port != kControlPort && (port < kBase || port > kBase + 7)) return false;
  ++g_accesses;
  if (port == kControlPort) {
    *value = ReadStatus();
    return true;
  }
  Channel& c = g_channel;
  int reg = port - kBase;
  if (reg == 0) {
    DataAccess(width > 2 ? 2 : width, false, value);
    return true;
  }
  if (reg == 7) {
    *value = ReadStatus();
    return true;
  }
  int index = Selected();
  if (!Present(0) && !Present(1)) {
    *value = 0;
    return true;
  }
  Device& d = c.device[index];
  switch (reg) {
    case 1: *value = Present(index) ? d.error : 0; break;
    case 2: *value = d.count; break;
    case 3: *value = d.sector; break;
    case 4: *value = d.cylinder_low; break;
    case 5: *value = d.cylinder_high; break;
    default:
      *value = d.select;
      if (d.ignore_select > 0) {
        --d.ignore_select;
        *value ^= 0x10;
      }
      break;
  }
  return true;
}

bool SimAtaPortWrite(uint16_t port, int width, uint32_t value) {
  if (port != kControlPort && (port < kBase || port > kBase + 7)) return false;
  ++g_accesses;
  Channel& c = g_channel;
  if (port == kControlPort) {
    bool reset = (value & 0x04) != 0;
    if (c.in_reset && !reset) SoftReset();
    c.in_reset = reset;
    return true;
  }
  uint8_t byte = static_cast<uint8_t>(value);
  switch (port - kBase) {
    case 0: DataAccess(width > 2 ? 2 : width, true, &value); break;
    case 1: c.features = byte; break;
    case 2: for (Device& d : c.device) d.count = byte; break;
    case 3: for (Device& d : c.device) d.sector = byte; break;
    case 4: for (Device& d : c.device) d.cylinder_low = byte; break;
    case 5: for (Device& d : c.device) d.cylinder_high = byte; break;
    case 6:
      for (Device& d : c.device) d.select = byte;
      c.unit = (byte >> 4) & 1;
      break;
    default: {
      int index = Selected();
      Device& d = c.device[index];
      // A busy or absent device ignores commands.
      if (Present(index) && !c.in_reset && !d.stuck && d.busy == 0) Command(index, byte);
      break;
    }
  }
  return true;
}

void SimAtaSetBusyReads(uint32_t reads) { g_channel.busy_reads = reads; }
void SimAtaSetReadsPerTick(uint32_t reads) {
  g_channel.reads_per_tick = reads;
  g_channel.reads = 0;
}
const std::vector<SimAtaCommand>& SimAtaCommands() { return g_commands; }

void SimAtaSetStuckBusy(uint8_t drive, bool on) {
  if (Device* d = DeviceFor(drive)) d->stuck = on;
}
void SimAtaStopEarly(uint8_t drive, uint32_t times) {
  if (Device* d = DeviceFor(drive)) d->stop_early = times;
}
void SimAtaFailCommand(uint8_t drive, uint32_t nth, uint8_t error) {
  if (Device* d = DeviceFor(drive)) {
    d->fail_nth = nth;
    d->fail_seen = 0;
    d->fail_error = error;
  }
}
void SimAtaExtraDrq(uint8_t drive, uint32_t bytes) {
  if (Device* d = DeviceFor(drive)) d->extra_drq = bytes;
}
void SimAtaIgnoreSelect(uint8_t drive, uint32_t reads) {
  if (Device* d = DeviceFor(drive)) d->ignore_select = reads;
}
void SimAtaSetPresent(uint8_t drive, bool present) {
  if (Device* d = DeviceFor(drive)) d->on_channel = present;
}

void SimAtaClearFaults(uint8_t drive) {
  if (Device* d = DeviceFor(drive)) {
    d->stuck = false;
    d->stop_early = 0;
    d->fail_nth = 0;
    d->fail_seen = 0;
    d->extra_drq = 0;
    d->ignore_select = 0;
  }
}

uint32_t SimAtaPortAccesses() { return g_accesses; }

void SimAtaResetCounters() {
  g_commands.clear();
  g_accesses = 0;
}

void SimAtaReset() {
  g_channel = Channel();
  SimAtaResetCounters();
}
