// PCI configuration mechanism 1 of the simulated PC, and the factory-reset button of the boards that
// have one: either a bit of a chipset register (bus 0, device 18, function 0, register 0x91, bit 0,
// 0 while pressed) or a contact between RTS and RI of a serial port.
#include <map>
#include <vector>
#include "loader/platform/sim/sim_internal.h"

namespace {
constexpr uint16_t kAddressPort = 0xCF8, kDataPort = 0xCFC;
constexpr uint32_t kButtonKey = (0u << 16) | (0x90u << 8) | 0x91u;  // bus 0, device-function 0x90
uint32_t g_address = 0;
std::map<uint32_t, uint8_t> g_config;  // bus << 16 | devfn << 8 | register
SimButtonWiring g_wiring = SimButtonWiring::kNone;
int g_button_slot = 0;
struct Window {
  uint32_t from, until;
};
std::vector<Window> g_held;

uint8_t ConfigByte(uint32_t key) {
  if (g_wiring == SimButtonWiring::kPci && key == kButtonKey) {
    auto it = g_config.find(key);
    uint8_t base = it == g_config.end() ? 0xFF : it->second;
    return static_cast<uint8_t>(sim::ResetButtonPressed() ? base & ~1u : base | 1u);
  }
  auto it = g_config.find(key);
  return it == g_config.end() ? 0xFF : it->second;
}
}  // namespace

namespace sim {
void PciReset() {
  g_address = 0;
  g_config.clear();
  g_wiring = SimButtonWiring::kNone;
  g_button_slot = 0;
  g_held.clear();
}

bool PciPortWrite(uint16_t port, int width, uint32_t value) {
  if (port != kAddressPort || width != 4) return false;
  g_address = value;
  return true;
}

bool PciPortRead(uint16_t port, int width, uint32_t* value) {
  if (port < kDataPort || port > kDataPort + 3 || width != 1) return false;
  // Without the enable bit the data port decodes nothing.
  if (!(g_address & 0x80000000u)) {
    *value = 0xFF;
    return true;
  }
  uint32_t key = (g_address & 0x00FFFF00u) | ((g_address & 0xFCu) + (port - kDataPort));
  *value = ConfigByte(key);
  return true;
}

bool ResetButtonPressed() {
  uint32_t now = SimPitTicks();
  for (const Window& w : g_held)
    if (now >= w.from && now < w.until) return true;
  return false;
}

bool ResetButtonOnUart(int slot) { return g_wiring == SimButtonWiring::kUartRi && slot == g_button_slot; }
}  // namespace sim

void SimPciSetConfig8(uint8_t bus, uint8_t devfn, uint8_t reg, uint8_t value) {
  g_config[(uint32_t{bus} << 16) | (uint32_t{devfn} << 8) | reg] = value;
}

void SimResetButtonWire(SimButtonWiring wiring, int uart_slot) {
  g_wiring = wiring;
  g_button_slot = uart_slot;
  g_held.clear();
}

void SimResetButtonHold(uint32_t from_tick, uint32_t until_tick) {
  g_held.push_back({from_tick, until_tick});
}
