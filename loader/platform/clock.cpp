// CMOS real-time clock and the software clock the tick advances.
#include "loader/platform/platform.h"
#include "loader/platform/clock_internal.h"
#include "loader/base/errors.h"

namespace {
ClockTime g_clock;
bool g_clock_set = false;

// The hourly resync reads the RTC inside the timer interrupt: an index write and its data access
// must not be split by it, or the main flow reads or writes the wrong register.
uint8_t CmosRead(uint8_t reg) {
  uint32_t saved = HwSaveDisableInterrupts();
  PortWrite8(0x70, reg);
  uint8_t value = PortRead8(0x71);
  HwRestoreInterrupts(saved);
  return value;
}

void CmosWrite(uint8_t reg, uint8_t value) {
  uint32_t saved = HwSaveDisableInterrupts();
  PortWrite8(0x70, reg);
  PortWrite8(0x71, value);
  HwRestoreInterrupts(saved);
}

bool WaitUpdateDone() {
  for (uint32_t i = 0; i < 65535; ++i) {
    if (!(CmosRead(0x0A) & 0x80)) return true;
  }
  SetLastError(ERR_UNKNOWN);
  return false;
}

bool ReadBcd(uint8_t reg, uint16_t* out) {
  if (!WaitUpdateDone()) return false;
  uint8_t b = CmosRead(reg);
  *out = static_cast<uint16_t>((b >> 4) * 10 + (b & 0x0F));
  return true;
}

uint8_t Bcd(uint32_t v) { return static_cast<uint8_t>(((v / 10) << 4) + v % 10); }

// What RtcRead gives back unchanged: the RTC has two BCD digits a field, and RtcRead takes a
// century of 19 or less as 20 unless the two-digit year is 80 or more.
bool RtcCanHold(const ClockTime& t) {
  return t.second <= 59 && t.minute <= 59 && t.hour <= 23 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= DaysInMonth(t.month, t.year) && t.year >= 1980 && t.year <= 9999;
}
}  // namespace

bool IsLeapYear(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

uint32_t DaysInMonth(uint32_t month, uint32_t year) {
  static const uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 31;
  return kDays[month - 1] + (month == 2 && IsLeapYear(year) ? 1 : 0);
}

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

bool RtcWrite(const ClockTime* t) {
  if (!t || !RtcCanHold(*t)) {
    SetLastError(ERR_INVALID_PARAMETER);
    return false;
  }
  const struct { uint8_t reg; uint32_t value; } kFields[] = {
      {0x00, t->second}, {0x02, t->minute}, {0x04, t->hour}, {0x07, t->day},
      {0x08, t->month},  {0x09, t->year % 100u}};
  for (const auto& f : kFields) {
    if (!WaitUpdateDone()) return false;
    CmosWrite(f.reg, Bcd(f.value));
  }
  CmosWrite(0x32, Bcd(t->year / 100u));
  return true;
}

void ClockInit() {
  ClockTime t{};
  RtcRead(&t);
  g_clock = t;
  g_clock_set = true;
}

void ClockReset() {
  g_clock = ClockTime{};
  g_clock_set = false;
}

bool ClockIsSet() { return g_clock_set; }

ClockTime* GetUTCTime() { return &g_clock; }

void ClockNow(ClockTime* out) {
  uint32_t error = GetLastError();
  if (g_clock_set) {
    uint32_t saved = HwSaveDisableInterrupts();
    *out = g_clock;
    HwRestoreInterrupts(saved);
  } else if (!RtcRead(out)) {
    *out = ClockTime{};
  }
  SetLastError(error);
}

int SetUTCTime(const ClockTime* t) {
  if (!t || !RtcCanHold(*t)) {
    SetLastError(ERR_INVALID_PARAMETER);
    return 0;
  }
  uint32_t saved = HwSaveDisableInterrupts();
  g_clock = *t;
  HwRestoreInterrupts(saved);
  return RtcWrite(t) ? 1 : 0;
}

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

// Runs inside the timer interrupt: a busy RTC keeps the running clock rather than zeroing it, and
// the main flow's last error is not touched.
void ClockResync() {
  uint32_t error = GetLastError();
  ClockTime t;
  if (RtcRead(&t)) g_clock = t;
  SetLastError(error);
}
