// The factory-reset button of models 4, 6 and 7, checked once during the boot, and the start-up
// factory reset it triggers.
#include "loader/archive/archive.h"
#include "loader/boot/boot.h"
#include "loader/console/console.h"
#include "loader/console/input.h"
#include "loader/platform/platform.h"

namespace {
constexpr uint8_t kButtonDevFn = 0x90;  // device 18, function 0
constexpr uint8_t kButtonRegister = 0x91;
constexpr uint32_t kRiAttempts = 5;
constexpr uint32_t kRiHeldPolls = 6;  // polls 500 ms apart: about 3 seconds

bool PciButtonDown() { return (PciConfigRead8(0, kButtonDevFn, kButtonRegister) & 1u) == 0; }

// Pressed, then still pressed a second later.
bool PciButtonHeld() {
  if (!PciButtonDown()) return false;
  DelayMs(1000);
  return PciButtonDown();
}

// The button connects RTS to RI of the serial console port.
bool RiButtonHeld(uint32_t port) {
  SerialSetRts(port, true);
  for (uint32_t attempt = 0; attempt < kRiAttempts; ++attempt) {
    if (!SerialReadRingIndicator(port)) {
      DelayMs(100);
      continue;
    }
    for (uint32_t held = 0;;) {
      DelayMs(500);
      if (!SerialReadRingIndicator(port)) break;  // let go: this attempt is over
      if (++held == kRiHeldPolls) return true;
    }
  }
  return false;
}
}  // namespace

bool FactoryButtonHeld() {
  switch (LoaderConfig().model_id) {
    case 4:
    case 6: return PciButtonHeld();
    case 7: return RiButtonHeld(LoaderConfig().console_port);
    default: return false;
  }
}

void StartupFactoryReset() {
  ConsoleTextOut("Resetting to factory defaults...");
  Beep(800, 400);
  ConsoleTextOut(FactoryReset("factory.def") ? "Done\n" : "Error: Failed to reset to factory defaults!\n");
  Beep(800, 400);
}
