// The loader settings: start-up values, section "fwldr" of fwldr.cfg, the overrides from the element
// files core.cfg and device.cfg.
#include "loader/boot/settings.h"
#include "loader/base/errors.h"
#include "loader/config/config.h"
#include "loader/console/console.h"
#include "loader/base/lib.h"

namespace {

// Setting values; the row without text gives the value of any other text.
const ValueMap kModels[] = {
    {"SOFTWARE", 1}, {"GENERIC_APPLIANCE", 2}, {"HWT03", 3}, {"HWT04", 4}, {"HWT05", 5}, {"HWT06", 6},
    {"HWT07", 7},    {"HWT08", 8},             {"HWT09", 9}, {"HWT10", 10}, {"HWT11", 11}, {"HWT12", 12},
    {"HWT13", 13},   {"HWT14", 14},            {"HWT15", 15}, {"HWT16", 16}, {"HWT17", 17}, {"HWT18", 18},
    {"HWT19", 19},   {"HWT20", 20},            {"HWT21", 21}, {"HWT22", 22}, {"HWT23", 23}, {"HWT24", 24},
    {"HWT25", 25},   {"HWT26", 26},            {"HWT27", 27}, {nullptr, 1}};
// Any text but FALSE gives 1 here, so a value such as "no" still turns the setting on; kOnlyTrue
// leans the other way.
const ValueMap kUnlessFalse[] = {{"FALSE", 0}, {nullptr, 1}};
const ValueMap kOnlyTrue[] = {{"TRUE", 1}, {nullptr, 0}};
const ValueMap kConsolePorts[] = {{"COM1", 0}, {"COM2", 1}, {"COM3", 2}, {"COM4", 3}, {nullptr, 0}};
// Differs from kConsolePorts only in the fallback: an unknown text gives port 1 instead of 0,
// which keeps the monitor off the console's default port.
const ValueMap kMonitorPorts[] = {{"COM1", 0}, {"COM2", 1}, {"COM3", 2}, {"COM4", 3}, {nullptr, 1}};
const ValueMap kBaudRates[] = {{"1200", 1200},   {"2400", 2400},   {"4800", 4800},     {"9600", 9600},
                               {"19200", 19200}, {"38400", 38400}, {"57600", 57600}, {"115200", 115200},
                               {nullptr, 9600}};
// The stored number is a code, not a count of bits: "8" gives 3, as in the word-length field of a
// 16550 line control register.
const ValueMap kWordLengths[] = {{"5", 0}, {"6", 1}, {"7", 2}, {"8", 3}, {nullptr, 3}};
const ValueMap kParities[] = {{"None", 0}, {"Odd", 1}, {"Even", 3}, {nullptr, 0}};
const ValueMap kStopBits[] = {{"1", 0}, {"2", 1}, {nullptr, 0}};
const ValueMap kFlowControls[] = {{"Xon_Xoff", 2}, {"RTS_CTS", 1}, {"None", 0}, {nullptr, 0}};
const ValueMap kDisabled[] = {{"1", 1}, {nullptr, 0}};

// Keys of section "fwldr", in the order they are read, with the text that stands for a missing key.
// Shell has no map: its text is the setting.
struct KeyRow {
  const char* key;
  const char* missing;
  const ValueMap* map;
  // A pointer to member lets one loop fill different settings. It is null in the Shell row, so
  // Apply must test map before using it.
  uint32_t LoaderSettings::*field;
};
const KeyRow kKeys[] = {
    {"FirewallType", "", kModels, &LoaderSettings::model_id},
    {"SerialConsole", "TRUE", kUnlessFalse, &LoaderSettings::serial_console},
    {"SerialMonitor", "FALSE", kOnlyTrue, &LoaderSettings::serial_monitor},
    {"SerialConsoleComPort", "", kConsolePorts, &LoaderSettings::console_port},
    {"SerialMonitorComPort", "", kMonitorPorts, &LoaderSettings::monitor_port},
    {"SerialConsoleBaudRate", "", kBaudRates, &LoaderSettings::baud_rate},
    {"SerialConsoleWordLen", "", kWordLengths, &LoaderSettings::word_length},
    {"SerialConsoleParity", "", kParities, &LoaderSettings::parity},
    {"SerialConsoleStopBits", "", kStopBits, &LoaderSettings::stop_bits},
    {"SerialConsoleFlowControl", "", kFlowControls, &LoaderSettings::flow_control},
    {"Shell", "tolvanri.lmd", nullptr, nullptr},
    {"HardwareMonitor", "TRUE", kUnlessFalse, &LoaderSettings::hardware_monitor},
    {"ForceHardwareMonitorProbe", "FALSE", kOnlyTrue, &LoaderSettings::force_hardware_monitor_probe},
};

// Attributes of COMPortDevice whose unknown values take the map's default.
struct AttributeRow {
  const char* name;
  const ValueMap* map;
  uint32_t LoaderSettings::*field;
};
// Port and BitsPerSecond are absent because ComPortAttribute handles them itself: it has to report
// whether their values were known.
const AttributeRow kComPortAttributes[] = {
    {"Parity", kParities, &LoaderSettings::parity},
    {"StopBits", kStopBits, &LoaderSettings::stop_bits},
    {"FlowControl", kFlowControls, &LoaderSettings::flow_control},
    {"Databits", kWordLengths, &LoaderSettings::word_length},
};

void Apply(const KeyRow& row, const char* text) {
  if (row.map) {
    // With true, an unknown text takes the value of the map's last row, so the field gets a value
    // whatever the file says.
    MapValue(row.map, text, true, &(LoaderConfig().*row.field));
  } else {
    StrCopyBounded(LoaderConfig().shell, text, sizeof(LoaderConfig().shell));
  }
}

// One scan at a time (start-up, then the shell loop), so one reader and one pair of buffers.
SectionReader g_reader;
char g_attribute[128];
char g_value[128];

// Works on the pair that ReadAttribute left in g_attribute and g_value. port and speed are only
// ever raised, so a later unknown value does not take them back, while disabled follows the last
// such attribute.
void ComPortAttribute(bool* port, bool* speed, bool* disabled) {
  uint32_t v;
  if (StrCaseCompare(g_attribute, "Port") == 0) {
    // With false, an unknown port name is refused: console_port keeps its earlier value and the
    // flag stays down.
    if (MapValue(kConsolePorts, g_value, false, &v)) {
      LoaderConfig().console_port = v;
      *port = true;
    }
  } else if (StrCaseCompare(g_attribute, "BitsPerSecond") == 0) {
    if (MapValue(kBaudRates, g_value, false, &v)) {
      LoaderConfig().baud_rate = v;
      *speed = true;
    }
  } else if (StrCaseCompare(g_attribute, "disabled") == 0) {
    MapValue(kDisabled, g_value, true, &v);
    *disabled = v != 0;
  } else {
    // An attribute that matches no row is ignored.
    for (const AttributeRow& row : kComPortAttributes) {
      if (StrCaseCompare(g_attribute, row.name) == 0) MapValue(row.map, g_value, true, &(LoaderConfig().*row.field));
    }
  }
}
}  // namespace

