// Loader settings from fwldr.cfg and the core.cfg and device.cfg overrides, every key and attribute
// as a table of cases, read from files that mtools put on the disk.
#include <string.h>

#include <optional>
#include <set>

#include "loader/boot/boot.h"
#include "loader/boot/settings.h"
#include "loader/config/config.h"
#include "loader/console/console.h"
#include "loader/platform/hw.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/platform/sim/simtest.h"
#include "tests/unit/config/config_fixture.h"

// For the comparisons of whole records (the record is the loader's, in the global namespace).
bool operator==(const LoaderSettings& a, const LoaderSettings& b) {
  return a.model_id == b.model_id && a.serial_console == b.serial_console && a.serial_monitor == b.serial_monitor &&
         a.console_port == b.console_port && a.monitor_port == b.monitor_port && a.baud_rate == b.baud_rate &&
         a.word_length == b.word_length && a.parity == b.parity && a.stop_bits == b.stop_bits &&
         a.flow_control == b.flow_control && strcmp(a.shell, b.shell) == 0 &&
         a.hardware_monitor == b.hardware_monitor && a.force_hardware_monitor_probe == b.force_hardware_monitor_probe;
}

void PrintTo(const LoaderSettings& s, std::ostream* os) {
  *os << "{model " << s.model_id << ", console " << s.serial_console << ", monitor " << s.serial_monitor
      << ", console port " << s.console_port << ", monitor port " << s.monitor_port << ", baud " << s.baud_rate
      << ", word " << s.word_length << ", parity " << s.parity << ", stop " << s.stop_bits << ", flow "
      << s.flow_control << ", shell '" << s.shell << "', hwmon " << s.hardware_monitor << ", force "
      << s.force_hardware_monitor_probe << "}";
}

namespace config_test {
namespace {

// What every key gives when it is missing.
LoaderSettings Missing() {
  LoaderSettings s = {1, 1, 0, 0, 1, 9600, 3, 0, 0, 0, "tolvanri.lmd", 1, 0};
  return s;
}

class Settings : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    MakeDisk();
  }
  // Puts the files (null: absent) on the disk and runs boot step 3.
  LoaderSettings Load(const char* fwldr, const char* core = nullptr, const char* device = nullptr) {
    return LoadFiles(Text(fwldr), Text(core), Text(device));
  }
  LoaderSettings LoadFiles(const std::optional<std::string>& fwldr, const std::optional<std::string>& core,
                           const std::optional<std::string>& device) {
    Place("FWLDR.CFG", fwldr);
    Place("CORE.CFG", core);
    Place("DEVICE.CFG", device);
    LoadSettings();
    EXPECT_EQ(SystemHandles().count, 0u);
    return LoaderConfig();
  }
  void Place(const std::string& name, const std::optional<std::string>& content) {
    if (content) {
      PutFile(name, *content);
      present_.insert(name);
    } else if (present_.erase(name)) {
      RemoveFile(name);
    }
  }
  static std::optional<std::string> Text(const char* text) {
    return text ? std::optional<std::string>(text) : std::nullopt;
  }

 private:
  std::set<std::string> present_;
};

TEST_F(Settings, NoFilesGiveTheValueOfEveryMissingKey) {
  EXPECT_EQ(Load(nullptr), Missing());
  EXPECT_STREQ(GetDefaultShell(), "tolvanri.lmd");
  EXPECT_EQ(Settings_IsFirewallTypeSoftware(), 1);
  // Other sections and a file without section "fwldr" change nothing.
  EXPECT_EQ(Load("[other]\r\nShell=x.lmd\r\nFirewallType=HWT12\r\nShell=y.lmd\r\n"), Missing());
}

