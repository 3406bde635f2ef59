#pragma once
#include <stdint.h>
// Called from the timer tick.
void ClockTickSecond();
void ClockResync();
// Back to the state before ClockInit (simulated restarts).
void ClockReset();
