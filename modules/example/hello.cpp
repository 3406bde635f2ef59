// The smallest useful module: prints its arguments, uses the heap, returns to the loader.
#include "haldrune.h"

extern "C" uint32_t ModuleMain(ModuleArgs* args) {
  ConsoleTextOut("hello from a module\r\n");
  for (uint32_t i = 0; i < args->argc; ++i) {
    ConsoleTextOut(args->argv[i]);
    ConsoleTextOut("\r\n");
  }
  void* block = MallocHigh(100);  // from the user pool; all of it is freed when the module ends
  FreeHigh(block);
  return 0;                       // back to the loader's shell loop
}