TEST_F(Settings, StartupValuesStandBeforeAnyFileIsRead) {
  SettingsLoadDefaults();
  EXPECT_EQ(LoaderConfig(), Missing());
  Place("FWLDR.CFG", std::string("[fwldr]\r\nSerialConsole=FALSE\r\n"));
  ReadLoaderSettings();
  // Keys that are missing get their missing value, not what was there before.
  LoaderSettings expected = Missing();
  expected.serial_console = 0;
  EXPECT_EQ(LoaderConfig(), expected);
}

struct KeyCase {
  const char* key;
  const char* value;
  uint32_t LoaderSettings::*field;
  uint32_t expected;
};

TEST_F(Settings, EveryKeyOfSectionFwldr) {
  const std::string long_value(40, 'L');
  const KeyCase cases[] = {
      {"FirewallType", "SOFTWARE", &LoaderSettings::model_id, 1},
      {"FirewallType", "GENERIC_APPLIANCE", &LoaderSettings::model_id, 2},
      {"FirewallType", "HWT12", &LoaderSettings::model_id, 12},
      {"FirewallType", "hwt12", &LoaderSettings::model_id, 12},
      {"FirewallType", "HwT27", &LoaderSettings::model_id, 27},
      {"FirewallType", "generic_appliance", &LoaderSettings::model_id, 2},
      {"FirewallType", "HWT12X", &LoaderSettings::model_id, 1},
      {"FirewallType", "HWT1", &LoaderSettings::model_id, 1},
      {"FirewallType", "HWT", &LoaderSettings::model_id, 1},
      {"FirewallType", "HWT01", &LoaderSettings::model_id, 1},
      {"FirewallType", "HWT02", &LoaderSettings::model_id, 1},
      {"FirewallType", "HWT28", &LoaderSettings::model_id, 1},
      {"FirewallType", " HWT12", &LoaderSettings::model_id, 1},
      {"FirewallType", "HWT12 ", &LoaderSettings::model_id, 1},
      {"FirewallType", "GENERIC_APPLIANCE_AND_A_GREAT_DEAL_MORE", &LoaderSettings::model_id, 1},
      {"FirewallType", "", &LoaderSettings::model_id, 1},
      {"SerialConsole", "FALSE", &LoaderSettings::serial_console, 0},
      {"SerialConsole", "false", &LoaderSettings::serial_console, 0},
      {"SerialConsole", "False", &LoaderSettings::serial_console, 0},
      {"SerialConsole", "0", &LoaderSettings::serial_console, 1},
      {"SerialConsole", "TRUE", &LoaderSettings::serial_console, 1},
      {"SerialConsole", "FALSE ", &LoaderSettings::serial_console, 1},
      {"SerialConsole", "", &LoaderSettings::serial_console, 1},
      {"SerialMonitor", "TRUE", &LoaderSettings::serial_monitor, 1},
      {"SerialMonitor", "true", &LoaderSettings::serial_monitor, 1},
      {"SerialMonitor", "1", &LoaderSettings::serial_monitor, 0},
      {"SerialMonitor", "yes", &LoaderSettings::serial_monitor, 0},
      {"SerialConsoleComPort", "COM1", &LoaderSettings::console_port, 0},
      {"SerialConsoleComPort", "COM2", &LoaderSettings::console_port, 1},
      {"SerialConsoleComPort", "com3", &LoaderSettings::console_port, 2},
      {"SerialConsoleComPort", "COM4", &LoaderSettings::console_port, 3},
      {"SerialConsoleComPort", "COM5", &LoaderSettings::console_port, 0},
      {"SerialConsoleComPort", "COM", &LoaderSettings::console_port, 0},
      {"SerialMonitorComPort", "COM1", &LoaderSettings::monitor_port, 0},
      {"SerialMonitorComPort", "Com2", &LoaderSettings::monitor_port, 1},
      {"SerialMonitorComPort", "COM3", &LoaderSettings::monitor_port, 2},
      {"SerialMonitorComPort", "COM4", &LoaderSettings::monitor_port, 3},
      {"SerialMonitorComPort", "COM5", &LoaderSettings::monitor_port, 1},
      {"SerialMonitorComPort", "", &LoaderSettings::monitor_port, 1},
      {"SerialConsoleBaudRate", "1200", &LoaderSettings::baud_rate, 1200},
      {"SerialConsoleBaudRate", "2400", &LoaderSettings::baud_rate, 2400},
      {"SerialConsoleBaudRate", "4800", &LoaderSettings::baud_rate, 4800},
      {"SerialConsoleBaudRate", "9600", &LoaderSettings::baud_rate, 9600},
      {"SerialConsoleBaudRate", "19200", &LoaderSettings::baud_rate, 19200},
      {"SerialConsoleBaudRate", "38400", &LoaderSettings::baud_rate, 38400},
      {"SerialConsoleBaudRate", "57600", &LoaderSettings::baud_rate, 57600},
      {"SerialConsoleBaudRate", "115200", &LoaderSettings::baud_rate, 115200},
      {"SerialConsoleBaudRate", "300", &LoaderSettings::baud_rate, 9600},
      {"SerialConsoleBaudRate", "19200 ", &LoaderSettings::baud_rate, 9600},
      {"SerialConsoleBaudRate", "fast", &LoaderSettings::baud_rate, 9600},
      {"SerialConsoleWordLen", "5", &LoaderSettings::word_length, 0},
      {"SerialConsoleWordLen", "6", &LoaderSettings::word_length, 1},
      {"SerialConsoleWordLen", "7", &LoaderSettings::word_length, 2},
      {"SerialConsoleWordLen", "8", &LoaderSettings::word_length, 3},
      {"SerialConsoleWordLen", "9", &LoaderSettings::word_length, 3},
      {"SerialConsoleParity", "None", &LoaderSettings::parity, 0},
      {"SerialConsoleParity", "Odd", &LoaderSettings::parity, 1},
      {"SerialConsoleParity", "Even", &LoaderSettings::parity, 3},
      {"SerialConsoleParity", "EVEN", &LoaderSettings::parity, 3},
      {"SerialConsoleParity", "Mark", &LoaderSettings::parity, 0},
      {"SerialConsoleStopBits", "1", &LoaderSettings::stop_bits, 0},
      {"SerialConsoleStopBits", "2", &LoaderSettings::stop_bits, 1},
      {"SerialConsoleStopBits", "1.5", &LoaderSettings::stop_bits, 0},
      {"SerialConsoleFlowControl", "Xon_Xoff", &LoaderSettings::flow_control, 2},
      {"SerialConsoleFlowControl", "XON_XOFF", &LoaderSettings::flow_control, 2},
      {"SerialConsoleFlowControl", "RTS_CTS", &LoaderSettings::flow_control, 1},
      {"SerialConsoleFlowControl", "None", &LoaderSettings::flow_control, 0},
      {"SerialConsoleFlowControl", "XonXoff", &LoaderSettings::flow_control, 0},
      {"HardwareMonitor", "FALSE", &LoaderSettings::hardware_monitor, 0},
      {"HardwareMonitor", "no", &LoaderSettings::hardware_monitor, 1},
      {"ForceHardwareMonitorProbe", "TRUE", &LoaderSettings::force_hardware_monitor_probe, 1},
      {"ForceHardwareMonitorProbe", "false", &LoaderSettings::force_hardware_monitor_probe, 0},
      {"ForceHardwareMonitorProbe", "1", &LoaderSettings::force_hardware_monitor_probe, 0},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << "=" << c.value);
    std::string file = std::string("[FwLdr]\r\n") + c.key + "=" + c.value + "\r\n";
    LoaderSettings expected = Missing();
    expected.*c.field = c.expected;
    EXPECT_EQ(Load(file.c_str()), expected);
  }
}

