// The front panel of the LCD models: an HD44780-type 20x2 LCD in 8-bit mode and a four-button keypad
// on the parallel port, with the backlight switched per model. Every operation does nothing on a
// model without the device; commands and data are written blind (the controller reports nothing).
#pragma once
#include <stdint.h>

#define LCD_COLUMNS 20
#define LCD_LINES 2

bool PanelHasLcd();     // the model has the LCD
bool PanelHasKeypad();  // the model has the keypad (every LCD model but 8)

// wait: after the byte, one tick for the controller (DelayMs(10)).
void LcdWriteCommand(uint8_t command, bool wait);
void LcdWriteData(uint8_t character, bool wait);
void LcdInit();  // boot step: function set, display on, entry mode, home, clear, backlight on
void LcdDisplay(bool on);
void LcdCursor(bool on);  // on: cursor and blinking
void LcdClear();
// 1-based column 1-20 and line 1-2; past either end nothing is sent, line 0 sends nothing.
void LcdMove(uint32_t column, uint32_t line);
void LcdTextOut(const char* text);
void LcdPutChar(uint8_t character);  // without the wait
// The control codes of ConsoleIOCtl channel 5, without the wait: 1 for codes 2-6, else 0.
int LcdControl(uint32_t code);
void LcdBacklight(bool on);
// The backlight flag back to off, as a fresh start leaves it (the simulator's machine reset).
void LcdReset();

// The keypad as levels: the button held now (KEY_UP..KEY_RIGHT) or KEY_NONE; pressed is 1 also
// for a combination that reads as no key on the models with one status bit per button.
uint16_t KeypadRead();
int KeypadPressed();
