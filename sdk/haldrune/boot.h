/* The entry contract of a module, module execution, restart and the status LED. */
#ifndef HALDRUNE_SDK_BOOT_H
#define HALDRUNE_SDK_BOOT_H

#include "modules.h"

HALDRUNE_BEGIN_DECLS

/* What the entry point receives: uint32_t ModuleMain(ModuleArgs* args) returns the exit code. */
typedef struct ModuleArgs {
  ModuleRecord* module;
  uint32_t argc;
  char** argv; /* null when argc is 0; at most 10 arguments */
} ModuleArgs;

/* The callback of FwLdr_AtExit. */
typedef void (*AtExitFn)(void);

/* FwLdr_Exec does not return when the command names a module container: the calling module ends
 * and the loader starts that module next, with the argument text (up to 253 characters) split at
 * blanks. FwLdr_Exit ends the module from any call depth after running the callback of
 * FwLdr_AtExit (one callback; a later call replaces it, null removes it). */
uint32_t FwLdr_Exec(const char* command, const char* arguments);
void FwLdr_Exit(uint32_t code);
AtExitFn FwLdr_AtExit(AtExitFn callback);

HALDRUNE_NORETURN void RebootMachine(uint32_t unused);
/* Ends the calling module with a crash report naming the reason (a watchdog passes a text with
 * "Watchdog reboot" to get a stack dump too); the loader saves crash.dmp and shutdown.txt and
 * restarts the machine. Also valid inside the module's interrupt handlers. */
HALDRUNE_NORETURN void IRQ_CrashdumpFrom(const char* reason);
void QL_LED_SetStatus(uint32_t status);

HALDRUNE_END_DECLS

#endif
