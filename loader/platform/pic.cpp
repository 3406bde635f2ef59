// The two cascaded 8259 interrupt controllers, remapped to vectors 0x80 (master) and 0x70 (slave).
#include "loader/platform/platform.h"

namespace {
constexpr uint16_t kMasterCmd = 0x20, kMasterData = 0x21, kSlaveCmd = 0xA0, kSlaveData = 0xA1;
uint8_t g_mask[2] = {0xFF, 0xFF};

void WriteMask(int slave) { PortWrite8(slave ? kSlaveData : kMasterData, g_mask[slave]); }
}  // namespace

void PicInit() {
  PortWrite8(kMasterCmd, 0x11);
  PortWrite8(kSlaveCmd, 0x11);
  PortWrite8(kMasterData, 0x80);
  PortWrite8(kSlaveData, 0x70);
  PortWrite8(kMasterData, 0x04);
  PortWrite8(kSlaveData, 0x02);
  PortWrite8(kMasterData, 0x01);
  PortWrite8(kSlaveData, 0x01);
  g_mask[0] = g_mask[1] = 0xFF;
  WriteMask(0);
  WriteMask(1);
}

void PicMask(uint32_t irq) {
  if (irq > 15) return;
  int slave = irq >= 8;
  g_mask[slave] = static_cast<uint8_t>(g_mask[slave] | (1u << (irq & 7)));
  WriteMask(slave);
}

void PicUnmask(uint32_t irq) {
  if (irq > 15) return;
  int slave = irq >= 8;
  g_mask[slave] = static_cast<uint8_t>(g_mask[slave] & ~(1u << (irq & 7)));
  WriteMask(slave);
}

void PicEndOfInterrupt(uint32_t irq) {
  PortWrite8(kMasterCmd, 0x20);
  if (irq >= 8) PortWrite8(kSlaveCmd, 0x20);
}

uint8_t PicMaskByte(int slave) { return g_mask[slave ? 1 : 0]; }
