#include "loader/platform/platform.h"
#include "loader/base/handles.h"

void PlatformInit() {
  CpuTablesInit();
  SetModuleContextQuery(InModuleContext);
  PicInit();
  ExceptionGatesInstall();
  BridgeInstall();
  IrqLayerInit();
  DeferredWorkInit();
}
