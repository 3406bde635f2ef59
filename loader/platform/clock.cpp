// CMOS real-time clock and the software clock the tick advances.
#include "loader/platform/platform.h"
#include "loader/platform/clock_internal.h"
#include "loader/boot/errors.h"

namespace {
ClockTime g_clock;
bool g_clock_set = false;

bool WaitUpdateDone() {
  for (uint32_t i = 0; i < 65535; ++i) {
    PortWrite8(0x70, 0x0A);
    if (!(PortRead8(0x71) & 0x80)) return true;
  }
  SetLastError(ERR_UNKNOWN);
  return false;
}

bool ReadBcd(uint8_t reg, uint16_t* out) {
  if (!WaitUpdateDone()) return false;
  PortWrite8(0x70, reg);
  uint8_t b = PortRead8(0x71);
  *out = static_cast<uint16_t>((b >> 4) * 10 + (b & 0x0F));
  return true;
}

bool IsLeap(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

uint32_t DaysInMonth(uint32_t month, uint32_t year) {
  static const uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 31;
  return kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
}
}  // namespace

bool RtcRead(ClockTime* t) {
  if (!t) {
    SetLastError(ERR_INVALID_PARAMETER);
    return false;
  }
  *t = ClockTime{};
  uint16_t year2 = 0, century = 0;
  if (!ReadBcd(0x00, &t->second) || !ReadBcd(0x02, &t->minute) || !ReadBcd(0x04, &t->hour) ||
      !ReadBcd(0x07, &t->day) || !ReadBcd(0x08, &t->month) || !ReadBcd(0x09, &year2) ||
      !ReadBcd(0x32, &century) || !ReadBcd(0x06, &t->weekday))
    return false;
  if (!(century > 19 || year2 >= 80)) century = 20;
  t->year = static_cast<uint16_t>(century * 100 + year2);
  return true;
}

void ClockInit() {
  ClockTime t{};
  RtcRead(&t);
  g_clock = t;
  g_clock_set = true;
}

bool ClockIsSet() { return g_clock_set; }

ClockTime* GetUTCTime() { return &g_clock; }

void ClockTickSecond() {
  ClockTime& c = g_clock;
  if (c.second < 59) { ++c.second; return; }
  c.second = 0;
  if (c.minute < 59) { ++c.minute; return; }
  c.minute = 0;
  if (c.hour < 23) { ++c.hour; return; }
  c.hour = 0;
  if (c.day < DaysInMonth(c.month, c.year)) { ++c.day; return; }
  c.day = 1;
  if (c.month < 12) { ++c.month; return; }
  c.month = 1;
  ++c.year;
}

void ClockResync() { RtcRead(&g_clock); }
