// The BIOS memory probe: the E820 map when the BIOS has one with usable memory above 1 MB, otherwise
// the extended memory size from E801 or, failing that, 88h.
#include "loader/base/lib.h"
#include "loader/memory/memory.h"
#include "loader/platform/platform.h"

namespace {
const uint16_t kCarry = 1;
const uint32_t kSmap = 0x534D4150;  // "SMAP"
// A BIOS that never ends its list must not hang the start-up.
const uint32_t kMaxE820Calls = 256;

void CallE820(RealModeRegs* r, uint32_t continuation) {
  memset(r, 0, sizeof *r);
  r->eax = 0xE820;
  r->edx = kSmap;
  r->ecx = sizeof(MemoryMapEntry);
  r->ebx = continuation;
  r->es = static_cast<uint16_t>(TRANSFER_BUFFER >> 4);
  r->edi = 0;
  RealModeInt(0x15, r, r);
}

bool ProbeE820(MemoryMap* map) {
  RealModeRegs r;
  CallE820(&r, 0);
  if (r.ecx < sizeof(MemoryMapEntry)) return false;
  for (uint32_t calls = 1; (r.flags & kCarry) == 0; ++calls) {
    MemoryMapEntry e;
    PhysRead(TRANSFER_BUFFER, &e, sizeof e);
    // Entries above 4 GB would alias low memory if only their low words were looked at.
    if (map->count < MEMORY_MAP_MAX_ENTRIES && e.type == 1 && e.base_high == 0 && e.base_low >= 0x100000 &&
        e.length_low != 0) {
      map->entries[map->count++] = e;
    }
    if (r.ebx == 0 || calls == kMaxE820Calls) break;
    CallE820(&r, r.ebx);
    if (r.ecx < sizeof(MemoryMapEntry)) break;
  }
  return map->count > 0;
}

uint32_t ExtendedKb() {
  RealModeRegs r;
  memset(&r, 0, sizeof r);
  r.eax = 0xE801;
  RealModeInt(0x15, &r, &r);
  if ((r.flags & kCarry) == 0) {
    uint32_t ax = r.eax & 0xFFFF, bx = r.ebx & 0xFFFF;
    if (ax == 0 && bx == 0) return (r.ecx & 0xFFFF) + 64 * (r.edx & 0xFFFF);
    return ax + 64 * bx;
  }
  memset(&r, 0, sizeof r);
  r.eax = 0x8800;
  RealModeInt(0x15, &r, &r);
  return (r.flags & kCarry) != 0 ? 0 : (r.eax & 0xFFFF);
}
}  // namespace

void MemoryProbe(MemoryMap* map) {
  memset(map, 0, sizeof *map);
  if (ProbeE820(map)) {
    map->kind = MEMORY_MAP_E820;
    return;
  }
  map->kind = MEMORY_MAP_SIZE_ONLY;
  map->count = 1;
  uint64_t bytes = static_cast<uint64_t>(ExtendedKb()) * 1024;  // E801 can report a little over 4 GB
  map->entries[0].length_low = static_cast<uint32_t>(bytes);
  map->entries[0].length_high = static_cast<uint32_t>(bytes >> 32);
}
