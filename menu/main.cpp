// Module entry of the boot menu: bind to the loader, read the hardware type, put the front panel's
// menu on the LCD of keypad models, run the main menu.
#include "menu.h"

extern "C" uint32_t ModuleMain(ModuleArgs*) {
  BindFileFunctions();  // a failed binding only makes the file operations fail later
  ModuleRecord* loader = PeLdr_FindModule(HALDRUNE_MODULE_NAME);
  if (!loader) {
    ConsoleTextOut("Failed get handle to Haldrune.lmd!\r\n");
    return 1;
  }
  if (!BindLoader(loader)) {
    ConsoleTextOut("Failed to import required API's from firewall loader!\r\n");
    return 1;
  }
  ReadMenuSettings();
  if (IsKeypadModel()) KeypadMenuStart();
  MainMenu();
  return 0;
}
