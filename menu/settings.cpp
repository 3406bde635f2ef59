// The hardware type from FirewallType in fwldr.cfg, by name; anything unknown counts as SOFTWARE.
#include "menu.h"

namespace {
const char* const kModels[] = {"SOFTWARE", "HWT03", "GENERIC_APPLIANCE", "HWT04", "HWT05", "HWT06", "HWT07",
                               "HWT08",    "HWT09", "HWT10",             "HWT11", "HWT16", "HWT14", "HWT12",
                               "HWT13",    "HWT19", "HWT20",             "HWT26", "HWT27"};
const char* const kKeypadModels[] = {"HWT12", "HWT13", "HWT26", "HWT27"};
const char* const kOtherRestrictedModels[] = {"HWT14", "HWT16", "HWT19", "HWT20"};
const char* g_model = "SOFTWARE";

template <uint32_t N>
bool OneOf(const char* const (&names)[N]) {
  for (const char* name : names)
    if (TextEqual(g_model, name)) return true;
  return false;
}

void Classify(const char* type) {
  g_model = "SOFTWARE";
  for (const char* name : kModels)
    if (TextEqualNoCase(type, name)) g_model = name;
}
}  // namespace

void ReadMenuSettings(void) {
  if (!RegistryOpen("fwldr.cfg")) {
    char reason[32];
    ConsoleTextOut("Failed to open firewall loader configuration file:\r\n");
    ConsoleTextOut(ErrorCodeToStr(reason, sizeof(reason), GetLastError()));
    ConsoleTextOut("\r\nPress any key to continue.\r\n");
    ConsoleWaitKey();
    Classify("");
    return;
  }
  char type[32];
  RegistryGetString(type, sizeof(type), "fwldr", "FirewallType", "");
  Classify(type);
  RegistryClose();
}

bool IsKeypadModel(void) { return OneOf(kKeypadModels); }
bool IsRestrictedModel(void) { return IsKeypadModel() || OneOf(kOtherRestrictedModels); }
const char* MenuModelName(void) { return g_model; }
