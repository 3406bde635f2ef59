// Local time: the time-zone offset and the daylight-saving rule kept in section "time" of fwldr.cfg.
#pragma once
#include <stdint.h>
#include "loader/platform/platform.h"
#include "sdk/haldrune/timezone.h"

#define DST_MODE_OFF 1u
#define DST_MODE_BY_DATE 2u
#define DST_MODE_ALWAYS 3u

// The crash report's local time: UTC plus the zone offset, plus the daylight-saving offset while
// it is in force today. 0 for null.
bool UtcToLocal(ClockTime* time);
// Start-up, after the diagnostic log: reads section "time"; 0 when a value is bad or missing
// (what was read before stays in use).
bool TimeZoneInit();
// Back to the values before TimeZoneInit: no dates, no offsets, daylight-saving time off
// (simulated restarts).
void TimeZoneReset();

