// Subsystem 1: start-up, the boot sequence and its shell loop, reboot and the status LED.
#pragma once
#include <stdint.h>
#include "loader/base/bootinfo.h"
#include "loader/base/errors.h"
#include "loader/base/handles.h"
#include "loader/base/version.h"
#include "loader/boot/settings.h"
#include "loader/platform/platform.h"
#include "loader/modules/modules.h"
#include "sdk/haldrune/boot.h"

extern "C" {
[[noreturn]] void LoaderStart(const BootInfo* info);
}
// Start-up registers the boot layer's answers to the hooks of the layers below: the exception
// report, FatalError's text, Ctrl+Alt+Del.
void BootHooksInstall();
// The loader's state as a power-on finds it, for a simulated machine that restarts in-process.
void LoaderStateReset();
// The report of an exception or storm (the platform's exception-report hook). In a running module:
// the crash report, printed, and the module ends. In the loader: the registers, then a restart.
[[noreturn]] void ExceptionReport(const ExceptionFrame* frame);

// Crash reports. CrashText is the full report (empty when none is pending), ShutdownText the line
// "time: reason" for shutdown.txt.
#define CRASH_TEXT_SIZE 8192
#define SHUTDOWN_TEXT_SIZE 256
#define STACK_DUMP_SIZE 4096
#define CRASH_STACK_WORDS 256
// Each dumped word is XORed with the complement of a key that starts at the seed and steps down;
// tools/crash-print undoes it with the same two values.
#define STACK_DUMP_SEED 0x5A17C3E9u
#define STACK_DUMP_STEP 0x01000193u
char* CrashText();
char* ShutdownText();
// Appends after what CrashText already holds.
TextCursor CrashTextCursor();
void CrashReport(const char* reason);
// count words from address, up or down, as text in a static buffer that the next dump overwrites.
const char* StackDump(uint32_t address, int ascending, uint32_t count);
// The shell loop's step after a run: a pending crash report goes to the diagnostic log and to
// crash.dmp, the log is saved, and with a shutdown line shutdown.txt is written and the machine
// restarts. Returns when no crash is pending.
void WriteCrashReports();
bool WritingCrashReports();
void CrashFilesReset();
void CrashStateReset();  // no report pending, nothing being written (simulated restarts)
// RebootMachine, optionally without saving the diagnostic log first.
[[noreturn]] void RestartMachine(bool save_log);

// The hardware monitor: boot step 12 on the models with a status LED.
void HwMonitorProbe();
uint16_t HwMonitorGpioBase();  // 0 until the probe found the chip
void HwMonitorReset();         // simulated restarts
// The handler chain of an IRQ as "0xHANDLER:0xCONTEXT, ..." (at most size - 1 characters).
void IrqHandlerList(uint32_t irq, char* buffer, size_t size);
[[noreturn]] void BootSequence();
// Boot step: the hard disks go to the built-in ATA driver on the one model that needs it.
void SelectDiskDriver();
// Boot step: on the models with an LCD, the panel initialised and showing "Initializing" and
// "System..." (written while the display is off).
void PanelStartText();
// Boot step: the factory-reset button of the models that have one, and the reset it asks for.
bool FactoryButtonHeld();
void StartupFactoryReset();
// One pass of the shell loop; 0 when the command could not be started (last error says why).
int RunCommand(const char* command);
