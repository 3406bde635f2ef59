// The fake BIOS behind the vector table: a routine per interrupt vector, kept in a table by vector
// (hardware interrupt handlers, INT 10h video, INT 12h memory size, INT 13h through the disk models,
// INT 15h system services).
#include <string.h>
#include "loader/platform/sim/sim_internal.h"
#include "loader/platform/sim/sim_disk.h"

// Weak: the disk models come with the storage sources; a binary without them has no INT 13h.

namespace {
constexpr uint16_t kBiosSegment = 0xF000, kEntryBase = 0xE000;
constexpr uint32_t kSmap = 0x534D4150;
constexpr uint32_t kE820EntrySize = 20;
constexpr uint32_t kOneMiB = 0x100000, kSixteenMiB = 0x1000000, kSixtyFourMiB = 0x4000000;
constexpr uint32_t kFirmwareReserve = 0x20000;  // SeaBIOS keeps the top 128 KiB for itself
constexpr uint32_t kMidnight = 0x1800B0;        // BIOS ticks in 24 hours

SimBiosConfig g_config;
SimBiosService g_services[256];
SimBiosService g_defaults[256];
std::vector<SimBiosCall> g_calls;
uint32_t g_call_duration = 0;
uint32_t g_bios_ticks = 0;

uint8_t Ah(const RealModeRegs& r) { return static_cast<uint8_t>(r.eax >> 8); }
uint8_t Al(const RealModeRegs& r) { return static_cast<uint8_t>(r.eax); }
uint8_t Bh(const RealModeRegs& r) { return static_cast<uint8_t>(r.ebx >> 8); }
uint8_t Bl(const RealModeRegs& r) { return static_cast<uint8_t>(r.ebx); }
uint8_t Ch(const RealModeRegs& r) { return static_cast<uint8_t>(r.ecx >> 8); }
uint8_t Cl(const RealModeRegs& r) { return static_cast<uint8_t>(r.ecx); }
uint8_t Dh(const RealModeRegs& r) { return static_cast<uint8_t>(r.edx >> 8); }
uint8_t Dl(const RealModeRegs& r) { return static_cast<uint8_t>(r.edx); }
// The register with its low word, low byte or second byte replaced (the block is packed: no references).
uint32_t With16(uint32_t reg, uint16_t v) { return (reg & 0xFFFF0000u) | v; }
uint32_t WithLow8(uint32_t reg, uint8_t v) { return (reg & 0xFFFFFF00u) | v; }
uint32_t WithHigh8(uint32_t reg, uint8_t v) { return (reg & 0xFFFF00FFu) | (uint32_t{v} << 8); }
void Succeed(RealModeRegs& r) { r.flags = static_cast<uint16_t>(r.flags & ~sim::kCarryFlag); }

uint32_t UsableTop() { return sim::MemoryTop() - kFirmwareReserve; }

void MasterEoi() { sim::PicWrite(0x20, 0x20); }

void TimerInterrupt(RealModeRegs& r) {
  ++g_bios_ticks;
  uint32_t ticks = sim::Peek32(0x46C) + 1;
  if (ticks >= kMidnight) {
    ticks = 0;
    PhysWrite8(0x470, 1);
  }
  sim::Poke32(0x46C, ticks);
  sim::RealModeInterrupt(0x1C, r);  // the user timer hook
  MasterEoi();
}

void KeyboardInterrupt(RealModeRegs&) {
  sim::KbcRead(0x60);  // the BIOS takes the byte (it does not translate it)
  MasterEoi();
}

void MasterInterrupt(RealModeRegs&) { MasterEoi(); }

void SlaveInterrupt(RealModeRegs&) {
  sim::PicWrite(0xA0, 0x20);
  MasterEoi();
}

void FontRows(RealModeRegs& r) {
  switch (Al(r) & 0x0F) {
    case 0x01: sim::VgaSetFontRows(28); break;  // 8x14
    case 0x02: sim::VgaSetFontRows(50); break;  // 8x8
    case 0x04: sim::VgaSetFontRows(25); break;  // 8x16
    default: break;
  }
}

void Video(RealModeRegs& r) {
  switch (Ah(r)) {
    case 0x00: sim::VgaSetMode(Al(r)); break;
    case 0x01: sim::VgaSetCursorShape(Ch(r), Cl(r)); break;
    case 0x02: sim::VgaSetCursor(Bh(r), Dh(r), Dl(r)); break;
    case 0x03:
      r.edx = With16(r.edx, sim::Peek16(0x450 + (Bh(r) & 7) * 2u));
      r.ecx = With16(r.ecx, sim::Peek16(0x460));
      break;
    case 0x05: PhysWrite8(0x462, Al(r) & 7); break;
    case 0x0E: sim::VgaTeletype(Al(r)); break;
    case 0x0F:
      r.eax = WithLow8(r.eax, sim::Peek8(0x449));
      r.eax = WithHigh8(r.eax, 80);
      r.ebx = WithHigh8(r.ebx, sim::Peek8(0x462));
      break;
    case 0x10: break;  // palette and blink: nothing a text screen model keeps
    case 0x11: FontRows(r); break;
    case 0x12:
      if (Bl(r) == 0x10) {  // EGA information: colour, 256 KiB
        r.ebx = With16(r.ebx, 0x0003);
        r.ecx = With16(r.ecx, 0x0009);
      } else if (Bl(r) == 0x30) {  // scan lines for the next mode set: supported
        r.eax = WithLow8(r.eax, 0x12);
      }
      break;
    case 0x1A:  // display combination: VGA with colour display
      if (Al(r) == 0x00) {
        r.eax = WithLow8(r.eax, 0x1A);
        r.ebx = With16(r.ebx, 0x0008);
      }
      break;
    default: SimBiosFail(r, 0x86);
  }
}

void MemorySize(RealModeRegs& r) { r.eax = With16(r.eax, g_config.conventional_kb); }

void E820(RealModeRegs& r) {
  std::vector<SimE820Entry> map = SimE820Map();
  uint32_t index = r.ebx;
  if (r.edx != kSmap || r.ecx < kE820EntrySize || index >= map.size()) {
    SimBiosFail(r, 0x86);
    return;
  }
  uint8_t entry[kE820EntrySize];
  memcpy(entry, &map[index].base, 8);
  memcpy(entry + 8, &map[index].length, 8);
  memcpy(entry + 16, &map[index].type, 4);
  PhysWrite(r.es * 16u + (r.edi & 0xFFFF), entry, sizeof(entry));
  r.eax = kSmap;
  r.ecx = kE820EntrySize;
  r.ebx = index + 1 < map.size() ? index + 1 : 0;
  Succeed(r);
}

void E801(RealModeRegs& r) {
  const SimBiosConfig& c = g_config;
  uint16_t ax = c.e801_ax, bx = c.e801_bx, cx = c.e801_cx, dx = c.e801_dx;
  if (!(ax | bx | cx | dx)) {
    uint32_t top = UsableTop();
    uint32_t below16 = (top < kSixteenMiB ? top : kSixteenMiB) - kOneMiB;
    ax = cx = static_cast<uint16_t>(below16 / 1024);
    bx = dx = static_cast<uint16_t>(top > kSixteenMiB ? (top - kSixteenMiB) / 0x10000 : 0);
  }
  r.eax = With16(r.eax, ax);
  r.ebx = With16(r.ebx, bx);
  r.ecx = With16(r.ecx, cx);
  r.edx = With16(r.edx, dx);
  Succeed(r);
}

void Extended88(RealModeRegs& r) {
  uint16_t kb = g_config.ah88_kb;
  if (!kb) {
    uint32_t top = UsableTop() < kSixtyFourMiB ? UsableTop() : kSixtyFourMiB;  // SeaBIOS stops at 63 MiB
    kb = static_cast<uint16_t>((top - kOneMiB) / 1024);
  }
  r.eax = With16(r.eax, kb);
  Succeed(r);
}

void Wait(RealModeRegs& r) {
  uint32_t us = ((r.ecx & 0xFFFF) << 16) | (r.edx & 0xFFFF);
  SimBiosWaitTicks((us + 9999) / 10000);
  r.eax = WithHigh8(r.eax, 0);
  Succeed(r);
}

void Disk(RealModeRegs& r) { SimInt13(r); }

void System(RealModeRegs& r) {
  uint16_t ax = static_cast<uint16_t>(r.eax);
  if (ax == 0xE820 && g_config.e820) E820(r);
  else if (ax == 0xE801 && g_config.e801) E801(r);
  else if (Ah(r) == 0x88 && g_config.ah88) Extended88(r);
  else if (Ah(r) == 0x86) Wait(r);
  else SimBiosFail(r, 0x86);
}
}  // namespace

