// The 8254 interval timer (channel 0 drives IRQ 0, channel 2 the speaker), port 0x61, and the host
// timer that makes channel 0 tick in real time once the clock is started.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>
#include "loader/platform/sim/sim_internal.h"

namespace {
constexpr uint64_t kPitHz = 1193182;
constexpr int64_t kNsPerSecond = 1000000000;

struct Channel {
  uint16_t reload;
  uint8_t access;      // 1 low byte, 2 high byte, 3 low then high
  bool low_written;    // low byte of a two-byte reload received
  uint8_t low;
  bool latched, read_high;
  uint16_t latch;
  int64_t loaded_ns;   // when the count last started from the reload value
};
Channel g_channels[3];
uint8_t g_control = 0;
uint8_t g_port61 = 0;
bool g_refresh = false;
uint32_t g_edges = 0;
std::vector<SimSpeakerTone> g_tones;
bool g_clock_on = false;
bool g_timer_made = false;
timer_t g_timer;

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * kNsPerSecond + ts.tv_nsec;
}

uint32_t Period(const Channel& c) { return c.reload ? c.reload : 0x10000; }

uint64_t InputTicksSince(int64_t start_ns) {
  int64_t ns = NowNs() - start_ns;
  return static_cast<uint64_t>(ns / kNsPerSecond) * kPitHz +
         static_cast<uint64_t>(ns % kNsPerSecond) * kPitHz / kNsPerSecond;
}

uint16_t CurrentCount(const Channel& c) {
  uint32_t period = Period(c);
  return static_cast<uint16_t>(period - InputTicksSince(c.loaded_ns) % period);
}

void Arm() {
  long ns = static_cast<long>(Period(g_channels[0]) * kNsPerSecond / kPitHz);
  itimerspec its{};
  if (g_clock_on) its.it_interval.tv_nsec = its.it_value.tv_nsec = ns;
  timer_settime(g_timer, 0, &its, nullptr);
}

void Load(int index) {
  g_channels[index].loaded_ns = NowNs();
  if (index == 0 && g_clock_on) Arm();
}

void Latch(int index) {
  Channel& c = g_channels[index];
  if (c.latched) return;
  c.latched = true;
  c.latch = CurrentCount(c);
  c.read_high = false;
}

void Control(uint8_t v) {
  g_control = v;
  int index = v >> 6;
  if (index == 3) {  // read-back: only its counter latch
    if (!(v & 0x20))
      for (int i = 0; i < 3; ++i)
        if (v & (2 << i)) Latch(i);
    return;
  }
  uint8_t access = (v >> 4) & 3;
  if (access == 0) {
    Latch(index);
    return;
  }
  Channel& c = g_channels[index];
  c.access = access;
  c.low_written = false;
  c.latched = false;
  c.read_high = false;
}

void WriteCount(int index, uint8_t v) {
  Channel& c = g_channels[index];
  if (c.access == 1) {
    c.reload = v;
  } else if (c.access == 2) {
    c.reload = static_cast<uint16_t>(v << 8);
  } else if (!c.low_written) {
    c.low = v;
    c.low_written = true;
    return;
  } else {
    c.reload = static_cast<uint16_t>(c.low | (v << 8));
    c.low_written = false;
  }
  Load(index);
}

uint8_t ReadCount(int index) {
  Channel& c = g_channels[index];
  uint16_t value = c.latched ? c.latch : CurrentCount(c);
  bool high = c.access == 2 || (c.access == 3 && c.read_high);
  bool done = c.access != 3 || c.read_high;
  if (c.access == 3) c.read_high = !c.read_high;
  if (done) c.latched = false;
  return static_cast<uint8_t>(high ? value >> 8 : value);
}

bool Out2() {
  if (!(g_port61 & 1)) return true;
  const Channel& c = g_channels[2];
  uint32_t period = Period(c);
  return InputTicksSince(c.loaded_ns) % period < period / 2;  // mode 3: high for the first half
}
}  // namespace

namespace sim {
void PitReset() {
  SimStopClock();
  for (Channel& c : g_channels) c = Channel{0, 3, false, 0, false, false, 0, NowNs()};
  g_control = 0;
  g_port61 = 0;
  g_edges = 0;
  g_tones.clear();
}

void PitEdge() {
  ++g_edges;
  UartTick();
  PicRaise(0, false);
}

bool ClockRunning() { return g_clock_on; }

uint8_t PitRead(uint16_t port) { return port == 0x43 ? 0xFF : ReadCount(port - 0x40); }

void PitWrite(uint16_t port, uint8_t value) {
  if (port == 0x43) Control(value); else WriteCount(port - 0x40, value);
}

uint8_t SpeakerRead(uint16_t) {
  g_refresh = !g_refresh;  // the refresh toggle that old delay loops watch
  return static_cast<uint8_t>((g_port61 & 0x0F) | (g_refresh ? 0x10 : 0) | (Out2() ? 0x20 : 0));
}

void SpeakerWrite(uint16_t, uint8_t value) {
  bool gate_rises = (value & 1) && !(g_port61 & 1);
  bool was_sounding = (g_port61 & 3) == 3, sounds = (value & 3) == 3;
  if (sounds && !was_sounding) g_tones.push_back({g_edges, 0, g_channels[2].reload});
  if (was_sounding && !sounds && !g_tones.empty()) g_tones.back().off_tick = g_edges;
  g_port61 = value & 0x0F;
  if (gate_rises) Load(2);
}
}  // namespace sim

void SimStartClock() {
  SIM_SECTION;
  if (g_timer_made) timer_delete(g_timer);
  sim::InstallClockHandler();
  // The tick goes to this thread, the simulated CPU, whatever other threads the process has.
  sigevent sev{};
  sev.sigev_notify = SIGEV_THREAD_ID;
  sev.sigev_signo = SIGALRM;
  sev._sigev_un._tid = gettid();
  g_timer_made = timer_create(CLOCK_MONOTONIC, &sev, &g_timer) == 0;
  if (!g_timer_made) {
    perror("sim: timer_create");
    abort();
  }
  g_clock_on = true;
  Arm();
  sim::CmosClockStarted();
}

void SimStopClock() {
  if (!g_clock_on) return;
  sim::CmosClockStopped();
  g_clock_on = false;
  Arm();
}

uint16_t SimPitDivisor(int channel) { return channel >= 0 && channel < 3 ? g_channels[channel].reload : 0; }
uint8_t SimPitMode() { return g_control; }
uint32_t SimPitTicks() { return g_edges; }
const std::vector<SimSpeakerTone>& SimSpeakerTones() { return g_tones; }