TEST_F(Settings, EveryModelNameAndWhatItSwitchesOn) {
  const char* const names[] = {"SOFTWARE", "GENERIC_APPLIANCE", "HWT03", "HWT04", "HWT05", "HWT06", "HWT07",
                               "HWT08",    "HWT09",             "HWT10", "HWT11", "HWT12", "HWT13", "HWT14",
                               "HWT15",    "HWT16",             "HWT17", "HWT18", "HWT19", "HWT20", "HWT21",
                               "HWT22",    "HWT23",             "HWT24", "HWT25", "HWT26", "HWT27"};
  const bool lcd[28] = {false, false, false, false, false, false, false, false, true,  true,
                        true,  true,  true,  true,  false, false, false, false, false, false,
                        false, false, false, false, false, true,  true,  true};
  const bool led[28] = {false, false, false, false, false, false, false, false, false, false,
                        false, false, true,  true,  false, false, false, false, false, false,
                        false, false, false, false, false, true,  true,  true};
  std::string fwldr = "[fwldr]\r\nFirewallType=HWT05\r\n";
  for (uint32_t id = 1; id <= 27; ++id) {
    SCOPED_TRACE(names[id - 1]);
    std::string file = std::string("[fwldr]\r\nFirewallType=") + names[id - 1] + "\r\n";
    EXPECT_EQ(Load(file.c_str()).model_id, id);
    EXPECT_EQ(Settings_IsFirewallTypeSoftware(), id == 1 ? 1 : 0);
    EXPECT_EQ(ModelHasLcd(id), lcd[id]);
    EXPECT_EQ(ModelHasStatusLed(id), led[id]);
    // The same names in device.cfg.
    std::string device = std::string("<Ostravel HWModel=\"") + names[id - 1] + "\"/>";
    EXPECT_EQ(Load(fwldr.c_str(), nullptr, device.c_str()).model_id, id);
  }
}

