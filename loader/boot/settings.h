#pragma once
#include <stdint.h>

// The loader's settings, decided once at start-up.
struct LoaderSettings {
  uint32_t model_id;
  uint32_t serial_console;
  uint32_t serial_monitor;
  uint32_t console_port;
  uint32_t monitor_port;
  uint32_t baud_rate;
  uint32_t word_length;
  uint32_t parity;
  uint32_t stop_bits;
  uint32_t flow_control;
  char shell[32];
  uint32_t hardware_monitor;
  uint32_t force_hardware_monitor_probe;
};

LoaderSettings& LoaderConfig();
// Every setting as it stands when no settings file says otherwise.
void SettingsLoadDefaults();
// Boot step 3: the start-up values, fwldr.cfg (section "fwldr"), then the core.cfg and device.cfg
// overrides.
void LoadSettings();
// The start-up values, then every key of section "fwldr" of fwldr.cfg (or fbc.cfg) with its default
// when missing. The registry stays loaded.
void ReadLoaderSettings();
// Serial console from core.cfg (turned on when its element says so), model from device.cfg or core.cfg.
void ApplyDeviceOverrides();
// The serial console parameters of element COMPortDevice, written into the settings as they are read;
// true when Port and BitsPerSecond were given with known values and the element is not disabled.
// Also run after every module run.
bool ReadComPortDevice(const char* file);
// Attribute HWModel of element Ostravel: true and the model set when it names a known model.
bool ReadHwModel(const char* file);
bool ModelHasLcd(uint32_t model_id);
bool ModelHasStatusLed(uint32_t model_id);
extern "C" {
int Settings_IsFirewallTypeSoftware();
const char* GetDefaultShell();
}
