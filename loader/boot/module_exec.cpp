// Entering a module and the ways out of it: return, FwLdr_Exit, FwLdr_Exec, ModuleAbort.
#include "loader/boot/exec.h"

#include "loader/boot/boot.h"
#include "loader/base/lib.h"
#include "loader/platform/hw.h"
#include "loader/platform/module_entry.h"
#include "loader/storage/storage.h"

namespace {
struct RunState {
  char pending[EXEC_COMMAND_SIZE];
  char arguments[EXEC_ARGUMENT_SIZE];
  AtExitFn at_exit;
  bool running;
};
RunState g_run;

[[noreturn]] void Leave(uint32_t code) {
  HwDisableInterrupts();
  g_run.running = false;
  HwLeaveModule(code);
}

void EntryReturned(uint32_t code) {
  FwLdr_Exit(code);
  // FwLdr_Exit only returns when no module runs, which cannot be the case on the module stack.
  Leave(code);
}
}  // namespace

char* PendingCommand() { return g_run.pending; }
char* ArgumentText() { return g_run.arguments; }
bool ModuleRunning() { return g_run.running; }

void ExecStateReset() {
  g_run.pending[0] = 0;
  g_run.arguments[0] = 0;
  g_run.at_exit = nullptr;
  g_run.running = false;
}

void ArgumentTextAppend(const char* text) {
  size_t used = strlen(g_run.arguments);
  StrCopyBounded(g_run.arguments + used, text, EXEC_ARGUMENT_SIZE - used);
}

uint32_t SplitArguments(char* text, char** vector, uint32_t max) {
  uint32_t count = 0;
  char* p = text;
  while (count < max) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    vector[count++] = p;
    while (*p && *p != ' ' && *p != '\t') ++p;
    if (!*p) break;
    *p++ = 0;
  }
  return count;
}

void ExecuteModule(uint32_t entry, uint32_t stack_bottom, uint32_t stack_top, ModuleArgs* args) {
  g_run.running = true;
  // The guard sits a little above the bottom: the exception report runs on what is left below it.
  HwSetWriteWatch(stack_top - stack_bottom > 2 * EXEC_STACK_REPORT_ROOM ? stack_bottom + EXEC_STACK_REPORT_ROOM
                                                                        : stack_bottom);
  HwEnterModule(stack_top, entry, args, EntryReturned);
  HwSetWriteWatch(0);
  g_run.running = false;
  g_run.at_exit = nullptr;
}

uint32_t FwLdr_Exec(const char* command, const char* arguments) {
  if (!command) {
    SetLastError(ERR_INVALID_PARAMETER);
    return 0;
  }
  // Recorded before any check: a failing request is still tried when the caller ends.
  StrCopyBounded(g_run.pending, command, EXEC_COMMAND_SIZE);
  StrCopyBounded(g_run.arguments, arguments ? arguments : "", EXEC_ARGUMENT_SIZE);
  HandleHeader* file = FAT_Open(0xFF, command, FAT_OPEN_READWRITE);
  if (!file) return 0;
  bool container = CheckContainerHeader(file, nullptr, 0);
  FAT_Close(file);
  if (!container) {
    SetLastError(ERR_BAD_FORMAT);
    return 0;
  }
  FwLdr_Exit(0);
  return 0;
}

void FwLdr_Exit(uint32_t code) {
  if (!g_run.running) {
    SetLastError(ERR_CALL_SEQUENCE);
    return;
  }
  AtExitFn callback = g_run.at_exit;
  g_run.at_exit = nullptr;
  if (callback) callback();
  Leave(code);
}

AtExitFn FwLdr_AtExit(AtExitFn callback) {
  g_run.at_exit = callback;
  return callback;
}

void ModuleAbort() {
  if (g_run.running) Leave(0);
}
