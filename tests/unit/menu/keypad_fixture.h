// The boot menu on a keypad model: the loader's channel functions replaced by a pretend front panel
// (an LCD that records what it is sent, a keypad whose buttons are levels over simulated ticks), the
// rest of the loader real, the disk a FAT image, the console read back from COM1.
#pragma once
#include <string>
#include <vector>
#include "tests/unit/menu/certdb_fixture.h"

namespace keypad_test {

constexpr uint32_t kUp = 0x101, kDown = 0x102, kLeft = 0x103, kRight = 0x104;

// One wait of ConsoleWaitMultipleInputEvents as the menu asked for it.
struct Wait {
  std::vector<uint32_t> channels;
  uint32_t seconds;
};

struct Panel {
  std::string line[2];             // what the LCD shows, 20 columns each, trailing blanks cut
  std::vector<std::string> calls;  // every LCD call: "clear", "display 0", "move 1 2", "text <...>"
  std::vector<std::string> shown;  // line 1 and line 2 joined by "|", each time the display went on
  std::vector<Wait> waits;
  uint32_t screen_clears = 0;      // ConsoleClearEx(1)
  uint32_t keypad_reads = 0;
};
Panel& ThePanel();

// The loader functions the menu looks up; every optional console function is offered unless left out.
void OfferLoader(const std::vector<std::string>& left_out = {});

class KeypadTest : public certdb_test::CertDbTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // fwldr.cfg with this FirewallType, read by the menu.
  void UseModel(const std::string& model);
  // A button held for hold ticks, pressed gap ticks after the previous one is let go, or now.
  void Tap(uint32_t code, uint32_t hold = 25, uint32_t gap = 20);
  // A console key typed at this many ticks from now.
  void TypeAt(uint32_t ticks, char key);
  // Runs the main menu until it returns (a keypad start of the core that could not be made); COM1's
  // text with its next-line sequences shown as line feeds.
  std::string RunMainMenu();
  // COM1's text since the last read, next-line sequences shown as line feeds.
  static std::string Com1();
};

}  // namespace keypad_test
