// One pass of the shell loop.
#include "loader/boot/boot.h"

int RunCommand(const char*) {
  // No volume is mounted, so no module file can be opened.
  SetLastError(ERR_FILE_NOT_FOUND);
  return 0;
}
