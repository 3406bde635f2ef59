// The serial status monitor: a 122 x 32 pixel graphic module on a serial port. The dashboard of CPU
// load, drops and interface states (drawn incrementally, the line runs at 19200 baud), and an image
// uploaded into the module's memory that the reboot path shows. No function sets the last error.
#pragma once
#include <stdint.h>
#include "sdk/haldrune/monitor.h"

#define MONITOR_BAUD 19200u
#define MONITOR_MAX_INTERFACES 8u

// Boot step: opens the port (19200 baud, 8N1, no flow control) and makes it the monitor port; false
// when the port cannot be opened (the monitor port then stays none).
bool MonitorStart(uint32_t port);
// No monitor port, 8 interfaces, every cache empty: the state before the boot step.
void MonitorReset();
// The monitor port's index, or -1 for none.
int MonitorPort();
// The reboot path, interrupts disabled: what is queued for the module goes out by polling, then the
// stored image is shown while the machine restarts.
void MonitorBeforeRestart();
