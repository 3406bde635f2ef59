#include "loader/boot/settings.h"
#include "loader/lib/lib.h"

namespace {
// The start-up values, before any settings file has been read.
LoaderSettings g_settings = {1, 0, 0, 0, 1, 9600, 3, 0, 0, 0, {0}, 0, 0};
}

LoaderSettings& LoaderConfig() { return g_settings; }

void SettingsLoadDefaults() {
  LoaderSettings& s = g_settings;
  s.model_id = 1;
  s.serial_console = 1;
  s.serial_monitor = 0;
  s.console_port = 0;
  s.monitor_port = 1;
  s.baud_rate = 9600;
  s.word_length = 3;
  s.parity = 0;
  s.stop_bits = 0;
  s.flow_control = 0;
  StrCopyBounded(s.shell, "tolvanri.lmd", sizeof(s.shell));
  s.hardware_monitor = 1;
  s.force_hardware_monitor_probe = 0;
}

bool ModelHasLcd(uint32_t id) { return (id >= 8 && id <= 13) || (id >= 25 && id <= 27); }
bool ModelHasStatusLed(uint32_t id) { return id == 12 || id == 13 || (id >= 25 && id <= 27); }

int Settings_IsFirewallTypeSoftware() { return g_settings.model_id == 1 ? 1 : 0; }
const char* GetDefaultShell() { return g_settings.shell; }
