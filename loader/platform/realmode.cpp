// RealModeInt: one BIOS call through the bridge, with the interrupts counted meanwhile replayed after.
#include "loader/platform/platform.h"
#include "loader/platform/irq_internal.h"
#include "loader/base/settings.h"


void BridgeInstall() {
  HwBridgeInstall();
  GDT_SetBaseAddr(SEL_BRIDGE_CODE16, BRIDGE_BASE);
  GDT_SetBaseAddr(SEL_BRIDGE_CODE32, BRIDGE_BASE);
  GDT_SetBaseAddr(SEL_BRIDGE_DATA32, BRIDGE_BASE);
  HwBridgeInitHighVectors();
}

int RealModeInt(uint32_t intno, const RealModeRegs* in, RealModeRegs* out) {
  uint32_t saved = HwSaveDisableInterrupts();
  SetRealModeCallFlag(true);
  // This board's serial lines must not interrupt a BIOS call.
  bool quiet_serial = LoaderConfig().model_id == 23;
  uint8_t master = PicMaskByte(0);
  if (quiet_serial) PortWrite8(0x21, static_cast<uint8_t>(master | 0x18));
  HwRealModeCall(static_cast<uint8_t>(intno), in, out);
  if (quiet_serial) PortWrite8(0x21, master);
  IrqReplay();
  SetRealModeCallFlag(false);
  HwRestoreInterrupts(saved);
  return 1;
}
