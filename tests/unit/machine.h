// Shared by the unit tests: the simulated PC as start-up leaves it before the memory pools exist.
#pragma once
#include "loader/base/handles.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/simtest.h"

inline void StartPlatform() {
  SimInit();
  PlatformInit();
  HandleListInit();
}
