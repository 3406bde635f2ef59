// Front-panel hardware by model id.
#include "loader/base/settings.h"
#include "loader/console/panel.h"
#include "loader/console/panel_internal.h"

namespace {
// An inclusive range of model ids that share one panel, so a single model has first equal to last.
struct Row {
  uint32_t first, last;
  PanelModel panel;
};
// The ranges do not overlap, so at most one row can match. Ids between and beyond them, such as 14
// to 24, have no panel.
const Row kPanels[] = {
    {8, 8, {LcdWiring::kFirst, KeypadKind::kNone, BacklightKind::kPort440}},
    {9, 9, {LcdWiring::kFirst, KeypadKind::kStatusBits, BacklightKind::kPort440}},
    {10, 11, {LcdWiring::kFirst, KeypadKind::kStatusBits, BacklightKind::kSuperIo}},
    {12, 12, {LcdWiring::kSecond, KeypadKind::kPatterns1, BacklightKind::kControlBit}},
    {13, 13, {LcdWiring::kSecond, KeypadKind::kPatterns2, BacklightKind::kControlBit}},
    {25, 25, {LcdWiring::kSecond, KeypadKind::kPatterns1, BacklightKind::kControlBit}},
    {26, 27, {LcdWiring::kSecond, KeypadKind::kPatterns3, BacklightKind::kControlBit}},
};
}  // namespace

// Searched again on each call with nothing cached, so a changed model id counts from the next
// call. Id 11 falls in the 10-11 row and gets the kSuperIo backlight.
PanelModel CurrentPanel() {
  const uint32_t id = LoaderConfig().model_id;
  for (const Row& r : kPanels)
    if (id >= r.first && id <= r.last) return r.panel;
  // This result makes PanelHasLcd and PanelHasKeypad both answer false.
  return {LcdWiring::kNone, KeypadKind::kNone, BacklightKind::kNone};
}

bool PanelHasLcd() { return CurrentPanel().wiring != LcdWiring::kNone; }
bool PanelHasKeypad() { return CurrentPanel().keypad != KeypadKind::kNone; }
