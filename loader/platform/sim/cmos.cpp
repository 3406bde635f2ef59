// CMOS RAM with the real-time clock: BCD or binary and 24 or 12 hours as register B selects, the
// update-in-progress bit of register A, and the century in register 0x32.
#include <time.h>
#include "loader/platform/sim/sim_internal.h"

namespace {
constexpr SimRtcTime kDefaultTime = {2009, 5, 20, 12, 0, 0, 4};
constexpr uint8_t kUpdateInProgress = 0x80;

uint8_t g_ram[128];
uint8_t g_index = 0;
bool g_update_held = false;
SimRtcTime g_time = kDefaultTime;  // the time shown at g_base_seconds
int64_t g_epoch = 0;               // g_time in seconds since 1970
int64_t g_base_seconds = 0;        // host monotonic seconds when g_time was taken

int64_t HostSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

int64_t ToEpoch(const SimRtcTime& t) {
  tm x{};
  x.tm_year = t.year - 1900;
  x.tm_mon = t.month - 1;
  x.tm_mday = t.day;
  x.tm_hour = t.hour;
  x.tm_min = t.minute;
  x.tm_sec = t.second;
  return timegm(&x);
}

SimRtcTime FromEpoch(int64_t seconds) {
  time_t tt = static_cast<time_t>(seconds);
  tm x;
  gmtime_r(&tt, &x);
  return {x.tm_year + 1900, x.tm_mon + 1, x.tm_mday, x.tm_hour, x.tm_min, x.tm_sec, x.tm_wday + 1};
}

SimRtcTime Now() {
  if (!sim::ClockRunning()) return g_time;
  int64_t elapsed = HostSeconds() - g_base_seconds;
  return elapsed > 0 ? FromEpoch(g_epoch + elapsed) : g_time;
}

void SetTime(const SimRtcTime& t) {
  g_time = t;
  g_epoch = ToEpoch(t);
  g_base_seconds = HostSeconds();
}

bool Binary() { return (g_ram[0x0B] & 0x04) != 0; }
bool Hours24() { return (g_ram[0x0B] & 0x02) != 0; }
uint8_t Encode(int v) { return static_cast<uint8_t>(Binary() ? v : ((v / 10) << 4) | (v % 10)); }
int Decode(uint8_t b) { return Binary() ? b : (b >> 4) * 10 + (b & 0x0F); }

uint8_t EncodeHour(int hour) {
  if (Hours24()) return Encode(hour);
  int h12 = hour % 12 == 0 ? 12 : hour % 12;
  return static_cast<uint8_t>(Encode(h12) | (hour >= 12 ? 0x80 : 0));
}

int DecodeHour(uint8_t b) {
  if (Hours24()) return Decode(b);
  int h = Decode(b & 0x7F) % 12;
  return (b & 0x80) ? h + 12 : h;
}

uint8_t ReadRegister(uint8_t index) {
  SimRtcTime t = Now();
  switch (index) {
    case 0x00: return Encode(t.second);
    case 0x02: return Encode(t.minute);
    case 0x04: return EncodeHour(t.hour);
    case 0x06: return Encode(t.weekday);
    case 0x07: return Encode(t.day);
    case 0x08: return Encode(t.month);
    case 0x09: return Encode(t.year % 100);
    case 0x32: return Encode(t.year / 100);
    case 0x0A: return static_cast<uint8_t>(g_ram[0x0A] | (g_update_held ? kUpdateInProgress : 0));
    case 0x0C: return 0;  // no alarm, periodic or update interrupt is modelled
    default: return g_ram[index];
  }
}

void WriteRegister(uint8_t index, uint8_t v) {
  SimRtcTime t = Now();
  switch (index) {
    case 0x00: t.second = Decode(v); break;
    case 0x02: t.minute = Decode(v); break;
    case 0x04: t.hour = DecodeHour(v); break;
    case 0x06: t.weekday = Decode(v); break;
    case 0x07: t.day = Decode(v); break;
    case 0x08: t.month = Decode(v); break;
    case 0x09: t.year = t.year / 100 * 100 + Decode(v); break;
    case 0x32: t.year = Decode(v) * 100 + t.year % 100; break;
    case 0x0A: g_ram[0x0A] = v & 0x7F; return;  // the update bit is the clock's own
    case 0x0C:
    case 0x0D: return;                           // read-only
    default: g_ram[index] = v; return;
  }
  SetTime(t);
}
}  // namespace

namespace sim {
void CmosReset() {
  for (uint8_t& b : g_ram) b = 0;
  g_ram[0x0A] = 0x26;  // 32.768 kHz time base, 1024 Hz periodic rate
  g_ram[0x0B] = 0x02;  // 24 hours, BCD
  g_ram[0x0D] = 0x80;  // battery good
  g_index = 0;
  g_update_held = false;
}

void CmosResetTime() { SetTime(kDefaultTime); }

// The clock starts and stops with the simulated machine's host timer.
void CmosClockStarted() { g_base_seconds = HostSeconds(); }
void CmosClockStopped() { SetTime(Now()); }

uint8_t CmosRead(uint16_t port) { return port == 0x71 ? ReadRegister(g_index) : 0xFF; }

void CmosWrite(uint16_t port, uint8_t value) {
  if (port == 0x70) g_index = value & 0x7F;  // bit 7 masks the NMI
  else WriteRegister(g_index, value);
}
}  // namespace sim

void SimSetRtc(const SimRtcTime& t) { SetTime(t); }
SimRtcTime SimRtc() { return Now(); }
void SimSetRtcUpdateInProgress(bool held) { g_update_held = held; }
