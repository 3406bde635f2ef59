// The one key queue that the keyboard and the serial console fill, and its exported readers.
#include "loader/console/input.h"
#include "loader/base/lib.h"
#include "loader/platform/platform.h"

namespace {
uint16_t g_keys[KEY_QUEUE_SIZE];
volatile uint16_t g_count = 0;

uint16_t Take() {
  uint32_t saved = HwSaveDisableInterrupts();
  uint16_t code = g_keys[0];
  uint16_t left = static_cast<uint16_t>(g_count - 1);
  memmove(g_keys, g_keys + 1, left * sizeof(g_keys[0]));
  g_count = left;
  HwRestoreInterrupts(saved);
  return code;
}
}  // namespace

void KeyQueuePut(uint16_t code) {
  uint32_t saved = HwSaveDisableInterrupts();
  if (g_count < KEY_QUEUE_SIZE) {
    g_keys[g_count] = code;
    g_count = static_cast<uint16_t>(g_count + 1);
  }
  HwRestoreInterrupts(saved);
}

void KeyQueueFlush() {
  uint32_t saved = HwSaveDisableInterrupts();
  g_count = 0;
  HwRestoreInterrupts(saved);
}

uint16_t KeyQueueCount() { return g_count; }

extern "C" {

int ConsoleKbhit() { return g_count != 0 ? 1 : 0; }

uint32_t ConsoleGetKey() { return g_count ? Take() : static_cast<uint16_t>(KEY_NONE); }

uint32_t ConsoleWaitKey() {
  // The halt ends at the next interrupt: a key, or the tick at the latest.
  while (!g_count) HwHalt();
  return Take();
}

}  // extern "C"
