// Board control devices of the simulated PC: LED latches, and the Super I/O chip's configuration
// state machine (entry keys, index/data pair, logical devices) with its GPIO block.
#include "loader/platform/sim/board.h"
#include <string.h>
#include "loader/platform/sim/sim_internal.h"

namespace {
constexpr uint16_t kLatchPorts[] = {0x4087, 0x408F, 0x048E};
constexpr int kLatches = sizeof(kLatchPorts) / sizeof(kLatchPorts[0]);
constexpr int kDevices = 16;
constexpr uint8_t kEntryKeys[3] = {0x87, 0x01, 0x55};

struct Chip {
  uint16_t config_port;  // 0: absent
  uint16_t id;
  uint16_t gpio_base;
  int keys_seen;
  bool config_mode;
  uint8_t index;
  uint8_t device;
  uint8_t global[0x30];
  uint8_t regs[kDevices][256];
  uint8_t gpio[8];
};
Chip g_chip;
uint8_t g_latch[kLatches];

int LatchIndex(uint16_t port) {
  for (int i = 0; i < kLatches; ++i)
    if (kLatchPorts[i] == port) return i;
  return -1;
}

uint8_t LastKey(uint16_t config_port) { return config_port == 0x2E ? 0x55 : 0xAA; }

uint8_t& Register(uint8_t device, uint8_t index) {
  return index < 0x30 ? g_chip.global[index] : g_chip.regs[device % kDevices][index];
}

void ConfigPortWrite(uint8_t value) {
  if (g_chip.config_mode) {
    g_chip.index = value;
    return;
  }
  int& seen = g_chip.keys_seen;
  uint8_t want = seen < 3 ? kEntryKeys[seen] : LastKey(g_chip.config_port);
  seen = value == want ? seen + 1 : (value == kEntryKeys[0] ? 1 : 0);
  if (seen == 4) {
    g_chip.config_mode = true;
    seen = 0;
  }
}

void DataPortWrite(uint8_t value) {
  if (!g_chip.config_mode) return;
  switch (g_chip.index) {
    case 0x02:
      if (value & 0x02) g_chip.config_mode = false;
      break;
    case 0x07: g_chip.device = value; break;
    case 0x20: case 0x21: break;  // the id is read-only
    default: Register(g_chip.device, g_chip.index) = value;
  }
}

uint8_t DataPortRead() {
  if (!g_chip.config_mode) return 0xFF;
  if (g_chip.index == 0x07) return g_chip.device;
  return Register(g_chip.device, g_chip.index);
}

bool InGpio(uint16_t port) { return g_chip.config_port && g_chip.gpio_base && static_cast<uint16_t>(port - g_chip.gpio_base) < 8u; }
}  // namespace

bool SimBoardPortRead(uint16_t port, int width, uint32_t* value) {
  if (width != 1) return false;
  int latch = LatchIndex(port);
  if (latch >= 0) {
    *value = g_latch[latch];
    return true;
  }
  if (g_chip.config_port && port == g_chip.config_port + 1) {
    *value = DataPortRead();
    return true;
  }
  if (InGpio(port)) {
    *value = g_chip.gpio[port - g_chip.gpio_base];
    return true;
  }
  return false;
}

bool SimBoardPortWrite(uint16_t port, int width, uint32_t value) {
  if (width != 1) return false;
  uint8_t byte = static_cast<uint8_t>(value);
  int latch = LatchIndex(port);
  if (latch >= 0) {
    g_latch[latch] = byte;
    return true;
  }
  if (g_chip.config_port && port == g_chip.config_port) {
    ConfigPortWrite(byte);
    return true;
  }
  if (g_chip.config_port && port == g_chip.config_port + 1) {
    DataPortWrite(byte);
    return true;
  }
  if (InGpio(port)) {
    g_chip.gpio[port - g_chip.gpio_base] = byte;
    return true;
  }
  return false;
}

void SimBoardResetDevices() {
  memset(&g_chip, 0, sizeof(g_chip));
  memset(g_latch, 0xFF, sizeof(g_latch));
}

uint8_t SimBoardLatch(uint16_t port) {
  int i = LatchIndex(port);
  return i >= 0 ? g_latch[i] : 0xFF;
}

void SimBoardSetLatch(uint16_t port, uint8_t value) {
  int i = LatchIndex(port);
  if (i >= 0) g_latch[i] = value;
}

void SimSuperIoSetup(uint16_t config_port, uint16_t chip_id, uint16_t gpio_base) {
  SIM_SECTION;
  memset(&g_chip, 0, sizeof(g_chip));
  g_chip.config_port = config_port;
  g_chip.id = chip_id;
  g_chip.gpio_base = gpio_base;
  g_chip.global[0x20] = static_cast<uint8_t>(chip_id >> 8);
  g_chip.global[0x21] = static_cast<uint8_t>(chip_id);
  g_chip.regs[7][0x62] = static_cast<uint8_t>(gpio_base >> 8);
  g_chip.regs[7][0x63] = static_cast<uint8_t>(gpio_base);
}

uint8_t SimSuperIoRegister(uint8_t device, uint8_t index) { return Register(device, index); }
bool SimSuperIoInConfigMode() { return g_chip.config_mode; }
uint8_t SimGpioRegister(uint8_t offset) { return g_chip.gpio[offset & 7]; }
void SimGpioSetRegister(uint8_t offset, uint8_t value) { g_chip.gpio[offset & 7] = value; }
