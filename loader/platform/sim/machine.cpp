// Physical memory of the simulated PC, and its reset to what the BIOS leaves after POST.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include "loader/platform/sim/sim_internal.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/platform/sim/sim_io.h"
#include "loader/platform/sim/board.h"
#include "loader/platform/sim/panel.h"
#include "loader/base/handles.h"
#include "loader/platform/platform.h"

namespace {
constexpr uint32_t kShadowSize = 0x10000;
constexpr uint32_t kMinimumTop = 0x200000;
constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kEbda = 0x9FC00;

// Linux may keep the first 64 KiB for itself, so the vector table and the BIOS data area live here.
uint8_t g_low[kShadowSize];
uint32_t g_mapped_end = kShadowSize;
uint32_t g_top = 0;

[[noreturn]] void Fatal(const char* what, uint32_t start, uint32_t end) {
  fprintf(stderr, "sim: %s [%#x, %#x): %s\n", what, start, end, strerror(errno));
  abort();
}

bool RangeFree(uint32_t start, uint32_t end) {
  FILE* maps = fopen("/proc/self/maps", "r");
  if (!maps) return false;
  bool free = true;
  unsigned long lo, hi;
  char line[512];
  while (free && fgets(line, sizeof(line), maps)) {
    if (sscanf(line, "%lx-%lx", &lo, &hi) == 2 && lo < end && hi > start) free = false;
  }
  fclose(maps);
  return free;
}

void MapRange(uint32_t start, uint32_t end) {
  void* want = PhysPtr(start);
  size_t length = end - start;
  const int prot = PROT_READ | PROT_WRITE | PROT_EXEC;
  void* got = mmap(want, length, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (got == want) return;
  if (got == MAP_FAILED && errno == EEXIST) Fatal("memory range already in use", start, end);
  // Kernels before 4.17 take the unknown flag as a mere hint.
  if (got != MAP_FAILED) munmap(got, length);
  if (!RangeFree(start, end)) Fatal("memory range not free", start, end);
  got = mmap(want, length, prot, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (got != want) Fatal("cannot map memory", start, end);
}

void PutFar(uint32_t vector, uint32_t far_pointer) { sim::Poke32(vector * 4, far_pointer); }
}  // namespace

namespace sim {
uint32_t MemoryTop() { return g_top; }
uint8_t Peek8(uint32_t addr) {
  uint8_t v;
  PhysRead(addr, &v, 1);
  return v;
}
uint16_t Peek16(uint32_t addr) {
  uint16_t v;
  PhysRead(addr, &v, 2);
  return v;
}
uint32_t Peek32(uint32_t addr) {
  uint32_t v;
  PhysRead(addr, &v, 4);
  return v;
}
void Poke16(uint32_t addr, uint16_t value) { PhysWrite(addr, &value, 2); }
void Poke32(uint32_t addr, uint32_t value) { PhysWrite(addr, &value, 4); }
}  // namespace sim

namespace {
// What the BIOS leaves in low memory after its power-on self test.
void PostLowMemory() {
  using namespace sim;
  // Vector table: every vector at its BIOS routine, the user vectors 60h-67h empty (as SeaBIOS).
  for (uint32_t v = 0; v < 256; ++v) PutFar(v, v >= 0x60 && v <= 0x67 ? 0 : BiosEntry(static_cast<uint8_t>(v)));
  // BIOS data area.
  Poke16(0x400, 0x3F8);  // COM1
  Poke16(0x402, 0x2F8);  // COM2
  Poke16(0x408, 0x378);  // LPT1
  Poke16(0x40E, kEbda >> 4);
  Poke16(0x410, 0x4427);  // one floppy, x87, 80x25 colour, two serial ports, one parallel port
  Poke16(0x413, SimBios().conventional_kb);
  Poke16(0x41A, 0x1E);   // keyboard buffer head, tail, start and end
  Poke16(0x41C, 0x1E);
  Poke16(0x480, 0x1E);
  Poke16(0x482, 0x3E);
  PhysWrite8(0x496, 0x10);  // enhanced keyboard
  SimRtcTime t = SimRtc();
  uint64_t seconds = t.hour * 3600u + t.minute * 60u + t.second;
  Poke32(0x46C, static_cast<uint32_t>(seconds * 1193182 / 65536));  // ticks since midnight
  VgaSetMode(3);
  // Extended BIOS data area: its size in KiB first.
  PhysWrite8(kEbda, 1);
  // IRET at every BIOS routine, the model byte of an AT at F000:FFFE.
  for (uint32_t v = 0; v < 256; ++v) {
    uint32_t far = BiosEntry(static_cast<uint8_t>(v));
    PhysWrite8((far >> 16) * 16 + (far & 0xFFFF), 0xCF);
  }
  PhysWrite8(0xFFFFE, 0xFC);
}
}  // namespace

void PhysRead(uint32_t addr, void* dst, uint32_t len) {
  uint8_t* out = static_cast<uint8_t*>(dst);
  if (addr < kShadowSize) {
    uint32_t n = len < kShadowSize - addr ? len : kShadowSize - addr;
    memcpy(out, g_low + addr, n);
    out += n;
    addr += n;
    len -= n;
  }
  if (len) memcpy(out, PhysPtr(addr), len);
}

void PhysWrite(uint32_t addr, const void* src, uint32_t len) {
  const uint8_t* in = static_cast<const uint8_t*>(src);
  if (addr < kShadowSize) {
    uint32_t n = len < kShadowSize - addr ? len : kShadowSize - addr;
    memcpy(g_low + addr, in, n);
    in += n;
    addr += n;
    len -= n;
  }
  if (len) memcpy(PhysPtr(addr), in, len);
}

void PhysWrite8(uint32_t addr, uint8_t value) { PhysWrite(addr, &value, 1); }

void SimInit(uint32_t memory_top) {
  uint32_t top = (memory_top + kPage - 1) & ~(kPage - 1);
  if (top < kMinimumTop) {
    fprintf(stderr, "sim: memory top %#x is below %#x\n", memory_top, kMinimumTop);
    abort();
  }
  sim::Enter();
  SimStopClock();
  if (top > g_mapped_end) {
    MapRange(g_mapped_end, top);
    g_mapped_end = top;
  }
  // Fresh zero pages for the whole mapping, without touching them.
  madvise(PhysPtr(kShadowSize), g_mapped_end - kShadowSize, MADV_DONTNEED);
  memset(g_low, 0, sizeof(g_low));
  g_top = top;
  SimBios() = SimBiosConfig{};
  sim::BiosReset();
  sim::CpuReset();
  sim::BridgeReset();
  sim::CmosResetTime();
  SimResetDevices();
  PostLowMemory();
  // Tests start layers without PlatformInit; handle ownership must still follow the stack.
  SetModuleContextQuery(InModuleContext);
  sim::Leave(0);
}

void SimResetDevices() {
  SIM_SECTION;
  sim::PicReset();
  sim::PitReset();
  sim::PciReset();
  sim::KbcReset();
  sim::CmosReset();
  sim::VgaReset();
  sim::ClearPortWrites();
  sim::ClearBiosCalls();
  sim::ClearResetRequests();
  SimDiskResetDevices();
  SimUartResetDevices();
  SimBoardResetDevices();
  SimPanelResetDevices();
  SimKeyboardResetDevice();
}

void SimClearRecords() {
  SIM_SECTION;
  sim::ClearPortWrites();
  sim::ClearBiosCalls();
}

uint32_t SimMemoryTop() { return g_top; }
