/* Test module: a minimal module whose container states the loader version it needs. */
#include "haldrune.h"

uint32_t ModuleMain(ModuleArgs* args) {
  (void)args;
  ConsoleTextOut("version check passed\r\n");
  return GetFirewallLoaderVersion();
}
