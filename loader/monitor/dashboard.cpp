// The dashboard: CPU load and drops on the left, one column per interface on the right (link state
// on top, two load bars, the interface number at the bottom). At 19200 baud a full redraw takes
// about a second, so updates send only what changed.
#include "loader/monitor/monitor.h"
#include "loader/monitor/monitor_internal.h"

namespace {
constexpr uint8_t kNoValue = 0xFF;
constexpr uint8_t kMaxShown = 99;
constexpr uint8_t kFullBar = 100;
constexpr uint8_t kBarBottom = 24;

uint32_t g_interfaces = MONITOR_MAX_INTERFACES;
int32_t g_link[MONITOR_MAX_INTERFACES];
uint8_t g_cpu_load = kNoValue;
uint8_t g_drops = kNoValue;

void ForgetShownValues() {
  for (int32_t& state : g_link) state = SM_LINK_NONE;
  g_cpu_load = g_drops = kNoValue;
}

uint8_t ColumnX(uint32_t iface, uint8_t offset) { return static_cast<uint8_t>(offset + 11 * iface); }

// Two big digits at x 2 and 12; a digit is redrawn only when it changed.
void ShowTwoDigits(uint8_t value, uint8_t* shown, uint8_t y) {
  if (value > kMaxShown) value = kMaxShown;
  if (value == *shown) return;
  const uint8_t tens = value / 10, units = value % 10;
  if (*shown == kNoValue || *shown / 10 != tens) SmDrawGlyph(2, y, kBigDigits, tens);
  if (*shown == kNoValue || *shown % 10 != units) SmDrawGlyph(12, y, kBigDigits, units);
  *shown = value;
}

void DrawLetters(const uint8_t* letters, uint32_t count, uint8_t y) {
  for (uint32_t i = 0; i < count; ++i) SmDrawGlyph(static_cast<uint8_t>(2 + 4 * i), y, kLetters, letters[i]);
}
}  // namespace

void DashboardReset() {
  g_interfaces = MONITOR_MAX_INTERFACES;
  ForgetShownValues();
}

int SM_SetInterfaceCount(uint32_t count) {
  if (count > MONITOR_MAX_INTERFACES) return 0;
  g_interfaces = count;
  ForgetShownValues();
  SmClear();
  SmColour(SM_COLOUR_ON);
  SmLine(32, 0, 32, 31);
  SmLine(32, 25, 121, 25);
  for (uint32_t i = 0; i < count; ++i) {
    SmDrawGlyph(ColumnX(i, 37), 27, kSmallDigits, static_cast<uint8_t>(i + 1));
    SM_SetInterfaceStat(i, 0, 0);
    SM_SetInterfaceStat(i, 1, 0);
    SM_SetInterfaceLinkStatus(i, SM_LINK_DOWN);
  }
  SmColour(SM_COLOUR_ON);
  for (uint8_t x = 34; x <= 120; x = static_cast<uint8_t>(x + 2)) SmPixel(x, 6);
  static const uint8_t kLoad[] = {LETTER_L, LETTER_O, LETTER_A, LETTER_D};
  static const uint8_t kDrops[] = {LETTER_D, LETTER_R, LETTER_O, LETTER_P, LETTER_S};
  DrawLetters(kLoad, sizeof(kLoad), 0);
  DrawLetters(kDrops, sizeof(kDrops), 17);
  SmDrawGlyph(22, 17, kSlash, 0);
  SmDrawGlyph(27, 17, kLetters, LETTER_S);
  SmDrawGlyph(22, 6, kBigDigits, BIG_PERCENT);
  return 1;
}

void SM_SetCPULoad(uint8_t percent) { ShowTwoDigits(percent, &g_cpu_load, 6); }

void SM_SetDropCount(uint8_t count) { ShowTwoDigits(count, &g_drops, 23); }

void SM_SetInterfaceLinkStatus(uint32_t iface, int32_t state) {
  // "No state" sends nothing at all: clearing a 10 or 100 here while the cache keeps it would leave
  // the box blank for good, as a repeat of the shown state is skipped.
  if (iface >= g_interfaces || state == g_link[iface] || state == SM_LINK_NONE) return;
  const uint8_t x = ColumnX(iface, 37);
  if (g_link[iface] == SM_LINK_10 || g_link[iface] == SM_LINK_100)
    SmRectangle(SM_COLOUR_OFF, x, 0, static_cast<uint8_t>(x + 7), 5);
  switch (state) {
    case SM_LINK_10:
      SmDrawGlyph(x, 0, kSmallDigits, SMALL_ONE_BAR);
      SmDrawGlyph(static_cast<uint8_t>(x + 2), 0, kSmallDigits, 0);
      break;
    case SM_LINK_100:
      SmDrawGlyph(x, 0, kSpeedGlyphs, SPEED_BAR);
      SmDrawGlyph(static_cast<uint8_t>(x + 2), 0, kSpeedGlyphs, SPEED_ZEROS);
      break;
    case SM_LINK_GIGABIT: SmDrawGlyph(x, 0, kSmallDigits, SMALL_G); break;
    case SM_LINK_DOWN: SmDrawGlyph(x, 0, kSmallDigits, SMALL_DASH); break;
    default: break;  // blank and unknown states draw nothing
  }
  g_link[iface] = state;
}

void SM_SetInterfaceStat(uint32_t iface, uint32_t direction, uint8_t percent) {
  // A third bar would land in the next interface's column.
  if (iface >= g_interfaces || direction > 1) return;
  if (percent > kFullBar) percent = kFullBar;
  const uint8_t height = static_cast<uint8_t>((percent + 6) / 7);
  const uint8_t x = static_cast<uint8_t>(ColumnX(iface, 36) + 4 * direction);
  SmRectangle(SM_COLOUR_OFF, x, 8, static_cast<uint8_t>(x + 2), kBarBottom);
  if (height)
    SmRectangle(SM_COLOUR_ON, x, static_cast<uint8_t>(kBarBottom - height), static_cast<uint8_t>(x + 2), kBarBottom);
}
