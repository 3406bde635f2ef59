// Shared by the tests that read what the serial console sent: COM1's bytes since the last take, with
// the terminal's next-line sequence (ESC E) read as the line feed it stands for.
#pragma once
#include <string>
#include "loader/platform/sim/sim_io.h"

inline std::string Com1Text() {
  const std::string raw = SimUartTakeTransmitted(0);
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == 'E') {
      text += '\n';
      ++i;
    } else {
      text += raw[i];
    }
  }
  return text;
}