TEST_F(Settings, ShellIsCopiedAndCutTo31Characters) {
  const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789.lmd";
  ASSERT_EQ(forty.size(), 40u);
  struct Case {
    std::string file;
    std::string shell;
  };
  const Case cases[] = {
      {"[fwldr]\r\nShell=fwmenu.lmd\r\n", "fwmenu.lmd"},
      {"[fwldr]\r\nShell=" + forty + "\r\n", forty.substr(0, 31)},
      {"[fwldr]\r\nShell=" + forty.substr(0, 31) + "\r\n", forty.substr(0, 31)},
      {"[fwldr]\r\nShell=TOLVANRI.LMD -x\r\n", "TOLVANRI.LMD -x"},
      {"[fwldr]\r\nShell=\r\n", ""},
      {"[fwldr]\r\n", "tolvanri.lmd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(std::string(Load(c.file.c_str()).shell), c.shell);
    EXPECT_EQ(std::string(GetDefaultShell()), c.shell);
  }
}

TEST_F(Settings, TheRegistryStaysLoaded) {
  Load("[fwldr]\r\nShell=a.lmd\r\n[tz]\r\nZone=7\r\n");
  EXPECT_EQ(RegistryGetLong("tz", "Zone", 0), 7);
}

TEST_F(Settings, FbcCfgIsReadOnlyWhenFwldrCfgCannotBeParsed) {
  std::string too_big = "[fwldr]\r\nFirewallType=HWT08\r\n";
  for (int i = 0; too_big.size() < 600000; ++i) too_big += "Key" + std::to_string(i) + "=" + std::to_string(i) + "\r\n";
  // A missing fwldr.cfg is an empty registry: fbc.cfg is not looked at.
  Place("FBC.CFG", std::string("[fwldr]\r\nFirewallType=HWT12\r\n"));
  EXPECT_EQ(Load(nullptr).model_id, 1u);
  EXPECT_EQ(Load(too_big.c_str()).model_id, 12u);
  // Both beyond the registry's memory: a message, and every key as if it were missing.
  Place("FBC.CFG", too_big);
  ConsoleClear();
  EXPECT_EQ(Load(too_big.c_str()), Missing());
  std::string screen = SimScreenText();
  EXPECT_NE(screen.find("Failed to open core loader configuration file:\nOut Of memory"), std::string::npos) << screen;
}

struct ComPortCase {
  const char* label;
  const char* core;
  LoaderSettings expected;
};

TEST_F(Settings, ComPortDeviceInCoreCfg) {
  // fwldr.cfg turns the console off and sets every serial parameter to something else.
  const char* fwldr =
      "[fwldr]\r\nSerialConsole=FALSE\r\nSerialConsoleComPort=COM4\r\nSerialConsoleBaudRate=2400\r\n"
      "SerialConsoleParity=Even\r\nSerialConsoleStopBits=2\r\nSerialConsoleFlowControl=Xon_Xoff\r\n"
      "SerialConsoleWordLen=6\r\n";
  LoaderSettings base = Missing();
  base.serial_console = 0;
  base.console_port = 3;
  base.baud_rate = 2400;
  base.parity = 3;
  base.stop_bits = 1;
  base.flow_control = 2;
  base.word_length = 1;
  auto with = [&](std::initializer_list<std::pair<uint32_t LoaderSettings::*, uint32_t>> changes) {
    LoaderSettings s = base;
    for (const auto& c : changes) s.*c.first = c.second;
    return s;
  };
  using L = LoaderSettings;
  const ComPortCase cases[] = {
      {"no core.cfg", nullptr, base},
      {"port and speed", "<COMPortDevice Port=\"COM2\" BitsPerSecond=\"19200\"/>",
       with({{&L::serial_console, 1}, {&L::console_port, 1}, {&L::baud_rate, 19200}})},
      {"disabled", "<COMPortDevice Port=\"COM2\" BitsPerSecond=\"19200\" disabled=\"1\"/>",
       with({{&L::console_port, 1}, {&L::baud_rate, 19200}})},
      {"disabled first", "<COMPortDevice disabled=\"1\" Port=\"COM2\" BitsPerSecond=\"19200\"/>",
       with({{&L::console_port, 1}, {&L::baud_rate, 19200}})},
      {"disabled 0", "<COMPortDevice Port=\"COM2\" BitsPerSecond=\"19200\" disabled=\"0\"/>",
       with({{&L::serial_console, 1}, {&L::console_port, 1}, {&L::baud_rate, 19200}})},
      {"disabled yes", "<COMPortDevice Port=\"COM2\" BitsPerSecond=\"19200\" disabled=\"yes\"/>",
       with({{&L::serial_console, 1}, {&L::console_port, 1}, {&L::baud_rate, 19200}})},
      {"disabled without value", "<COMPortDevice Port=\"COM2\" BitsPerSecond=\"19200\" disabled/>",
       with({{&L::serial_console, 1}, {&L::console_port, 1}, {&L::baud_rate, 19200}})},
      {"unknown port", "<COMPortDevice Port=\"COM5\" BitsPerSecond=\"19200\"/>", with({{&L::baud_rate, 19200}})},
      {"unknown speed", "<COMPortDevice Port=\"COM1\" BitsPerSecond=\"12345\"/>", with({{&L::console_port, 0}})},
      {"no speed", "<COMPortDevice Port=\"COM3\"/>", with({{&L::console_port, 2}})},
      {"no port", "<COMPortDevice BitsPerSecond=\"115200\"/>", with({{&L::baud_rate, 115200}})},
      {"names and values without case",
       "<COMPortDevice port=\"com3\" BITSPERSECOND=\"57600\" parity=\"odd\" STOPBITS=\"1\" flowcontrol=\"rts_cts\" "
       "DATABITS=\"7\"/>",
       with({{&L::serial_console, 1}, {&L::console_port, 2}, {&L::baud_rate, 57600}, {&L::parity, 1},
             {&L::stop_bits, 0}, {&L::flow_control, 1}, {&L::word_length, 2}})},
      {"unknown values of the others give their default",
       "<COMPortDevice Parity=\"Mark\" StopBits=\"1.5\" FlowControl=\"DTR\" Databits=\"9\"/>",
       with({{&L::parity, 0}, {&L::stop_bits, 0}, {&L::flow_control, 0}, {&L::word_length, 3}})},
      {"parity none", "<COMPortDevice Parity=\"None\"/>", with({{&L::parity, 0}})},
      {"databits 5", "<COMPortDevice Databits=\"5\"/>", with({{&L::word_length, 0}})},
      {"repeated attribute", "<COMPortDevice Port=\"COM1\" Port=\"COM2\" BitsPerSecond=\"4800\"/>",
       with({{&L::serial_console, 1}, {&L::console_port, 1}, {&L::baud_rate, 4800}})},
      {"unknown attributes are ignored",
       "<COMPortDevice Name=\"console\" Port=\"COM2\" Speed=\"1\" BitsPerSecond=\"9600\"/>",
       with({{&L::serial_console, 1}, {&L::console_port, 1}, {&L::baud_rate, 9600}})},
      {"a tab ends the attributes", "<COMPortDevice Port=\"COM2\"\tBitsPerSecond=\"19200\"/>",
       with({{&L::console_port, 1}})},
      {"element name case counts", "<comportdevice Port=\"COM2\" BitsPerSecond=\"19200\"/>", base},
      {"only the first element", "<COMPortDevice Port=\"COM2\"/><COMPortDevice BitsPerSecond=\"19200\"/>",
       with({{&L::console_port, 1}})},
      {"inside a configuration",
       "<?xml version=\"1.0\"?>\r\n<config>\r\n  <Ostravel HWModel=\"HWT05\"/>\r\n  <devices>\r\n"
       "    <COMPortDevice\r\n      Port=\"COM2\"\r\n      BitsPerSecond=\"38400\"\r\n    />\r\n  </devices>\r\n"
       "</config>\r\n",
       with({{&L::serial_console, 1}, {&L::console_port, 1}, {&L::baud_rate, 38400}, {&L::model_id, 5}})},
  };
  for (const ComPortCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Load(fwldr, c.core), c.expected);
  }
}

