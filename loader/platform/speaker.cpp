// The PC speaker: channel 2 of the interval timer as a square wave, gated through port 0x61.
#include "loader/platform/platform.h"

void Beep(uint32_t frequency, uint32_t duration_ms) {
  if (frequency > 20 && frequency < 32767) {
    uint32_t divisor = 1193180u / frequency;
    PortWrite8(0x43, 0xB6);
    PortWrite8(0x42, static_cast<uint8_t>(divisor));
    PortWrite8(0x42, static_cast<uint8_t>(divisor >> 8));
    PortWrite8(0x61, static_cast<uint8_t>(PortRead8(0x61) | 3u));
  }
  DelayMs(duration_ms);
  PortWrite8(0x61, static_cast<uint8_t>(PortRead8(0x61) & ~3u));
}
