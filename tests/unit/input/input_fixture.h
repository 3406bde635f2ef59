// A simulated PC with the loader's interrupt layer and timer installed, the serial ports found, the
// key queue empty, and a schedule of things that happen at given ticks (keys typed, bytes arriving).
#pragma once
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>
#include "loader/boot/boot.h"
#include "loader/console/console.h"
#include "loader/console/input.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/sim_io.h"
#include "loader/platform/sim/simtest.h"
#include "tests/unit/machine.h"

struct ScheduledEvent {
  uint32_t tick;
  std::function<void()> run;
};
inline std::vector<ScheduledEvent> g_schedule;
inline bool g_running_event = false;

// After each timer interrupt, whatever is due runs as the interrupted code would: interrupts on.
inline void ScheduleHook(uint32_t irq, uint32_t* entry) {
  IrqEntry(irq, entry);
  if (irq != 0 || g_running_event) return;
  while (!g_schedule.empty() && g_schedule.front().tick <= TickCount()) {
    ScheduledEvent e = g_schedule.front();
    g_schedule.erase(g_schedule.begin());
    g_running_event = true;
    HwEnableInterrupts();
    e.run();
    HwDisableInterrupts();
    g_running_event = false;
  }
}

inline void At(uint32_t tick, std::function<void()> run) {
  g_schedule.push_back({tick, std::move(run)});
  std::stable_sort(g_schedule.begin(), g_schedule.end(),
                   [](const ScheduledEvent& a, const ScheduledEvent& b) { return a.tick < b.tick; });
}

// Every key waiting in the queue, oldest first (the queue is empty afterwards).
inline std::vector<uint32_t> DrainKeys() {
  std::vector<uint32_t> keys;
  for (uint32_t k = ConsoleGetKey(); k != KEY_NONE; k = ConsoleGetKey()) keys.push_back(k);
  return keys;
}

// Lets n timer ticks pass (interrupts must be on).
inline void WaitTicks(uint32_t n) {
  uint32_t start = TickCount();
  while (TickCount() - start < n) HwHalt();
}

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartPlatform();
    TimerInstall();
    SettingsLoadDefaults();
    LoaderConfig().model_id = 1;
    LoaderConfig().serial_console = 0;
    SerialConsoleClose();  // a console left open by an earlier test, on devices reset since
    SerialEnumeratePorts();
    KeyQueueFlush();
    g_schedule.clear();
    g_running_event = false;
    SimSetIrqHook(ScheduleHook);
  }
  void TearDown() override {
    UnregisterHiResTimer();
    HwDisableInterrupts();
    SimSetIrqHook(nullptr);
    g_schedule.clear();
  }
};

// The serial console on COM1 at 115200 baud beside the screen, both in a known state: no inverse,
// the default resolution (a switch away and back resets reservations, limit and echo), no cursor.
class SerialConsoleTest : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    HwEnableInterrupts();
    LoaderConfig().serial_console = 1;
    ASSERT_EQ(VT100_Init(0, 115200, 0, 3, 0, 0), 1);
    ConsoleInvMode(0);
    ConsoleSetResolution(1);
    ConsoleSetResolution(0);
    ConsoleDisableCursor();
  }
};
