// One pass of the shell loop: pick the command, load it with the loading display, run it, clean up
// after it, and follow FwLdr_Exec requests; fall back on the shell when a requested module fails.
#include "loader/boot/boot.h"
#include "loader/boot/exec.h"
#include "loader/console/console.h"
#include "loader/console/displayers.h"
#include "loader/console/input.h"
#include "loader/base/lib.h"
#include "loader/log/log.h"
#include "loader/memory/memory.h"
#include "loader/platform/hw.h"
#include "loader/platform/platform.h"
#include "loader/storage/storage.h"

namespace {
constexpr uint8_t kTrackCell = 0xB0;
constexpr char kShellName[] = "tolvanri.lmd";
constexpr char kCoreName[] = "fwcore.lmd";
constexpr uint32_t kModelPortLed = 3;
constexpr uint32_t kFailurePauseSeconds = 10;

char g_command[EXEC_COMMAND_SIZE];  // a command taken over from PendingCommand
char* g_vector[EXEC_MAX_ARGUMENTS];
ModuleArgs g_args;

void BarCells(bool filled) {
  char text[EXEC_BAR_CELLS + 1];
  memset(text, filled ? ' ' : kTrackCell, EXEC_BAR_CELLS);
  text[EXEC_BAR_CELLS] = 0;
  if (filled) ConsoleInvMode(1);
  ConsoleTextOut(text);
  if (filled) ConsoleInvMode(0);
}

// The countdown of the shell start when the core is on the boot drive; returns the command to run.
const char* StartDecision(const char* command, bool* fallback) {
  if (StrCaseCompare(command, kShellName) != 0 || !FAT_FileExists(0xFF, kCoreName, nullptr)) return command;
  ConsoleSetResolution(0);
  ConsoleDisableCursor();
  ConsoleClear();
  int answer = BootCountdown();
  ConsolePrint("\r\n\r\n");
  if (answer == 0) {
    *fallback = true;
    return kCoreName;
  }
  if (answer == 2) ArgumentTextAppend(" -lcd");
  return command;
}

void StatusLed(bool running) {
  if (!running) {
    QL_LED_SetStatus(0);
  } else if (LoaderConfig().model_id == kModelPortLed) {
    PortWrite8(0x440, 2);
  } else {
    QL_LED_SetStatus(1);
  }
}

// Everything of the run goes: the timer callback, the module, its port, handles and the user pool.
void ModuleExitCleanup(ModuleRecord* module, void* stack) {
  UnregisterHiResTimer();
  PoolFree(UserPool(), stack);
  PeLdr_Unload(module);
  SerialConsoleClose();
  CloseModuleHandles();
  UserPoolReset();
}

// Loads and runs one command; false when it could not be started.
bool RunOne(const char* command) {
  LoadOptions options{};
  options.callback = LoadProgress;
  options.mode = FAT_PROGRESS_READS;
  options.progress.count = EXEC_BAR_CELLS;
  LoadingDisplay(command);
  ModuleRecord* module = PeLdr_Load(command, &options);
  if (!module) return false;
  uint32_t entry = PeLdr_GetEntryPoint(module);
  uint32_t stack_size = entry ? GetStackSize(module) : 0;
  if (!entry || !stack_size) {
    uint32_t error = GetLastError();
    PeLdr_Unload(module);
    SetLastError(error);
    return false;
  }
  void* stack = PoolAlloc(UserPool(), stack_size);
  if (!stack) {
    PeLdr_Unload(module);
    SetLastError(ERR_OUT_OF_MEMORY);
    return false;
  }
  g_args.module = module;
  g_args.argc = SplitArguments(ArgumentText(), g_vector, EXEC_MAX_ARGUMENTS);
  g_args.argv = g_args.argc ? g_vector : nullptr;
  PendingCommand()[0] = 0;
  KeyQueueFlush();
  StatusLed(true);
  // The module's code keeps the stack only 4-byte aligned; start it 16-aligned anyway.
  const uint32_t bottom = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stack));
  ExecuteModule(entry, bottom, (bottom + stack_size) & ~15u, &g_args);
  ModuleExitCleanup(module, stack);
  StatusLed(false);
  HwEnableInterrupts();
  if (ReadComPortDevice("core.cfg")) LoaderConfig().serial_console = 1;
  if (LoaderConfig().serial_console) SerialConsoleStart();
  WriteCrashReports();  // after a crash it restarts the machine
  return true;
}

// A requested module that could not be started: the reason stays on the screen (and the serial
// terminal) for a while and goes into the diagnostic log, then the shell starts without a countdown,
// so a core that fails every time cannot loop through countdown and failure unseen.
void StartFailure(const char* command) {
  char reason[64];
  ErrorCodeToStr(reason, sizeof(reason), GetLastError());
  ConsoleClear();
  ConsolePrint("\r\nFailed to execute '%s', falling back on default shell\r\n", command);
  ConsolePrint("Reason: %s\r\n", reason);
  char entry[160];
  FormatBuffer(entry, sizeof(entry), "Failed to execute '%s', falling back on default shell: %s", command, reason);
  DCon_Log(DCon_RegisterSysName("System"), 3, 0, entry);
  DCon_Flush(0);
  ConsolePrint("\r\n");
  ContinuePause(kFailurePauseSeconds);
}
}  // namespace

void LoadingDisplay(const char* command) {
  ConsoleDisableCursor();
  ConsoleTextOut("\r\nLoading ");
  ConsoleTextOut(command);
  ConsoleTextOut("\r");
  ConsoleRelativeMoveCursor(2, EXEC_BAR_COLUMN);
  if (StrCaseCompare(command, kCoreName) == 0) {
    ConsoleClearEx(CHANNEL_LCD);
    ConsoleEnableDisplayerEx(CHANNEL_LCD, 0);
    ConsoleTextOutEx(CHANNEL_LCD, "Starting");
    ConsoleMoveXYEx(CHANNEL_LCD, 1, 2);
    ConsoleTextOutEx(CHANNEL_LCD, "System...");
    ConsoleEnableDisplayerEx(CHANNEL_LCD, 1);
  }
  BarCells(false);
  ConsoleTextOut("\r");
  ConsoleRelativeMoveCursor(2, EXEC_BAR_COLUMN);
}

void LoadProgress(uint32_t, uint32_t event) {
  if (event & 2) {
    ConsoleTextOut("\r");
    ConsoleRelativeMoveCursor(2, EXEC_BAR_COLUMN);
    BarCells(true);
    DelayMs(100);
    return;
  }
  ConsoleInvMode(1);
  ConsoleTextOut(" ");
  ConsoleInvMode(0);
}

int RunCommand(const char* shell) {
  bool fallback = false;
  bool countdown = true;
  const char* command = shell;
  for (;;) {
    if (countdown) command = StartDecision(command, &fallback);
    countdown = true;
    if (!RunOne(command)) {
      if (!fallback) return 0;
      StartFailure(command);
      command = shell;
      fallback = false;
      countdown = false;
      continue;
    }
    if (!PendingCommand()[0]) return 1;
    // Taken over at once, so a request that cannot be started is tried only once.
    StrCopyBounded(g_command, PendingCommand(), sizeof(g_command));
    PendingCommand()[0] = 0;
    command = g_command;
    fallback = true;
  }
}
