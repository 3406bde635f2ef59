/*
 * Holds the boot stub's record for the other layers; BootDrive narrows its 32-bit drive field to a
 * byte.
 */
#include "loader/base/bootinfo.h"

namespace {
BootInfo g_boot_info;
}

void SetLoaderBootInfo(const BootInfo& info) { g_boot_info = info; }
const BootInfo& LoaderBootInfo() { return g_boot_info; }
uint8_t BootDrive() { return static_cast<uint8_t>(g_boot_info.boot_drive); }
