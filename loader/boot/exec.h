// Module execution: the run state shared by RunCommand and the exports a running module calls.
#pragma once
#include <stdint.h>
#include "loader/modules/modules.h"
#include "sdk/haldrune/boot.h"

#define EXEC_COMMAND_SIZE 16    // PendingCommand: 15 characters and the NUL
#define EXEC_ARGUMENT_SIZE 254  // ArgumentText: 253 characters and the NUL
#define EXEC_MAX_ARGUMENTS 10
#define EXEC_BAR_CELLS 20
#define EXEC_BAR_COLUMN 22
#define EXEC_STACK_REPORT_ROOM 0x1000u  // stack kept below the overflow guard for the report


// The way out of a crashed module (no at-exit callback). Returns only when no module runs.
void ModuleAbort();
bool ModuleRunning();

// Run state.
char* PendingCommand();   // EXEC_COMMAND_SIZE bytes
char* ArgumentText();     // EXEC_ARGUMENT_SIZE bytes
void ExecStateReset();    // everything empty, no callback (simulated restarts)
// Appends to ArgumentText, never past its 253 characters.
void ArgumentTextAppend(const char* text);
// Splits text in place at blanks and tabs into at most max arguments; returns their number.
uint32_t SplitArguments(char* text, char** vector, uint32_t max);
// Runs the module's entry on the stack [stack_bottom, stack_top) until the module ends; returns with
// interrupts disabled. The at-exit callback is gone afterwards. A write to the word
// EXEC_STACK_REPORT_ROOM above the bottom (an overflow) is a processor exception in the module.
void ExecuteModule(uint32_t entry, uint32_t stack_bottom, uint32_t stack_top, ModuleArgs* args);

void LoadingDisplay(const char* command);
void LoadProgress(uint32_t context, uint32_t event);
