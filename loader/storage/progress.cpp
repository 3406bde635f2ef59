// A file copy shown as a bar of 15 cells at the console cursor: shaded track cells that fill with
// inverse blanks as the destination is written.
#include "loader/console/console.h"
#include "loader/platform/platform.h"
#include "loader/storage/storage.h"

namespace {
constexpr uint32_t kBarCells = 15;
constexpr char kTrack[] = "\xB0";

void FilledCell() {
  ConsoleInvMode(1);
  ConsoleTextOut(" ");
  ConsoleInvMode(0);
}

void BarStep(uint32_t, uint32_t event) {
  if (event == 1) FilledCell();
}

void BackToColumn(uint8_t column) {
  ConsoleTextOut("\r");
  ConsoleRelativeMoveCursor(2, column);
}
}  // namespace

extern "C" int CopyWithProgressBar(uint32_t target_drive, const char* target_name, uint32_t source_drive,
                                   const char* source_name) {
  bool show_cursor = ConsoleGetCursorStatus() != 0;
  if (show_cursor) ConsoleDisableCursor();
  uint8_t column = ConsoleGetCursorX();
  for (uint32_t i = 0; i < kBarCells; ++i) ConsoleTextOut(kTrack);
  BackToColumn(column);
  ProgressSpec request = {0, 0, kBarCells};
  bool ok = CopyFile(target_drive, target_name, source_drive, source_name, BarStep, 0, FAT_PROGRESS_WRITES,
                     &request);
  uint32_t error = GetLastError();
  BackToColumn(column);
  for (uint32_t i = 0; i < kBarCells; ++i) FilledCell();
  DelayMs(100);
  if (show_cursor) ConsoleEnableCursor();
  SetLastError(error);  // the copy's reason, whatever the drawing did
  return ok ? 1 : 0;
}
