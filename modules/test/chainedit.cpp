// Stand-in editor for the exec chain tests: shows the arguments it was started with and returns.
#include "haldrune.h"
#include "../common/print.h"

extern "C" uint32_t ModuleMain(ModuleArgs* args) {
  PrintArguments("editor", args);
  return 0;
}