// Runs each row's missing text through Apply, the same path a value from the file takes, so an
// absent file and an absent key give the same setting.
void SettingsLoadDefaults() {
  for (const KeyRow& row : kKeys) Apply(row, row.missing);
}

void ReadLoaderSettings() {
  SettingsResetToStartup();
  // fbc.cfg is tried only when fwldr.cfg cannot be opened; the two are not merged.
  if (!RegistryOpen("fwldr.cfg") && !RegistryOpen("fbc.cfg")) {
    char text[256];
    ConsoleTextOut("Failed to open core loader configuration file:\r\n");
    ErrorCodeToStr(text, sizeof(text), GetLastError());
    ConsolePrint("%s\r\n", text);
    SettingsLoadDefaults();
    return;
  }
  // Sized after shell, the one setting kept as text, so a name that fits the setting also fits
  // here.
  char text[sizeof(LoaderConfig().shell)];
  for (const KeyRow& row : kKeys) {
    RegistryGetString(text, sizeof(text), "fwldr", row.key, row.missing);
    Apply(row, text);
  }
}

// Settings change even when the result is false: an element with only BitsPerSecond="115200" sets
// baud_rate to 115200, yet port stays false and so does the result. Callers use the result just to
// decide whether to turn the serial console on.
bool ReadComPortDevice(const char* file) {
  bool port = false, speed = false, disabled = false;
  if (ReaderOpen(file, &g_reader) && FindElement(&g_reader, "COMPortDevice")) {
    while (ReadAttribute(&g_reader, g_attribute, sizeof(g_attribute), g_value, sizeof(g_value))) {
      ComPortAttribute(&port, &speed, &disabled);
    }
  }
  // Reached on each path, also after a failed open or search, so the shared reader is closed
  // before the next scan opens it.
  ReaderClose(&g_reader);
  return port && speed && !disabled;
}

bool ReadHwModel(const char* file) {
  bool known = false;
  if (ReaderOpen(file, &g_reader) && FindElement(&g_reader, "Ostravel")) {
    while (ReadAttribute(&g_reader, g_attribute, sizeof(g_attribute), g_value, sizeof(g_value))) {
      if (StrCaseCompare(g_attribute, "HWModel") != 0) continue;
      uint32_t v;
      // No fallback here: an unknown name must leave model_id alone and return false, so that the
      // caller can go on to another file.
      known = MapValue(kModels, g_value, false, &v);
      if (known) LoaderConfig().model_id = v;
      // The first HWModel attribute decides, even when its value is unknown.
      break;
    }
  }
  ReaderClose(&g_reader);
  return known;
}

void ApplyDeviceOverrides() {
  // This can turn the console on but not off: a false result leaves what fwldr.cfg set.
  if (ReadComPortDevice("core.cfg")) LoaderConfig().serial_console = 1;
  // device.cfg wins; core.cfg is read for the model only when device.cfg names no known one.
  if (!ReadHwModel("device.cfg")) ReadHwModel("core.cfg");
}

// The order matters: ReadLoaderSettings starts by resetting the settings, which would wipe out
// overrides applied before it.
void LoadSettings() {
  ReadLoaderSettings();
  ApplyDeviceOverrides();
}