TEST_F(Settings, HwModelInDeviceCfgThenCoreCfg) {
  struct Case {
    const char* label;
    const char* core;
    const char* device;
    uint32_t model;
  };
  const Case cases[] = {
      {"device.cfg wins", "<Ostravel HWModel=\"HWT08\"/>", "<Ostravel HWModel=\"HWT21\"/>", 21},
      {"letter case", nullptr, "<Ostravel HWModel=\"hwt25\"/>", 25},
      {"unknown in device.cfg", "<Ostravel HWModel=\"HWT08\"/>", "<Ostravel HWModel=\"HWT99\"/>", 8},
      {"no device.cfg", "<Ostravel HWModel=\"HWT13\"/>", nullptr, 13},
      {"no attribute", "<Ostravel HWModel=\"HWT09\"/>", "<Ostravel Name=\"x\"/>", 9},
      {"not the first attribute", nullptr, "<Ostravel Name=\"x\" HWModel=\"HWT10\"/>", 10},
      {"stops at the first HWModel", "<Ostravel HWModel=\"HWT04\"/>",
       "<Ostravel HWModel=\"HWT03\" HWModel=\"HWT06\"/>", 3},
      {"an unknown first HWModel ends the search", "<Ostravel HWModel=\"HWT04\"/>",
       "<Ostravel HWModel=\"bogus\" HWModel=\"HWT06\"/>", 4},
      {"SOFTWARE is a known name", nullptr, "<Ostravel HWModel=\"SOFTWARE\"/>", 1},
      {"both unknown", "<Ostravel HWModel=\"\"/>", "<Ostravel HWModel=\"HWT12X\"/>", 12},
      {"neither file", nullptr, nullptr, 12},
      {"element without attributes", nullptr, "<Ostravel>", 12},
      {"element name case counts", nullptr, "<ostravel HWModel=\"HWT21\"/>", 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Load("[fwldr]\r\nFirewallType=HWT12\r\n", c.core, c.device).model_id, c.model);
  }
}

