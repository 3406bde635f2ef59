#pragma once
#include <stdint.h>
// Called from the timer tick.
void ClockTickSecond();
void ClockResync();
// Back to the state before ClockInit (simulated restarts).
void ClockReset();
// Gregorian calendar: leap years divisible by 4 and not by 100, or by 400. Months outside 1-12
// count 31 days.
bool IsLeapYear(uint32_t year);
uint32_t DaysInMonth(uint32_t month, uint32_t year);
