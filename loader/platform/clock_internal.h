#pragma once
// Called from the timer tick.
void ClockTickSecond();
void ClockResync();
