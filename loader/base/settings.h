// The loader's settings record: filled once at start-up (and again after each module run), read by
// every layer.
#pragma once
#include <stdint.h>
#include "sdk/haldrune/base.h"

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
// Back to the start-up values, before any settings file has been read.
void SettingsResetToStartup();
bool ModelHasLcd(uint32_t model_id);
bool ModelHasStatusLed(uint32_t model_id);
