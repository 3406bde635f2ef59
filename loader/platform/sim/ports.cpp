// Port I/O of the simulated PC: the table of device models, the write log, and unmapped ports,
// which read 0xFF as on an ISA bus nothing drives.
#include "loader/platform/sim/sim_internal.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/platform/sim/sim_io.h"
#include "loader/platform/sim/board.h"
#include "loader/platform/sim/panel.h"

namespace {
struct Device {
  uint16_t first, last;
  uint8_t (*read)(uint16_t port);
  void (*write)(uint16_t port, uint8_t value);
};
const Device kDevices[] = {
    {0x20, 0x21, sim::PicRead, sim::PicWrite},       {0x40, 0x43, sim::PitRead, sim::PitWrite},
    {0x60, 0x60, sim::KbcRead, sim::KbcWrite},       {0x61, 0x61, sim::SpeakerRead, sim::SpeakerWrite},
    {0x64, 0x64, sim::KbcRead, sim::KbcWrite},       {0x70, 0x71, sim::CmosRead, sim::CmosWrite},
    {0x92, 0x92, sim::SysCtlRead, sim::SysCtlWrite}, {0xA0, 0xA1, sim::PicRead, sim::PicWrite},
    {0x3D4, 0x3D5, sim::VgaRead, sim::VgaWrite},     {0x3DA, 0x3DA, sim::VgaRead, sim::VgaWrite},
};

std::vector<SimPortWrite> g_writes;
bool g_logging = true;

const Device* Find(uint16_t port) {
  for (const Device& d : kDevices)
    if (port >= d.first && port <= d.last) return &d;
  return nullptr;
}

// Devices with their own bus width (the ATA data port is 16 bits) come first.
bool WideRead(uint16_t port, int width, uint32_t* value) {
  return SimAtaPortRead(port, width, value) || SimUartPortRead(port, width, value) ||
         sim::PciPortRead(port, width, value) || SimBoardPortRead(port, width, value) ||
         SimPanelPortRead(port, width, value);
}

bool WideWrite(uint16_t port, int width, uint32_t value) {
  return SimAtaPortWrite(port, width, value) || SimUartPortWrite(port, width, value) ||
         sim::PciPortWrite(port, width, value) || SimBoardPortWrite(port, width, value) ||
         SimPanelPortWrite(port, width, value);
}

uint8_t Read8(uint16_t port) {
  uint32_t wide;
  if (WideRead(port, 1, &wide)) return static_cast<uint8_t>(wide);
  const Device* d = Find(port);
  return d ? d->read(port) : 0xFF;
}

void Write8(uint16_t port, uint8_t value) {
  if (WideWrite(port, 1, value)) return;
  if (const Device* d = Find(port)) d->write(port, value);
}

void Record(uint16_t port, uint16_t value, uint8_t width) {
  bool end_of_interrupt = (port == 0x20 || port == 0xA0) && value == 0x20;
  if (!end_of_interrupt) sim::CountActivity();
  // While the clock signal can deliver interrupts, the log only fills the capacity reserved for it:
  // an interrupt must not allocate.
  if (g_logging && (g_writes.size() < g_writes.capacity() || !sim::ClockRunning()))
    g_writes.push_back({port, value, width});
}
}  // namespace

namespace sim {
void ClearPortWrites() {
  g_writes.clear();
  g_writes.reserve(1u << 16);
  g_logging = true;
}
}  // namespace sim

uint8_t PortRead8(uint16_t port) {
  SIM_SECTION;
  return Read8(port);
}

// 16-bit accesses to 8-bit devices split into two, as the bus does.
uint16_t PortRead16(uint16_t port) {
  SIM_SECTION;
  uint32_t wide;
  if (WideRead(port, 2, &wide)) return static_cast<uint16_t>(wide);
  uint8_t low = Read8(port);
  return static_cast<uint16_t>(low | (Read8(static_cast<uint16_t>(port + 1)) << 8));
}

void PortWrite8(uint16_t port, uint8_t value) {
  SIM_SECTION;
  Record(port, value, 1);
  Write8(port, value);
}

void PortWrite16(uint16_t port, uint16_t value) {
  SIM_SECTION;
  Record(port, value, 2);
  if (WideWrite(port, 2, value)) return;
  Write8(port, static_cast<uint8_t>(value));
  Write8(static_cast<uint16_t>(port + 1), static_cast<uint8_t>(value >> 8));
}

// 32-bit writes exist only for the PCI configuration address; any other port takes the low byte.
void PortWrite32(uint16_t port, uint32_t value) {
  SIM_SECTION;
  Record(port, static_cast<uint16_t>(value), 4);
  if (WideWrite(port, 4, value)) return;
  Write8(port, static_cast<uint8_t>(value));
}

const std::vector<SimPortWrite>& SimPortWrites() { return g_writes; }
void SimClearPortWrites() { g_writes.clear(); }
void SimLogPortWrites(bool on) { g_logging = on; }