namespace sim {
void BiosReset() {
  for (SimBiosService& s : g_defaults) s = nullptr;
  g_defaults[0x08] = TimerInterrupt;
  g_defaults[0x09] = KeyboardInterrupt;
  for (int v = 0x0A; v <= 0x0F; ++v) g_defaults[v] = MasterInterrupt;
  for (int v = 0x70; v <= 0x77; ++v) g_defaults[v] = SlaveInterrupt;
  g_defaults[0x10] = Video;
  g_defaults[0x12] = MemorySize;
  g_defaults[0x13] = Disk;
  g_defaults[0x15] = System;
  memcpy(g_services, g_defaults, sizeof(g_services));
  g_call_duration = 0;
}

void BiosRun(uint8_t vector, RealModeRegs& regs) {
  if (g_services[vector]) g_services[vector](regs);
  else SimBiosFail(regs, 0x86);
}

uint32_t BiosEntry(uint8_t vector) { return Far(kBiosSegment, static_cast<uint16_t>(kEntryBase + vector * 4u)); }

bool IsBiosEntry(uint32_t far_pointer, uint8_t* vector) {
  uint16_t offset = static_cast<uint16_t>(far_pointer);
  if (far_pointer >> 16 != kBiosSegment || offset < kEntryBase || offset >= kEntryBase + 0x400 || offset % 4) return false;
  *vector = static_cast<uint8_t>((offset - kEntryBase) / 4);
  return true;
}

uint32_t TakeBiosCallDuration() {
  uint32_t ticks = g_call_duration;
  g_call_duration = 0;
  return ticks;
}

void RecordBiosCall(uint8_t intno, const RealModeRegs& regs) {
  g_calls.push_back({intno, regs.eax, regs.ebx, regs.ecx, regs.edx});
}

void ClearBiosCalls() {
  g_calls.clear();
  g_calls.reserve(4096);
  g_bios_ticks = 0;
}
}  // namespace sim

SimBiosConfig& SimBios() { return g_config; }

std::vector<SimE820Entry> SimE820Map() {
  if (!g_config.e820_map.empty()) return g_config.e820_map;
  uint32_t usable = UsableTop();
  return {
      {0x0, 0x9FC00, 1},
      {0x9FC00, 0x400, 2},
      {0xF0000, 0x10000, 2},
      {kOneMiB, usable - kOneMiB, 1},
      {usable, kFirmwareReserve, 2},
      {0xFFFC0000u, 0x40000, 2},
  };
}

const std::vector<SimBiosCall>& SimBiosCalls() { return g_calls; }
void SimBiosCallDuration(uint32_t ticks) { g_call_duration = ticks; }
uint32_t SimBiosTicks() { return g_bios_ticks; }

void SimSetBiosService(uint8_t intno, SimBiosService service) {
  g_services[intno] = service ? service : g_defaults[intno];
}

void SimBiosFail(RealModeRegs& regs, uint8_t ah) {
  regs.flags = static_cast<uint16_t>(regs.flags | sim::kCarryFlag);
  regs.eax = WithHigh8(regs.eax, ah);
}

