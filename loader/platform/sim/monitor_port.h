// The status monitor's display module on a simulated serial port: what the loader sends there is
// decoded by the module's model, which answers the upload handshake through the UART's receive side.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include "loader/platform/sim/monitor_display.h"

// Puts a freshly powered display on UART slot 0-3 (COM1-COM4), taking it off any other slot.
void SimMonitorAttach(int slot);
void SimMonitorDetach();
int SimMonitorSlot();  // -1 while none is attached
MonitorDisplay& SimMonitor();
// Sees every byte sent to the display, in interrupt context too: it must not allocate.
typedef void (*SimMonitorTapFn)(uint8_t byte);
void SimMonitorSetTap(SimMonitorTapFn tap);
