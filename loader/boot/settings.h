// Reading the loader settings at start-up: fwldr.cfg, then the core.cfg and device.cfg overrides.
#pragma once
#include "loader/base/settings.h"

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
