// Subsystem 1: start-up, the boot sequence and its shell loop, reboot and the status LED.
#pragma once
#include <stdint.h>
#include "loader/boot/bootinfo.h"
#include "loader/boot/errors.h"
#include "loader/boot/handles.h"
#include "loader/boot/settings.h"

#define LOADER_VERSION 0x02000C00u
#define LOADER_VERSION_TEXT "2.00.12"
#define LOADER_BUILD_DATE "May 20 2009"

extern "C" {
[[noreturn]] void LoaderStart(const BootInfo* info);
uint32_t GetFirewallLoaderVersion();
[[noreturn]] void RebootMachine(uint32_t unused);
void QL_LED_SetStatus(uint32_t status);
}
uint8_t BootDrive();
const BootInfo& LoaderBootInfo();
[[noreturn]] void BootSequence();
// Boot step: the hard disks go to the built-in ATA driver on the one model that needs it.
void SelectDiskDriver();
// Boot step: the factory-reset button of the models that have one, and the reset it asks for.
bool FactoryButtonHeld();
void StartupFactoryReset();
// One pass of the shell loop; 0 when the command could not be started (last error says why).
int RunCommand(const char* command);
