/* Haldrune module SDK: the functions a module imports by name from "Haldrune.lmd", the records they
 * exchange and the entry contract. C and C++; 32-bit cdecl with undecorated names.
 *
 * A module's entry point gets the address of its ModuleArgs and returns an exit code:
 *     uint32_t ModuleMain(ModuleArgs* args);
 * Functions answer 0 or null on failure; GetLastError then holds the reason. */
#ifndef HALDRUNE_SDK_H
#define HALDRUNE_SDK_H

/* One header per family of exports; each declaration is written once, in its family's header. */
#include "haldrune/base.h"
#include "haldrune/platform.h"
#include "haldrune/memory.h"
#include "haldrune/console.h"
#include "haldrune/storage.h"
#include "haldrune/config.h"
#include "haldrune/timezone.h"
#include "haldrune/log.h"
#include "haldrune/modules.h"
#include "haldrune/users.h"
#include "haldrune/monitor.h"
#include "haldrune/boot.h"

#endif /* HALDRUNE_SDK_H */
