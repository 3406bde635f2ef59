// PCI configuration reads through mechanism 1 (address port 0xCF8, data ports 0xCFC-0xCFF).
#include "loader/platform/platform.h"

uint8_t PciConfigRead8(uint8_t bus, uint8_t devfn, uint8_t reg) {
  uint32_t address = 0x80000000u | (uint32_t{bus} << 16) | (uint32_t{devfn} << 8) | (reg & 0xFCu);
  uint32_t saved = HwSaveDisableInterrupts();  // the address and data cycles belong together
  PortWrite32(0xCF8, address);
  uint8_t value = PortRead8(static_cast<uint16_t>(0xCFC + (reg & 3u)));
  HwRestoreInterrupts(saved);
  return value;
}
