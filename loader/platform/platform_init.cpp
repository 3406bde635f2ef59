#include "loader/platform/platform.h"

void PlatformInit() {
  CpuTablesInit();
  PicInit();
  ExceptionGatesInstall();
  BridgeInstall();
  IrqLayerInit();
  DeferredWorkInit();
}
