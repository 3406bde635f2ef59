/*
 * Holds the one live settings record, which callers change through the reference, and answers
 * questions about the model.
 */
#include "loader/base/settings.h"

namespace {
constexpr LoaderSettings kStartup = {1, 0, 0, 0, 1, 9600, 3, 0, 0, 0, {0}, 0, 0};
LoaderSettings g_settings = kStartup;
}  // namespace

LoaderSettings& LoaderConfig() { return g_settings; }
void SettingsResetToStartup() { g_settings = kStartup; }

bool ModelHasLcd(uint32_t id) { return (id >= 8 && id <= 13) || (id >= 25 && id <= 27); }
bool ModelHasStatusLed(uint32_t id) { return id == 12 || id == 13 || (id >= 25 && id <= 27); }

int Settings_IsFirewallTypeSoftware() { return g_settings.model_id == 1 ? 1 : 0; }
// Points into the live record, so its text changes when the settings do.
const char* GetDefaultShell() { return g_settings.shell; }
