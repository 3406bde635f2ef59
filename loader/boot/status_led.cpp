// The status LED of the models that have one, and the start-up probe of the hardware-monitor chip
// whose GPIO pins carry it on models 25-27.
#include "loader/boot/boot.h"
#include "loader/console/console.h"
#include "loader/platform/platform.h"

namespace {
constexpr uint16_t kChipId = 0x8718;
constexpr uint8_t kGpioDevice = 7;
// Zero means that no chip was found; QL_LED_SetStatus then leaves the ports of models 25-27 alone.
uint16_t g_gpio_base = 0;

bool ChipModel(uint32_t model) { return model >= 25 && model <= 27; }

// The chip's registers are reached through an index port and, one above it, a data port: the index
// must be written first.
uint8_t ConfigRead(uint16_t port, uint8_t index) {
  PortWrite8(port, index);
  return PortRead8(static_cast<uint16_t>(port + 1));
}

void ConfigWrite(uint16_t port, uint8_t index, uint8_t value) {
  PortWrite8(port, index);
  PortWrite8(static_cast<uint16_t>(port + 1), value);
}

// True when the chip answered at this configuration port; gpio_base is then known.
bool ProbeAt(uint16_t port, uint8_t last_key) {
  // The four writes open configuration mode. The last byte depends on the port: 0x55 for 0x2E,
  // 0xAA for 0x4E.
  const uint8_t keys[4] = {0x87, 0x01, 0x55, last_key};
  for (uint8_t k : keys) PortWrite8(port, k);
  // Register 0x20 holds the high byte: 0x87 and 0x18 give 0x8718.
  uint16_t id = static_cast<uint16_t>(ConfigRead(port, 0x20) << 8 | ConfigRead(port, 0x21));
  ConsolePrint("ITE8717 = 0x%04x (Expects: 0x%04x)\n", id, kChipId);
  if (id != kChipId) {
    ConfigWrite(port, 0x02, 0x02);
    return false;
  }
  // Register 0x07 selects the logical device, so this must come before the GPIO base is read from
  // 0x62 and 0x63.
  ConfigWrite(port, 0x07, kGpioDevice);
  g_gpio_base = static_cast<uint16_t>(ConfigRead(port, 0x62) << 8 | ConfigRead(port, 0x63));
  // The LED pins: GPIO function, outputs.
  static const uint8_t kPinRegisters[4] = {0x27, 0xC2, 0xBA, 0xCA};
  // Sets bits 0 and 1 and keeps the other six as they were.
  for (uint8_t reg : kPinRegisters) ConfigWrite(port, reg, static_cast<uint8_t>(ConfigRead(port, reg) | 3));
  ConfigWrite(port, 0x07, 0);
  ConfigWrite(port, 0x02, 0x02);
  return true;
}
}  // namespace

uint16_t HwMonitorGpioBase() { return g_gpio_base; }
void HwMonitorReset() { g_gpio_base = 0; }

void HwMonitorProbe() {
  uint32_t model = LoaderConfig().model_id;
  if (model == 12) {
    uint8_t v = PortRead8(0x4087);
    if (v & ~0x08u) PortWrite8(0x4087, static_cast<uint8_t>(v & ~0x08u));
  } else if (ChipModel(model)) {
    // The second port is probed only when the first does not answer with the expected id.
    if (!ProbeAt(0x2E, 0x55)) ProbeAt(0x4E, 0xAA);
  }
  // Comes after the probe, since on models 25-27 the LED port is known only once g_gpio_base is
  // set.
  QL_LED_SetStatus(0);
}

void QL_LED_SetStatus(uint32_t status) {
  uint32_t model = LoaderConfig().model_id;
  if (status > 2) return;
  if (model == 12 || model == 13) {
    // These two models have no output for status 2, so the LED keeps its last state.
    if (status == 2) return;
    uint16_t port = model == 12 ? 0x408F : 0x048E;
    uint8_t on = model == 12 ? 0x08 : 0x20;
    PortRead8(port);
    PortWrite8(port, status == 0 ? on : 0x00);
  } else if (ChipModel(model) && g_gpio_base) {
    static const uint8_t kCode[3] = {0x0, 0x2, 0x1};
    uint16_t port = static_cast<uint16_t>(g_gpio_base + 2);
    // Only the low two bits belong to the LED: with 0xF5 read and status 1, 0xF4 | 2 writes 0xF6.
    PortWrite8(port, static_cast<uint8_t>((PortRead8(port) & ~3u) | kCode[status]));
  }
}
