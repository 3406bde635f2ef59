// The loader functions the menus look up at start: the user database (required) and the channel
// forms of the console (optional; without them the keypad and LCD parts stay off).
#include "menu.h"

LoaderBinding g_loader;

namespace {
template <typename F>
bool Resolve(ModuleRecord* loader, const char* name, F* slot) {
  *slot = reinterpret_cast<F>(PeLdr_GetProcAddress(loader, name));
  return *slot != nullptr;
}
}  // namespace

bool BindLoader(ModuleRecord* loader) {
  LoaderBinding& b = g_loader;
  bool required = Resolve(loader, "User_FindFirstUser", &b.find_first_user);
  required = Resolve(loader, "User_FindNextUser", &b.find_next_user) && required;
  required = Resolve(loader, "User_Add", &b.add) && required;
  required = Resolve(loader, "User_SaveDB", &b.save_db) && required;
  required = Resolve(loader, "User_Find", &b.find) && required;
  required = Resolve(loader, "User_Modify", &b.modify) && required;
  required = Resolve(loader, "User_SetPassword", &b.set_password) && required;
  required = Resolve(loader, "User_Remove", &b.remove) && required;
  Resolve(loader, "ConsoleTextOutEx", &b.text_out_ex);
  Resolve(loader, "ConsoleClearEx", &b.clear_ex);
  Resolve(loader, "ConsoleMoveXYEx", &b.move_xy_ex);
  Resolve(loader, "ConsoleWaitKeyEx", &b.wait_key_ex);
  Resolve(loader, "ConsoleGetKeyEx", &b.get_key_ex);
  Resolve(loader, "ConsoleEnableDisplayerEx", &b.enable_displayer_ex);
  Resolve(loader, "ConsoleWaitMultipleInputEvents", &b.wait_multiple_input_events);
  return required;
}
