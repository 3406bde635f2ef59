// Subsystem 1: start-up, the boot sequence and its shell loop, reboot and the status LED.
#pragma once
#include <stdint.h>
#include "loader/base/bootinfo.h"
#include "loader/base/errors.h"
#include "loader/base/handles.h"
#include "loader/base/version.h"
#include "loader/boot/settings.h"
#include "loader/platform/platform.h"
#include "sdk/haldrune/boot.h"

extern "C" {
[[noreturn]] void LoaderStart(const BootInfo* info);
}
// Start-up registers the boot layer's answers to the hooks of the layers below: the exception
// report, FatalError's text, Ctrl+Alt+Del.
void BootHooksInstall();
// The loader's own exception or storm: the registers on the console, then a restart.
[[noreturn]] void ExceptionReport(const ExceptionFrame* frame);
// The handler chain of an IRQ as "0xHANDLER:0xCONTEXT, ..." (at most size - 1 characters).
void IrqHandlerList(uint32_t irq, char* buffer, size_t size);
[[noreturn]] void BootSequence();
// Boot step: the hard disks go to the built-in ATA driver on the one model that needs it.
void SelectDiskDriver();
// Boot step: the factory-reset button of the models that have one, and the reset it asks for.
bool FactoryButtonHeld();
void StartupFactoryReset();
// One pass of the shell loop; 0 when the command could not be started (last error says why).
int RunCommand(const char* command);