TEST_F(Settings, DeviceCfgModel21SelectsTheAtaDriver) {
  Load("[fwldr]\r\nFirewallType=HWT12\r\n", nullptr, "<Ostravel HWModel=\"HWT21\"/>");
  EXPECT_EQ(LoaderConfig().model_id, 21u);
  TimerInstall();  // the ATA probe waits in timer ticks
  HwEnableInterrupts();
  SelectDiskDriver();
  // The disk is now read through the ATA device.
  size_t commands = SimAtaCommands().size();
  ASSERT_EQ(RegistryOpen("fwldr.cfg"), 1);
  char model[32];
  ASSERT_EQ(RegistryGetString(model, sizeof(model), "fwldr", "FirewallType", nullptr), 1);
  EXPECT_STREQ(model, "HWT12");
  EXPECT_GT(SimAtaCommands().size(), commands);
  HwDisableInterrupts();
}

// The shell loop reads the element again after every module run.
TEST_F(Settings, ComPortDeviceIsReadAgain) {
  Load("[fwldr]\r\nSerialConsole=FALSE\r\n", "<COMPortDevice Port=\"COM2\" BitsPerSecond=\"19200\"/>");
  EXPECT_EQ(LoaderConfig().serial_console, 1u);
  PutFile("CORE.CFG", "<COMPortDevice Port=\"COM3\" BitsPerSecond=\"38400\" Parity=\"Odd\"/>");
  EXPECT_TRUE(ReadComPortDevice("core.cfg"));
  EXPECT_EQ(LoaderConfig().console_port, 2u);
  EXPECT_EQ(LoaderConfig().baud_rate, 38400u);
  EXPECT_EQ(LoaderConfig().parity, 1u);
  PutFile("CORE.CFG", "<COMPortDevice Port=\"COM4\" BitsPerSecond=\"38400\" disabled=\"1\"/>");
  EXPECT_FALSE(ReadComPortDevice("core.cfg"));
  EXPECT_EQ(LoaderConfig().console_port, 3u);  // taken over all the same
  RemoveFile("CORE.CFG");
  EXPECT_FALSE(ReadComPortDevice("core.cfg"));
  EXPECT_EQ(LoaderConfig().console_port, 3u);
  EXPECT_EQ(SystemHandles().count, 0u);
}

