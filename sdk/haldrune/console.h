/* Console output, keyboard and console input, displayer channels, the serial console. */
#ifndef HALDRUNE_SDK_CONSOLE_H
#define HALDRUNE_SDK_CONSOLE_H

#include "base.h"

HALDRUNE_BEGIN_DECLS

void ConsoleClear(void);
void ConsoleTextOut(const char* text);
void ConsolePutChar(uint32_t character);
void ConsoleMoveXY(uint32_t column, uint32_t row);
void ConsoleRelativeMoveCursor(uint32_t direction, uint32_t count);
uint8_t ConsoleGetCursorX(void);
void ConsoleSetColor(uint32_t colour);
void ConsoleSetBGColor(uint32_t colour);
void ConsoleInvMode(uint32_t on);
void ConsoleClearLine(uint32_t row);
void ConsoleClearCurrentLine(void);
void ConsoleEnableCursor(void);
void ConsoleDisableCursor(void);
int ConsoleGetCursorStatus(void);
void ConsoleSetResolution(uint32_t mode);
void ConsoleSetScreenEcho(uint32_t flag);
int ConsoleReserveRows(uint32_t which, uint32_t count);
int ConsoleSetLowerScrollLim(uint32_t count);
void ConsoleRefreshScreen(uint32_t full);
char* SysMsg_GetBuffer(void);

/* Keyboard and console input: key codes 0x01-0xFF characters, 0x101.. arrows and editing keys,
   0xFFFF no key. Channels: 1 screen+serial, 2 key queue, 3 screen, 4 serial, 5 LCD, 6 keypad. */
int ConsoleKbhit(void);
uint32_t ConsoleGetKey(void);
uint32_t ConsoleWaitKey(void);
void ConsoleGetString(char* buffer, uint32_t size);
int ConsoleKbhitEx(uint32_t channel);
uint32_t ConsoleGetKeyEx(uint32_t channel);
uint32_t ConsoleWaitKeyEx(uint32_t channel, uint32_t seconds);
/* channels: count channel numbers (32 bits each); answers the first with input, or 0 on time-out. */
uint32_t ConsoleWaitMultipleInputEvents(const uint32_t* channels, uint32_t count, uint32_t seconds);
int VT100_Init(uint32_t port, uint32_t baud, uint32_t parity, uint32_t word_length, uint32_t stop_bits,
               uint32_t flow);

/* Displayers: output on channel 1 (screen and serial console), 3 (screen), 4 (serial console),
   5 (LCD). Capability record: four u32, size (16, set by the caller), columns, rows, flags. */
void ConsoleTextOutEx(uint32_t channel, const char* text);
void ConsolePutCharEx(uint32_t channel, uint32_t character);
void ConsoleClearEx(uint32_t channel);
void ConsoleClearCurrentLineEx(uint32_t channel);
void ConsoleMoveXYEx(uint32_t channel, uint32_t column, uint32_t row);
void ConsoleEnableCursorEx(uint32_t channel, uint32_t flag);
void ConsoleEnableDisplayerEx(uint32_t channel, uint32_t flag);
/* ConsoleGetCapabilities and ConsoleIOCtl: 1 with the record filled for channels 3 and 4 (the
 * latter only with the serial console on); 0 with the record untouched otherwise, and for a null
 * record. ConsoleIOCtl channel 5: codes 2-6 (display on, off, clear, line 1, line 2) answer 1.
 * Channel 6: codes 0 and 1 (backlight on, off) answer 1. Anything else 0. The five further
 * arguments are not read. */
int ConsoleGetCapabilities(uint32_t channel, uint32_t* record);
int ConsoleIOCtl(uint32_t channel, uint32_t code, uint32_t a1, uint32_t a2, void* a3, uint32_t a4, void* a5);

/* Text windows: up to 8 areas kept in memory; TWindowRefresh sends only the cells that differ
 * from what the windows last put on the 80 x 25 screen. Every call but TWindowInit and
 * TWindowCreate answers 0 for anything that is not an open window. Flags bit 0: keep the
 * hardware cursor where it is (otherwise a refresh puts it at the window cursor). Attribute 0
 * normal, 1 inverse. Text past the last cell of a window is dropped. */
void TWindowInit(void);
HandleHeader* TWindowCreate(uint32_t flags, uint32_t top, uint32_t left, uint32_t height, uint32_t width);
int TWindowDelete(HandleHeader* window);
int TWindowResize(HandleHeader* window);
int TWindowCursorMove(HandleHeader* window, uint32_t row, uint32_t column);
int TWindowPrint(HandleHeader* window, const char* text);
int TWindowMPrint(HandleHeader* window, uint32_t row, uint32_t column, const char* text);
int TWindowChangeAttr(HandleHeader* window, uint32_t attribute);
int TWindowClear(HandleHeader* window);
int TWindowClearLine(HandleHeader* window, uint32_t row);
int TWindowClearCurrentLine(HandleHeader* window);
int TWindowRefresh(HandleHeader* window);

HALDRUNE_END_DECLS

#endif
