// The simulated parallel port at 0x378-0x37A and the front panel some boards hang on it: an LCD
// controller, the backlight, and a four-button keypad read through the status lines. For tests,
// sim/main.cpp and the harness. The panel's state may be read and the buttons set from another
// thread than the simulated CPU's.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <string>
#include "loader/platform/sim/hd44780.h"

// Port hooks for the dispatcher and the device reset (a reset leaves the port without a panel).
bool SimPanelPortRead(uint16_t port, int width, uint32_t* value);
bool SimPanelPortWrite(uint16_t port, int width, uint32_t value);
void SimPanelResetDevices();

// How a board connects the panel. The control register's outputs are the pins STROBE (bit 0,
// inverted), AUTOFD (bit 1, inverted), INIT (bit 2) and SELECTIN (bit 3, inverted); the controller
// takes a byte from the data pins on the falling edge of its enable pin.
//   first: enable INIT, register select AUTOFD;
//   second: enable AUTOFD, register select SELECTIN, backlight STROBE (lit while high).
enum class SimLcdWiring { kNone, kFirst, kSecond };
// The keypad's levels on the status lines: one line per button, pulled low while it is held
// (SELECT right, PAPER-OUT left, ACK up, BUSY down); or a button code on PAPER-OUT and ERROR with
// SELECT low while a button is held, in one of three code tables (the boards also differ in the
// levels of the three unused status bits).
enum class SimKeypad { kNone, kLines, kCodes1, kCodes2, kCodes3 };
// Where the backlight switch is: a latch at port 0x440 (lit while bit 0 is set), a Super I/O chip at
// 0x2E/0x2F (entered with 0x87 0x87, left with 0xAA; lit while bit 4 of logical device 7's register
// 0xF1 is clear), or the STROBE pin of the second wiring.
enum class SimBacklight { kNone, kPort440, kSuperIo, kStrobe };
struct SimPanelBoard {
  SimLcdWiring wiring;
  SimKeypad keypad;
  SimBacklight backlight;
};
// The board of a hardware model, by id (8-13, 25-27 have a panel; any other id none).
SimPanelBoard SimPanelBoardOf(uint32_t model_id);
// By name: "HWT08" .. "HWT27" (letter case ignored) or the id as a number; false when unknown.
bool SimPanelBoardByName(const char* name, uint32_t* model_id);
void SimPanelSetup(const SimPanelBoard& board);
SimPanelBoard SimPanelCurrentBoard();

// Buttons: held as levels until released.
enum : uint8_t { SIM_BUTTON_UP = 1, SIM_BUTTON_DOWN = 2, SIM_BUTTON_LEFT = 4, SIM_BUTTON_RIGHT = 8 };
void SimPanelHold(uint8_t buttons);  // exactly these held from now on (0: none)
uint8_t SimPanelHeld();

// What the panel shows.
struct SimLcdView {
  uint8_t line[2][20];  // the controller's characters
  bool backlight, display, cursor, blink;
  int cursor_cell;  // line * 20 + column of the cursor, -1 when it is off view
};
SimLcdView SimPanelView();
// The view's lines as text: printable ASCII as it is, any other character as '?'.
std::string SimPanelLine(const SimLcdView& view, int line);
// The reply of the panel control's "lcd" command:
// "<line 1>|<line 2>|backlight=on|off|display=on|off|cursor=on|off".
std::string SimPanelReply();
// The panel boxed in four lines for screen dumps, without allocating (for signal handlers: a view
// taken while the CPU writes the port may show half of that write). Returns the length.
size_t SimPanelTextTo(char* buffer, size_t size);
// A copy of the controller, for a look at its memories and modes.
sim::Hd44780 SimPanelController();
// The Super I/O register behind the backlight of kSuperIo boards (logical device 7, 0xF1).
uint8_t SimPanelSuperIoRegister();
void SimPanelSetSuperIoRegister(uint8_t value);
// The parallel port's output latches.
uint8_t SimLptData();
uint8_t SimLptControl();
