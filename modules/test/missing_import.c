/* Test module: imports a name that the loader does not export, so it never loads (error 42). */
#include "haldrune.h"

void NoSuchExport(void);

uint32_t ModuleMain(ModuleArgs* args) {
  (void)args;
  NoSuchExport();
  return GetLastError();
}
