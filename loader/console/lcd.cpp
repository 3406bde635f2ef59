// The LCD controller on the parallel port. The first wiring strobes the controller with control
// bit 2 and selects commands with bit 1; the second strobes with bit 1, selects commands with bit 3
// and carries the backlight in bit 0, so its writes keep the backlight as the flag says.
#include "loader/base/settings.h"
#include "loader/console/panel.h"
#include "loader/console/panel_internal.h"
#include "loader/platform/platform.h"

namespace {
constexpr uint32_t kWaitMs = 10;
constexpr uint8_t kFunctionSet = 0x38;  // 8-bit interface, 2 lines, 5x8 dots
constexpr uint8_t kDisplayOn = 0x0C, kDisplayOff = 0x08, kCursorBlink = 0x0F;
constexpr uint8_t kClear = 0x01, kHome = 0x02, kEntryIncrement = 0x06;
constexpr uint8_t kCgramStart = 0x40;
constexpr uint8_t kLine1 = 0x80, kLine2 = 0xC0;
constexpr uint8_t kBacklightBit = 0x01;  // second wiring: set = off
constexpr uint32_t kModelCgramReset = 13;

bool g_backlight;  // second wiring: every write keeps the backlight on while this is set

void Control(uint8_t value) { PortWrite8(LPT_CONTROL, value); }

void Wait(bool wait) {
  if (wait) DelayMs(kWaitMs);
}

void SuperIoBacklight(bool on) {
  constexpr uint16_t kIndex = 0x2E, kData = 0x2F;
  PortWrite8(kIndex, 0x87);
  PortWrite8(kIndex, 0x87);
  PortWrite8(kIndex, 0x07);
  PortWrite8(kData, 0x07);
  PortWrite8(kIndex, 0xF1);
  uint8_t value = PortRead8(kData);
  value = on ? static_cast<uint8_t>(value & ~0x10) : static_cast<uint8_t>(value | 0x10);
  PortWrite8(kData, value);
  PortWrite8(kIndex, 0xAA);
}
}  // namespace

void LcdWriteCommand(uint8_t command, bool wait) {
  switch (CurrentPanel().wiring) {
    case LcdWiring::kNone: return;
    case LcdWiring::kFirst:
      Control(0x0B);
      PortWrite8(LPT_DATA, command);
      Control(0x0F);
      Control(0x0B);
      Control(0x03);
      break;
    case LcdWiring::kSecond:
      Control(0x08);
      PortWrite8(LPT_DATA, command);
      Control(0x0A);
      Control(g_backlight ? 0x00 : kBacklightBit);
      break;
  }
  Wait(wait);
}

void LcdWriteData(uint8_t character, bool wait) {
  switch (CurrentPanel().wiring) {
    case LcdWiring::kNone: return;
    case LcdWiring::kFirst:
      Control(0x09);
      PortWrite8(LPT_DATA, character);
      Control(0x0D);
      Control(0x09);
      Control(0x01);
      break;
    case LcdWiring::kSecond: {
      PortWrite8(LPT_DATA, character);
      uint8_t value = static_cast<uint8_t>((PortRead8(LPT_CONTROL) | 0x03) & (g_backlight ? 0x0E : 0x0F));
      Control(value);
      value = static_cast<uint8_t>((PortRead8(LPT_CONTROL) & 0x0C) | (g_backlight ? 0 : kBacklightBit));
      Control(value);
      break;
    }
  }
  Wait(wait);
}

void LcdInit() {
  if (!PanelHasLcd()) return;
  const uint8_t sequence[] = {kFunctionSet, kDisplayOn, kEntryIncrement, kHome, kClear};
  for (uint8_t command : sequence) LcdWriteCommand(command, true);
  if (LoaderConfig().model_id == kModelCgramReset) LcdWriteCommand(kCgramStart, true);
  LcdBacklight(true);
}

void LcdDisplay(bool on) { LcdWriteCommand(on ? kDisplayOn : kDisplayOff, true); }
void LcdCursor(bool on) { LcdWriteCommand(on ? kCursorBlink : kDisplayOn, true); }
void LcdClear() { LcdWriteCommand(kClear, true); }

void LcdMove(uint32_t column, uint32_t line) {
  if (column > LCD_COLUMNS || line > LCD_LINES || line == 0) return;
  const uint8_t base = line == 1 ? kLine1 - 1 : kLine2 - 1;
  LcdWriteCommand(static_cast<uint8_t>(base + column), true);
}

void LcdTextOut(const char* text) {
  for (; *text; ++text) LcdWriteData(static_cast<uint8_t>(*text), true);
}

void LcdPutChar(uint8_t character) { LcdWriteData(character, false); }

int LcdControl(uint32_t code) {
  static const uint8_t kCommands[] = {kDisplayOn, kDisplayOff, kClear, kLine1, kLine2};
  if (code < 2 || code > 6) return 0;
  LcdWriteCommand(kCommands[code - 2], false);
  return 1;
}

void LcdBacklight(bool on) {
  switch (CurrentPanel().backlight) {
    case BacklightKind::kNone: return;
    case BacklightKind::kPort440: PortWrite8(0x440, on ? 0x0F : 0x00); return;
    case BacklightKind::kSuperIo: SuperIoBacklight(on); return;
    case BacklightKind::kControlBit: {
      g_backlight = on;
      const uint8_t kept = PortRead8(LPT_CONTROL) & 0x0E;
      Control(static_cast<uint8_t>(on ? kept : kept | kBacklightBit));
      return;
    }
  }
}

void LcdReset() { g_backlight = false; }
