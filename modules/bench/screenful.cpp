// The module of the serial-overhead benchmark: clears the screen and fills it with text the way a
// module prints a listing (24 lines of 79 characters, each ended by CR LF), then a marker line.
#include "haldrune.h"

extern "C" uint32_t ModuleMain(ModuleArgs*) {
  ConsoleClear();
  char line[82];
  for (uint32_t row = 0; row < 24; ++row) {
    for (uint32_t c = 0; c < 79; ++c) line[c] = static_cast<char>('!' + (row * 7 + c) % 94);
    line[79] = '\r';
    line[80] = '\n';
    line[81] = 0;
    ConsoleTextOut(line);
  }
  ConsoleTextOut("screenful done");
  return 0;
}
