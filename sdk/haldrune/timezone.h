/* Local time: the time-zone offset and the daylight-saving rule. */
#ifndef HALDRUNE_SDK_TIMEZONE_H
#define HALDRUNE_SDK_TIMEZONE_H

#include "platform.h"

HALDRUNE_BEGIN_DECLS

void TZ_GetZone(ClockTime* start, ClockTime* end, int32_t* dst_offset, int32_t* tz_offset);
int TZ_SetZone(const ClockTime* start, const ClockTime* end, const int32_t* dst_offset, const int32_t* tz_offset);
int TZ_IsDST(void);
int TZ_SetDSTFlag(uint32_t mode);
uint32_t TZ_GetDSTFlag(void);

HALDRUNE_END_DECLS

#endif