TEST_F(Settings, BadFilesGiveDefaults) {
  std::string garbage(100000, 0);
  uint32_t x = 99;
  for (char& c : garbage) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  static const char kZeros[] = "[fwldr]\r\nShell=\0evil.lmd\r\nSerialConsole=FA\0LSE\r\n";
  const std::string zeros(kZeros, sizeof(kZeros) - 1);
  const std::string huge_line = "[fwldr]\r\n" + std::string(10240, 'A') + "\r\n";
  const std::string one_mb = Repeat("<COMPortDevice Port=\"COM2\"", 1024 * 1024 / 26);
  for (const std::string* text : std::initializer_list<const std::string*>{&garbage, &zeros, &huge_line}) {
    LoaderSettings expected = Missing();
    if (text == &zeros) expected.shell[0] = 0;  // the value ends at the zero byte
    EXPECT_EQ(LoadFiles(*text, garbage, garbage), expected);
  }
  // Element files that never end an attribute, or are one megabyte of one element start.
  EXPECT_EQ(Load(nullptr, "<COMPortDevice Port=\"COM2", "<Ostravel HWModel=\"HWT21"), Missing());
  LoaderSettings expected = Missing();
  expected.console_port = 1;
  EXPECT_EQ(Load(nullptr, one_mb.c_str(), "<Ostravel HWModel"), expected);
}

}  // namespace
}  // namespace config_test
