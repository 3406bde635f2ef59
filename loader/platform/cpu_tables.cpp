// Global and interrupt descriptor tables.
#include "loader/platform/platform.h"
#include "loader/base/lib.h"

namespace {
struct Descriptor { uint32_t base, limit; uint8_t access, flags; };
constexpr Descriptor kGdtLayout[8] = {
    {0, 0, 0, 0},
    {0, 0xFFFFF, 0x98, 0xC},  // 0x08 code
    {0, 0xFFFFF, 0x92, 0xC},  // 0x10 flat data
    {0, 0xFFFF, 0x9A, 0x0},   // 0x18 bridge 16-bit code (base set later)
    {0, 0xFFFF, 0x92, 0x0},   // 0x20 16-bit data
    {0, 0xFFFFF, 0x98, 0xC},  // 0x28 bridge 32-bit code (base set later)
    {0, 0xFFFFF, 0x92, 0xC},  // 0x30 bridge 32-bit data (base set later)
    {0, 0xFFFFF, 0x92, 0xC},  // 0x38 module stack
};

alignas(8) uint8_t g_gdt[8 * 8];
alignas(8) uint8_t g_idt[256 * 8];

void EncodeDescriptor(uint8_t* d, const Descriptor& s) {
  d[0] = static_cast<uint8_t>(s.limit);
  d[1] = static_cast<uint8_t>(s.limit >> 8);
  d[2] = static_cast<uint8_t>(s.base);
  d[3] = static_cast<uint8_t>(s.base >> 8);
  d[4] = static_cast<uint8_t>(s.base >> 16);
  d[5] = s.access;
  d[6] = static_cast<uint8_t>((s.flags << 4) | ((s.limit >> 16) & 0x0F));
  d[7] = static_cast<uint8_t>(s.base >> 24);
}
}  // namespace

const uint8_t* GdtBytes() { return g_gdt; }

void CpuTablesInit() {
  for (int i = 0; i < 8; ++i) EncodeDescriptor(&g_gdt[i * 8], kGdtLayout[i]);
  HwLoadGdt(g_gdt, sizeof(g_gdt) - 1);
  HwReloadCs(SEL_CODE);
  memset(g_idt, 0, sizeof(g_idt));
  HwLoadIdt(g_idt, sizeof(g_idt) - 1);
}

void GDT_SetBaseAddr(int32_t selector, uint32_t base) {
  int32_t index = selector / 8;
  if (selector < 0 || index >= 8) FatalError("GDT_SetBaseAddr: Selector out of range!");
  uint8_t* d = &g_gdt[index * 8];
  d[2] = static_cast<uint8_t>(base);
  d[3] = static_cast<uint8_t>(base >> 8);
  d[4] = static_cast<uint8_t>(base >> 16);
  d[7] = static_cast<uint8_t>(base >> 24);
}

void IdtSetGate(uint32_t vector, uint32_t handler, uint16_t type) {
  if (vector >= 256) return;
  uint8_t* g = &g_idt[vector * 8];
  g[0] = static_cast<uint8_t>(handler);
  g[1] = static_cast<uint8_t>(handler >> 8);
  g[2] = SEL_CODE;
  g[3] = 0;
  g[4] = static_cast<uint8_t>(type);
  g[5] = static_cast<uint8_t>(type >> 8);
  g[6] = static_cast<uint8_t>(handler >> 16);
  g[7] = static_cast<uint8_t>(handler >> 24);
}

bool InModuleContext() { return HwReadSs() == SEL_MODULE_STACK; }
