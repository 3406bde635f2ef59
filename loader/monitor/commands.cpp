// The module's command set. Every command starts with 0xFE and goes to the monitor port's transmit
// ring; while no port is open nothing leaves.
#include "loader/console/input.h"
#include "loader/monitor/monitor.h"
#include "loader/monitor/monitor_internal.h"

namespace {
constexpr uint8_t kCommand = 0xFE;
enum : uint8_t { CMD_CLEAR = 0x58, CMD_PIXEL = 0x70, CMD_LINE = 0x6C, CMD_COLOUR = 0x63, CMD_RECTANGLE = 0x78,
                 CMD_SHOW_IMAGE = 0x62 };

void Command(uint8_t code, const uint8_t* args, uint32_t count) {
  if (MonitorPort() < 0) return;
  SmSend(kCommand);
  SmSend(code);
  for (uint32_t i = 0; i < count; ++i) SmSend(args[i]);
}
}  // namespace

void SmSend(uint8_t byte) {
  int port = MonitorPort();
  if (port >= 0) SerialPutByte(static_cast<uint32_t>(port), byte);
}

void SmClear() { Command(CMD_CLEAR, nullptr, 0); }

void SmPixel(uint8_t x, uint8_t y) {
  const uint8_t args[] = {x, y};
  Command(CMD_PIXEL, args, sizeof(args));
}

void SmLine(uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2) {
  if (x1 >= MONITOR_WIDTH || x2 >= MONITOR_WIDTH || y1 >= MONITOR_HEIGHT || y2 >= MONITOR_HEIGHT) return;
  const uint8_t args[] = {x1, y1, x2, y2};
  Command(CMD_LINE, args, sizeof(args));
}

void SmColour(uint8_t colour) { Command(CMD_COLOUR, &colour, 1); }

void SmRectangle(uint8_t colour, uint8_t x1, uint8_t y1, uint8_t x2, uint8_t y2) {
  const uint8_t args[] = {colour, x1, y1, x2, y2};
  Command(CMD_RECTANGLE, args, sizeof(args));
}

void SmShowImage(uint8_t number, uint8_t x, uint8_t y) {
  const uint8_t args[] = {number, x, y};
  Command(CMD_SHOW_IMAGE, args, sizeof(args));
}

void SmDrawGlyph(uint8_t x, uint8_t y, const GlyphSet& set, uint8_t index) {
  SmRectangle(SM_COLOUR_OFF, x, y, static_cast<uint8_t>(x + set.width), static_cast<uint8_t>(y + set.height));
  SmColour(SM_COLOUR_ON);
  for (uint8_t row = 0; row < set.height; ++row)
    for (uint8_t column = 0; column < set.width; ++column)
      if (GlyphPixelOn(set, index, column, row))
        SmPixel(static_cast<uint8_t>(x + column), static_cast<uint8_t>(y + row));
}
