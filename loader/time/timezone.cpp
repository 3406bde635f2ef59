// The time zone: a fixed offset from UTC plus a daylight-saving offset while daylight-saving time is
// in force, kept in section "time" of fwldr.cfg.
#include "loader/time/timezone.h"
#include "loader/config/config.h"
#include "loader/console/console.h"
#include "loader/base/lib.h"

namespace {
// These constants and the key names below form the stored format: the setters write the same
// section and keys that TimeZoneInit reads back.
const char kSettingsFile[] = "fwldr.cfg";
const char kSection[] = "time";
constexpr uint32_t kValueSize = 128;

// The dates use only month and day, so the rule repeats each year. Both offsets are in seconds, as
// UtcToLocal adds them to a count of seconds. dst_mode holds one of the DST_MODE_ values, 1 to 3.
struct Zone {
  ClockTime dst_start;
  ClockTime dst_end;
  int32_t dst_offset;
  int32_t tz_offset;
  uint32_t dst_mode;
};
Zone g_zone = {{}, {}, 0, 0, DST_MODE_OFF};

// The order is tied to the mode numbers: index i names mode i + 1, so "DST_ON" at index 1 is
// DST_MODE_BY_DATE, 2.
const char* const kModeNames[] = {"DST_OFF", "DST_ON", "DST_ALWAYSON"};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Month, control characters, '-', day: "03-27", "3-27".
bool ParseDate(const char* s, ClockTime* out) {
  while (IsBlank(*s)) ++s;
  uint32_t month = 0, day = 0, digits = 0;
  // At most two digits are taken, so "123-4" reads month 12 and then fails on the '3', which is
  // not a '-'.
  for (; digits < 2 && IsDigit(*s); ++digits) month = month * 10 + static_cast<uint32_t>(*s++ - '0');
  if (digits == 0 || month < 1 || month > 12) return false;
  while (*s >= 1 && *s <= 31) ++s;
  if (*s++ != '-') return false;
  for (digits = 0; digits < 2 && IsDigit(*s); ++digits) day = day * 10 + static_cast<uint32_t>(*s++ - '0');
  // The day is not checked against the month, so "02-31" passes. Text after the day is ignored,
  // and *out changes only on success.
  if (digits == 0 || day < 1 || day > 31) return false;
  *out = ClockTime{};
  out->month = static_cast<uint16_t>(month);
  out->day = static_cast<uint16_t>(day);
  return true;
}

// Reads blanks, an optional sign and decimal digits; what follows the digits is ignored. Without a
// digit it returns false and leaves *out alone, which TimeZoneInit relies on when it picks its own
// fallback.
bool ParseOffset(const char* s, int32_t* out) {
  while (IsBlank(*s)) ++s;
  bool negative = *s == '-';
  if (*s == '-' || *s == '+') ++s;
  if (!IsDigit(*s)) return false;
  // The sum and the negation are unsigned, so "-2147483648" is reached without signed overflow.
  uint32_t v = 0;
  while (IsDigit(*s)) v = v * 10 + static_cast<uint32_t>(*s++ - '0');
  *out = static_cast<int32_t>(negative ? 0u - v : v);
  return true;
}

bool ValidDate(const ClockTime& d) { return d.month >= 1 && d.month <= 12 && d.day >= 1 && d.day <= 31; }
bool SameDate(const ClockTime& a, const ClockTime& b) { return a.month == b.month && a.day == b.day; }

// Needs the registry open. The value in use changes only after the registry has taken the text, so
// a refused write leaves the old date in force. March 27 is written as "03-27", a form ParseDate
// reads.
bool SetDate(const char* key, const ClockTime& date, ClockTime* current) {
  if (!ValidDate(date)) return false;
  char text[kValueSize];
  FormatBuffer(text, sizeof(text), "%2.2lu-%2.2lu", static_cast<unsigned long>(date.month),
               static_cast<unsigned long>(date.day));
  if (!RegistrySetString(kSection, key, text)) return false;
  *current = date;
  return true;
}

bool SetOffset(const char* key, int32_t value, int32_t* current) {
  char text[kValueSize];
  FormatBuffer(text, sizeof(text), "%i", static_cast<int>(value));
  if (!RegistrySetString(kSection, key, text)) return false;
  *current = value;
  return true;
}

// Shared exit for failures after a successful RegistryOpen, so that no path leaves the registry
// open. The 0 serves as false in TimeZoneInit.
int Fail() {
  RegistryClose();
  return 0;
}

// Days from 1970-01-01 to year-month-day, proleptic Gregorian (negative before 1970).
int64_t DaysFromCivil(int64_t y, uint32_t m, uint32_t d) {
  // Years run from March here, which puts the leap day at the end: January and February count as
  // part of the year before.
  y -= m <= 2;
  // An era is 400 years, or 146097 days. The adjustment rounds negative years down, keeping yoe
  // within 0 to 399.
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // Day of the year counted from March 1, which is 0. April 1 gives (153 * 1 + 2) / 5 + 1 - 1 =
  // 31, the length of March.
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 counted from 0000-03-01. For that date era is 4, yoe
  // 369 and doy 306, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years and 400-year eras; both must keep
// the same constants.
void CivilFromDays(int64_t z, int64_t* y, uint32_t* m, uint32_t* d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. The last day of an era, 146096, becomes 145999
  // and so year 399 instead of 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

// Rounds down where C++ division rounds toward zero. One hour before 1970, -3600 / 86400 is 0 but
// the result must be -1; the rest is then 82800 seconds, 23:00 on 1969-12-31.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }
}  // namespace

bool UtcToLocal(ClockTime* t) {
  if (!t) return false;
  int64_t seconds = 0;
  // A year before 1970 or a month outside 1 to 12 leaves seconds at 0, so the result is the start
  // of 1970 plus the offsets.
  if (t->year >= 1970 && t->month >= 1 && t->month <= 12) {
    // Day, hour, minute and second are taken as they are, out of range or not.
    int64_t days = DaysFromCivil(t->year, t->month, 1) + t->day - 1;
    seconds = ((days * 24 + t->hour) * 60 + t->minute) * 60 + t->second;
  }
  // Signed and wide, so that an offset west of UTC near 1970 gives 1969 rather than wrapping to 2106.
  seconds += g_zone.tz_offset;
  // TZ_IsDST looks at the current UTC date and not at *t, so a time from another season gets
  // today's daylight-saving offset.
  if (TZ_IsDST()) seconds += g_zone.dst_offset;
  int64_t days = FloorDiv(seconds, 86400);
  int64_t rest = seconds - days * 86400;
  int64_t year;
  uint32_t month, day;
  CivilFromDays(days, &year, &month, &day);
  t->second = static_cast<uint16_t>(rest % 60);
  t->minute = static_cast<uint16_t>(rest / 60 % 60);
  t->hour = static_cast<uint16_t>(rest / 3600);
  t->day = static_cast<uint16_t>(day);
  t->month = static_cast<uint16_t>(month);
  t->year = static_cast<uint16_t>(year);
  return true;
}

int TZ_IsDST() {
  if (g_zone.dst_mode == DST_MODE_ALWAYS) return 1;
  if (g_zone.dst_mode != DST_MODE_BY_DATE) return 0;
  const ClockTime* now = GetUTCTime();
  uint32_t month = now->month, day = now->day;
  const ClockTime& s = g_zone.dst_start;
  const ClockTime& e = g_zone.dst_end;
  // The start day counts as daylight-saving time and the end day does not: with 03-27 and 10-30,
  // March 27 is in and October 30 is out. With both dates unset, before_end is false and the
  // answer is 0.
  bool past_start = month > s.month || (month == s.month && day >= s.day);
  bool before_end = month < e.month || (month == e.month && day < e.day);
  // The period runs over the new year when it ends in an earlier month than it starts. From 10-05
  // to 04-03, December passes by past_start and February by before_end, so one of them is enough.
  if (e.month < s.month) return past_start || before_end ? 1 : 0;
  return past_start && before_end ? 1 : 0;
}

void TZ_GetZone(ClockTime* start, ClockTime* end, int32_t* dst_offset, int32_t* tz_offset) {
  if (start) *start = g_zone.dst_start;
  if (end) *end = g_zone.dst_end;
  if (dst_offset) *dst_offset = g_zone.dst_offset;
  if (tz_offset) *tz_offset = g_zone.tz_offset;
}

// A null argument leaves that value as it is.
int TZ_SetZone(const ClockTime* start, const ClockTime* end, const int32_t* dst_offset, const int32_t* tz_offset) {
  // When nothing would change, success is reported without opening the settings file. Dates are
  // compared by month and day alone.
  if ((!start || SameDate(*start, g_zone.dst_start)) && (!end || SameDate(*end, g_zone.dst_end)) &&
      (!dst_offset || *dst_offset == g_zone.dst_offset) && (!tz_offset || *tz_offset == g_zone.tz_offset))
    return 1;
  if (!RegistryOpen(kSettingsFile)) return 0;
  if (start && !SetDate("dststart", *start, &g_zone.dst_start)) return Fail();
  if (end && !SetDate("dstend", *end, &g_zone.dst_end)) return Fail();
  if (dst_offset && !SetOffset("dstoffset", *dst_offset, &g_zone.dst_offset)) return Fail();
  if (tz_offset && !SetOffset("tzoffset", *tz_offset, &g_zone.tz_offset)) return Fail();
  // The values are already in use at this point, but the call succeeds only if the close does too.
  return RegistryClose() ? 1 : 0;
}

int TZ_SetDSTFlag(uint32_t mode) {
  if (mode == g_zone.dst_mode) return 1;
  // This range check also guards the index mode - 1 into kModeNames below.
  if (mode < DST_MODE_OFF || mode > DST_MODE_ALWAYS) return 0;
  if (!RegistryOpen(kSettingsFile)) return 0;
  if (!RegistrySetString(kSection, "dstflag", kModeNames[mode - 1])) return Fail();
  g_zone.dst_mode = mode;
  return RegistryClose() ? 1 : 0;
}

uint32_t TZ_GetDSTFlag() { return g_zone.dst_mode; }

// Touches memory only; the settings file keeps its values for the next TimeZoneInit.
void TimeZoneReset() { g_zone = Zone{{}, {}, 0, 0, DST_MODE_OFF}; }

bool TimeZoneInit() {
  if (!RegistryOpen(kSettingsFile)) return false;
  char text[kValueSize];
  const struct { const char* key; ClockTime* date; } kDates[] = {{"dststart", &g_zone.dst_start},
                                                                 {"dstend", &g_zone.dst_end}};
  for (const auto& d : kDates) {
    // A missing date reads as empty text and leaves the date in memory alone; text that is present
    // but does not parse ends the whole read.
    if (!RegistryGetString(text, sizeof(text), kSection, d.key, "")) return Fail();
    if (text[0] && !ParseDate(text, d.date)) return Fail();
  }
  if (!RegistryGetString(text, sizeof(text), kSection, "tzoffset", "0")) return Fail();
  if (!ParseOffset(text, &g_zone.tz_offset)) {
    // dstoffset has not been read yet, so both offsets are cleared and local time falls back to
    // UTC.
    g_zone.tz_offset = g_zone.dst_offset = 0;
    return Fail();
  }
  if (!RegistryGetString(text, sizeof(text), kSection, "dstoffset", "0")) return Fail();
  if (!ParseOffset(text, &g_zone.dst_offset)) {
    g_zone.dst_offset = 0;
    return Fail();
  }
  if (!RegistryGetString(text, sizeof(text), kSection, "dstflag", "DST_OFF")) return Fail();
  // Text that matches none of the names leaves daylight-saving time off and is not an error.
  g_zone.dst_mode = DST_MODE_OFF;
  for (uint32_t i = 0; i < 3; ++i) {
    if (StrCaseCompare(text, kModeNames[i]) == 0) g_zone.dst_mode = i + 1;
  }
  RegistryClose();
  return true;
}
