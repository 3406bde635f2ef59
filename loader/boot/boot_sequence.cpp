// The boot sequence after start-up: banner, services, the shell loop and the final failure.
#include "loader/boot/boot.h"
#include "loader/console/console.h"
#include "loader/console/input.h"
#include "loader/log/log.h"
#include "loader/monitor/monitor.h"
#include "loader/time/timezone.h"
#include "loader/platform/platform.h"
#include "loader/storage/ata.h"
#include "loader/storage/disk.h"
#include "loader/users/users.h"

namespace {
// Models with an LCD blink the status LED, half a second per state, for good; the others set
// status 2 and halt, again and again should HwHalt return.
[[noreturn]] void FinalFailure(const char* shell) {
  char text[256];
  ConsoleClearCurrentLine();
  ConsolePrint("\r\nExecution of '%s' failed:\r\n", shell);
  ErrorCodeToStr(text, sizeof(text), GetLastError());
  ConsolePrint("%s\r\n", text);
  if (ModelHasLcd(LoaderConfig().model_id)) {
    for (;;) {
      QL_LED_SetStatus(1);
      DelayMs(500);
      QL_LED_SetStatus(0);
      DelayMs(500);
    }
  }
  QL_LED_SetStatus(2);
  for (;;) HwHalt();
}
}  // namespace

// Reads the model from the settings, so it must run after LoadSettings. The ATA probe comes before
// the switch to its driver.
void SelectDiskDriver() {
  if (LoaderConfig().model_id == 21) {
    AtaProbe();
    DiskUseAta();
    SysMsg("Using ATA driver for disk access");
  } else {
    SysMsg("Using BIOS for disk access");
  }
}

// Runs the services in dependency order, then hands over to the shell loop. A service that fails
// to start only shows a warning, and the boot carries on.
void BootSequence() {
  ConsoleSetBGColor(0);
  ConsoleClear();
  SysMsg("Core Loader Version " LOADER_VERSION_TEXT " (" LOADER_BUILD_DATE ")\r\n");
  ConsoleTextOut(" Core Loader Version " LOADER_VERSION_TEXT " (" LOADER_BUILD_DATE ")\r\n");
  ConsoleTextOut(" Copyright (C) 2003-2009. All rights reserved.\r\n");
  ConsoleTextOut(" Licensed for use on network security appliances only.\r\n\r\n");

  // The steps below take the model, the serial monitor choice and the shell from what this loads.
  LoadSettings();
  SelectDiskDriver();
  ClockInit();
  if (!DConInit()) WarningPause("Unable to initialize the diagnose console.", 10);
  DCon_Log(DCon_RegisterSysName("System"), 1, 0,
           "Booted core loader v" LOADER_VERSION_TEXT " (" LOADER_BUILD_DATE ")");
  if (!TimeZoneInit()) WarningPause("Failed to read time zone information from fwldr.cfg.", 10);
  BootStartSerialConsole();
  MonitorReset();  // no monitor port unless this start opens one
  // MonitorStart is tried only when the settings ask for the monitor, so the warning never appears
  // on units that leave it off.
  if (LoaderConfig().serial_monitor && !MonitorStart(LoaderConfig().monitor_port)) {
    WarningPause("Failed to initialize serial monitor support. Verify that the\r\n"
                 "selected communications port is not in use by something else.", 10);
  }
  if (ModelHasStatusLed(LoaderConfig().model_id)) HwMonitorProbe();
  SysMsg("Core loader up and running!");
  if (FactoryButtonHeld()) StartupFactoryReset();
  // Loads passwd and settles console protection before any module can ask.
  User_SecurityEnabled();

  // A pointer into the live settings record, not a copy: when the record is filled again after a
  // module run, the next pass starts the shell named there.
  const char* shell = LoaderConfig().shell;
  // A shell that ends is started again; only a command that could not be started leaves the loop,
  // with the last error saying why for FinalFailure to print.
  while (RunCommand(shell)) {
  }
  FinalFailure(shell);
}
