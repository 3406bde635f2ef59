// Machine restart and the status LED.
#include "loader/boot/boot.h"
#include "loader/log/log.h"
#include "loader/platform/platform.h"

namespace {
void BusyWait(uint32_t iterations) {
  for (volatile uint32_t i = 0; i < iterations; i = i + 1) {
  }
}
uint16_t g_gpio_base = 0;
}  // namespace

void RebootMachine(uint32_t) {
  DCon_Flush(0);
  HwDisableInterrupts();
  for (uint32_t i = 0; i < 100000; ++i)
    if (PortRead8(0x64) == 2) break;
  BusyWait(1000000);
  PortWrite8(0x64, 0xFE);  // pulse the reset line through the keyboard controller
  BusyWait(1000000);
  PortWrite8(0x64, 0xFF);
  PortWrite8(0x92, 1);     // fast reset through system control port A
  HwResetCpu();
}

void QL_LED_SetStatus(uint32_t status) {
  uint32_t model = LoaderConfig().model_id;
  if (status > 2) return;
  if (model == 12 || model == 13) {
    if (status == 2) return;
    uint16_t port = model == 12 ? 0x408F : 0x048E;
    uint8_t on = model == 12 ? 0x08 : 0x20;
    PortRead8(port);
    PortWrite8(port, status == 0 ? on : 0x00);
  } else if (model >= 25 && model <= 27 && g_gpio_base) {
    static const uint8_t kCode[3] = {0x0, 0x2, 0x1};
    uint16_t port = static_cast<uint16_t>(g_gpio_base + 2);
    PortWrite8(port, static_cast<uint8_t>((PortRead8(port) & ~3u) | kCode[status]));
  }
}
