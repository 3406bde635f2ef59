// Subsystem 6: the diagnostic log. Short entries from the loader and from modules in a ring in the
// kernel pool, saved on request to dcon.bin on the boot drive; readers list the saved records first,
// then the entries still in memory, each as one formatted line. No function sets the last error.
#pragma once
#include <stdint.h>
#include "sdk/haldrune/log.h"

#define DCON_RING_SIZE 102400u
#define DCON_MIN_REQUEST 5120u
#define DCON_NAME_SLOTS 64u
#define DCON_NAME_LENGTH 15u
#define DCON_READERS 4u
#define DCON_FILE "dcon.bin"
#define DCON_TEMP "dcon.tmp"
// A record of dcon.bin: big-endian length (4), name length (1), time text (19), name, text.
#define DCON_RECORD_HEADER 24u
#define DCON_TIME_TEXT 19u
// The longest record the log itself writes: a name of 15 and the longest text a ring entry holds.
#define DCON_MAX_RECORD (DCON_RECORD_HEADER + DCON_NAME_LENGTH + DCON_RING_SIZE)

struct DConEntry;

// Start-up, once the boot volume is mounted and the clock started: takes the ring, mends what a power
// cut during a save may have left (a lone dcon.tmp becomes dcon.bin) and checks dcon.bin's records.
// False when the ring cannot be had; the log then stays off.
bool DConInit();
bool DConReady();

// Where the context of flags bit 0 comes from: the loaded-modules report, and the stack dump of
// `words` 32-bit words from address upwards. Either may be null (that part is then empty).
typedef void (*DConModuleListFn)(char* buffer, uint32_t size);
typedef const char* (*DConStackDumpFn)(uint32_t address, int ascending, uint32_t words);
void DConSetContextSources(DConModuleListFn module_list, DConStackDumpFn stack_dump);

