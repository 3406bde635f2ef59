// Operator input and the serial side of the console: the key queue and the PS/2 keyboard driver, the
// console input functions, the serial port driver, the VT100 serial console, and the two start-up
// waits (countdown and warning pause).
#pragma once
#include <stdint.h>
#include "sdk/haldrune/console.h"

struct HandleHeader;

// Key codes: 0x01-0xFF characters (and bytes from the serial console), these above them.
enum : uint16_t {
  KEY_BACKSPACE = 0x08,
  KEY_TAB = 0x09,
  KEY_ENTER = 0x0D,
  KEY_ESC = 0x1B,
  KEY_NO_CHARACTER = 0x80,  // F5-F10, keypad minus and plus
  KEY_UP = 0x101,
  KEY_DOWN = 0x102,
  KEY_LEFT = 0x103,
  KEY_RIGHT = 0x104,
  KEY_PAGE_UP = 0x105,
  KEY_PAGE_DOWN = 0x106,
  KEY_HOME = 0x107,
  KEY_END = 0x108,
  KEY_INSERT = 0x109,
  KEY_DELETE = 0x10A,
  KEY_F1 = 0x10B,
  KEY_F2 = 0x10C,
  KEY_F3 = 0x10D,
  KEY_F4 = 0x10E,
  KEY_NONE = 0xFFFF,
};

// Console channels of the input functions.
#define CHANNEL_KEY_QUEUE 2
#define CHANNEL_KEYPAD 6

// Key queue: 256 codes, oldest first; a key arriving when it is full is dropped. Safe from interrupt
// handlers (every change runs with interrupts masked).
#define KEY_QUEUE_SIZE 256
void KeyQueuePut(uint16_t code);
void KeyQueueFlush();  // module execution flushes before every module start
uint16_t KeyQueueCount();

// PS/2 keyboard on IRQ 1. KeyboardInit is start-up step 10 (interrupts already on).
void KeyboardInit();
// Ctrl+Alt+Del: the boot layer registers the orderly restart at start-up.
typedef void (*RestartHook)();
void SetRestartKeyHook(RestartHook hook);
int KeyboardInterrupt(uint32_t context);  // the IRQ 1 handler
uint8_t KeyboardLedByte();                // bit 0 Scroll, 1 Num, 2 Caps Lock
bool KeyboardCapsLock();
bool KeyboardNumLock();
bool KeyboardScrollLock();


// Serial ports (8250-family UARTs), indexes 0-3 for COM1-COM4; index 4 exists but is never found.
#define SERIAL_PORTS 5
#define SERIAL_RX_RING 2048
#define SERIAL_TX_RING 16384
enum : uint8_t { UART_8250 = 1, UART_16450 = 2, UART_16550 = 3, UART_16550A = 4, UART_16750 = 5 };
enum : uint8_t { FLOW_NONE = 0, FLOW_RTS_CTS = 1, FLOW_XON_XOFF = 2 };
typedef void (*SerialReceiveFn)(uint8_t byte);

struct SerialPort {
  uint32_t present;
  uint8_t type;
  uint8_t fifo_flags;
  uint32_t base;
  uint8_t irq;
  uint8_t parity;
  uint8_t word_length;
  uint32_t baud;
  uint8_t stop_bits;
  uint16_t fifo_trigger;
  uint8_t flow;
  volatile uint8_t xoff_received;
  volatile uint8_t throttled;
  uint8_t open;
  volatile uint16_t rx_count;
  uint32_t rx_write, rx_read;
  uint8_t rx_ring[SERIAL_RX_RING];
  SerialReceiveFn volatile rx_callback;
  HandleHeader* registration;
  uint32_t tx_read, tx_write, tx_size;
  volatile uint32_t tx_count;
  uint8_t tx_ring[SERIAL_TX_RING];
  uint32_t polled;
  volatile uint32_t rx_dropped;  // bytes that found the receive ring full
};

void SerialEnumeratePorts();  // start-up step 7
uint32_t SerialPresentCount();
// 1 when the port is open with its interrupt registered. 0 for a port that is not present, already
// open or without IRQ, for a rate of 0 or above 115200, and when the registration fails (the port
// then stays closed). RTS is raised at once only with RTS/CTS flow control.
int SerialOpen(uint32_t port, uint32_t baud, uint8_t parity, uint8_t word_length, uint8_t stop_bits,
               uint8_t flow, uint16_t fifo_trigger);
void SerialClose(uint32_t port);
// Never blocks in interrupt mode: what cannot go out now is queued. Nothing for a port not open.
// RTS/CTS: nothing is sent while CTS is off. XON/XOFF: output waits while the peer's XOFF holds.
void SerialPutByte(uint32_t port, uint8_t byte);
int SerialGetByte(uint32_t port, uint8_t* byte);
void SerialSetReceiveCallback(uint32_t port, SerialReceiveFn callback);
// Switching on sends what is queued before returning; a line that stays busy for about 100000
// status reads loses the rest instead of hanging the reboot path.
void SerialSetPolledMode(uint32_t port, uint32_t flag);
void SerialSetRts(uint32_t port, bool on);
int SerialReadRingIndicator(uint32_t port);
SerialPort* SerialPortRecord(uint32_t port);  // null above 4 or when not present
int SerialInterrupt(uint32_t context);        // the handler of an open port's IRQ

// VT100 serial console. VT100_Init is exported; port 0-3, codes as for SerialOpen.
// VT100_Init with the settings record (after every module run; its result is not looked at there).
bool SerialConsoleStart();
// Boot step 9: with the SerialConsole setting on, start the console or warn and pause.
void BootStartSerialConsole();
void SerialConsoleClose();       // module clean-up
int SerialConsolePort();         // the console's port index, or -1 for none
void SerialConsoleEscapeTick();  // every system tick: a lone Esc becomes a key after 100 ms
void SerialConsoleReceive(uint8_t byte);  // the input parser (the console port's receive callback)
void SerialConsoleEraseLine();   // channel 4's erase of the current line
// The terminal's cursor as the console tracks it.
uint8_t SerialConsoleColumn();
uint8_t SerialConsoleRow();

// Start-up waits. BootCountdown: 0 when the time ran out, 1 for a console key, 2 for the keypad.
int BootCountdown();
void WarningPause(const char* message, uint32_t seconds);
// The second half of WarningPause: the counted wait (a key ends it) below a message already shown.
void ContinuePause(uint32_t seconds);
