// Fuzz target of the serial console: the input is what a terminal sends, byte by byte on COM1 with
// timer ticks in between (their places drawn from a generator seeded by the input). The keys that
// reach the key queue must be exactly those of a reference decoder written here from the same
// rules; nothing may crash or hang, no byte may be lost in the UART. The same bytes then go out as
// console text, cursor moves and row clears: the tracked cursor must stay on the 80 x 25 terminal
// and every control sequence the console sends must be one of its own few. One machine serves every
// input; its records (port writes, BIOS calls) and the console start afresh for each.
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "loader/base/settings.h"
#include "loader/console/console.h"
#include "loader/console/input.h"
#include "loader/platform/sim/sim_io.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/unit/machine.h"

namespace {
typedef std::vector<uint8_t> Bytes;

// The decoder as the rules state it, with its own copy of the key queue.
struct Reference {
  bool escape = false, csi = false, intermediate = false;
  uint32_t escape_tick = 0;
  uint32_t parameters = 0;
  std::vector<uint32_t> keys;

  void Put(uint32_t key) {
    if (keys.size() < KEY_QUEUE_SIZE) keys.push_back(key);
  }
  void Reset() {
    escape = csi = intermediate = false;
    parameters = 0;
  }
  void Byte(uint8_t b, uint32_t now) {
    if (b == 0x1B) {
      escape = true;
      escape_tick = now;
    } else if (!escape) {
      if (b) Put(b);
    } else if (b == '[') {
      csi = true;
    } else if (b >= 'A' && b <= 'D') {
      const uint32_t arrows[] = {0x101, 0x102, 0x104, 0x103};
      if (csi || !intermediate) Put(arrows[b - 'A']);
      Reset();
    } else if (b == '#' || b == '(' || b == ')' || b == 'O') {
      if (csi) Reset(); else intermediate = true;
    } else if ((b >= '0' && b <= '9') || b == ';' || b == '?') {
      if (intermediate) Reset(); else ++parameters;
    } else {
      Reset();
    }
  }
  void Tick(uint32_t now) {
    if (escape && !csi && !intermediate && !parameters && now - escape_tick >= 10) {
      escape = false;
      escape_tick = 0;
      Put(0x1B);
    }
  }
};

[[noreturn]] void Fail(const char* what, const Bytes& input) {
  fprintf(stderr, "vt100_fuzz: %s; input (%zu bytes):", what, input.size());
  for (uint8_t b : input) fprintf(stderr, " %02x", b);
  fprintf(stderr, "\n");
  abort();
}

std::vector<uint32_t> DrainKeys() {
  std::vector<uint32_t> keys;
  for (uint32_t k = ConsoleGetKey(); k != 0xFFFF; k = ConsoleGetKey()) keys.push_back(k);
  return keys;
}

void Start() {
  SimClearRecords();
  LoaderConfig().serial_console = 1;
  SerialConsoleClose();
  if (!VT100_Init(0, 115200, 0, 3, 0, 0)) {
    fprintf(stderr, "vt100_fuzz: no console on COM1\n");
    abort();
  }
  KeyQueueFlush();
  SimUartTakeTransmitted(0);
}

void Tick(Reference* ref) {
  ref->Tick(TickCount());
  SimRaiseIrq(0);
}

void Compare(Reference* ref, const Bytes& input) {
  if (DrainKeys() != ref->keys) Fail("keys differ from the reference decoder", input);
  ref->keys.clear();
}

void Decode(const Bytes& input, std::mt19937* rng) {
  Reference ref;
  for (uint8_t b : input) {
    ref.Byte(b, TickCount());
    SimUartReceive(0, std::string(1, static_cast<char>(b)));
    if ((*rng)() % 8 == 0)
      for (uint32_t n = 1 + (*rng)() % 15; n; --n) Tick(&ref);
    if ((*rng)() % 64 == 0) Compare(&ref, input);
  }
  for (int i = 0; i < 12; ++i) Tick(&ref);
  Compare(&ref, input);
  if (SimUartReceiveOverruns(0) != 0) Fail("the UART overran", input);
  if (SerialPortRecord(0)->rx_count != 0) Fail("bytes in the ring despite the callback", input);
}

// Every ESC the console sent (outside the text it was given) starts one of its own sequences.
bool OwnSequences(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != 0x1B) continue;
    if (++i >= s.size()) return false;
    if (s[i] == 'E' || s[i] == '7' || s[i] == '8') continue;
    if (s[i] != '[') return false;
    while (++i < s.size() && (isdigit(static_cast<unsigned char>(s[i])) || s[i] == ';' || s[i] == '?')) {
    }
    if (i >= s.size() || !strchr("HJKmABCDhl", s[i])) return false;
  }
  return true;
}

void Output(const Bytes& input, std::mt19937* rng) {
  size_t at = 0;
  while (at < input.size()) {
    uint32_t op = (*rng)() % 4;
    uint32_t a = (*rng)(), b = (*rng)();
    if (op == 0) {
      size_t n = 1 + (*rng)() % 40;
      std::string text;
      for (; n && at < input.size(); --n, ++at)
        if (input[at] && input[at] != 0x1B) text += static_cast<char>(input[at]);
      SerialConsoleTextOut(text.c_str());
      SimUartTakeTransmitted(0);
    } else {
      if (op == 1) SerialConsoleCursorTo(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
      else if (op == 2) SerialConsoleRelativeMove(a % 6, static_cast<uint16_t>(b));
      else SerialConsoleClearRow(static_cast<uint8_t>(a));
      ++at;
      if (!OwnSequences(SimUartTakeTransmitted(0))) Fail("a control sequence of unknown form", input);
    }
    if (SerialConsoleColumn() > 80 || SerialConsoleRow() > 24) Fail("the tracked cursor left the terminal", input);
  }
}

void Exercise(const Bytes& input) {
  Start();
  std::mt19937 rng(FuzzHash(input.data(), input.size()));
  Decode(input, &rng);
  Output(input, &rng);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  StartPlatform();
  TimerInstall();
  SerialEnumeratePorts();
  HwEnableInterrupts();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  Exercise(Bytes(data, data + size));
  return 0;
}
