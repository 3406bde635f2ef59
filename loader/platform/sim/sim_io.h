// Simulated operator devices: the 8250-family UARTs with a peer terminal behind each, and the keyboard
// behind the 8042 controller (its replies to commands, and typing). For tests and the harness.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <string>

// Hooks for the port dispatcher and the device reset. The port hooks return false for ports that no
// UART decodes (and for 16-bit accesses, which the bus splits into bytes).
bool SimUartPortRead(uint16_t port, int width, uint32_t* value);
bool SimUartPortWrite(uint16_t port, int width, uint32_t value);
void SimUartResetDevices();

// Four UART slots. After a reset: slot 0 a 16550A at 0x3F8, slot 1 a 16550A at 0x2F8 (the ports the
// BIOS data area lists), slots 2 and 3 empty. A UART at 0x3F8 or 0x3E8 interrupts on IRQ 4, at 0x2F8
// or 0x2E8 on IRQ 3, elsewhere on no line.
enum class SimUartType { kNone, k8250, k16450, k16550, k16550A, k16750 };
void SimUartSetup(int slot, uint16_t base, SimUartType type);

// Registers as the loader left them.
uint16_t SimUartDivisor(int slot);
uint8_t SimUartLcr(int slot);
uint8_t SimUartIer(int slot);
uint8_t SimUartMcr(int slot);
uint8_t SimUartFcr(int slot);  // the last value written to the FIFO control register

// Transmission is instant unless held: a held transmitter keeps what the loader writes in its holding
// register (or 16-byte FIFO) and counts writes beyond that as overruns; releasing sends it.
void SimUartHoldTransmitter(int slot, bool hold);
// At line rate each byte takes ten bit times of host time at the programmed divisor; the holding
// register (or FIFO) fills meanwhile, and a machine reset loses what has not left yet.
void SimUartSetLineRate(int slot, bool on);
std::string SimUartTransmitted(int slot);  // every byte sent since the reset or the last take
std::string SimUartTakeTransmitted(int slot);
// The same without allocating, for interrupt context: takes up to size of the oldest bytes.
size_t SimUartTakeTransmittedTo(int slot, char* buffer, size_t size);
uint32_t SimUartTransmitOverruns(int slot);
// A device on the line instead of a terminal (null detaches it): it sees every byte as it leaves the
// UART and answers through the receive side (SimUartReceiveBytes). It stays through machine resets.
typedef void (*SimUartDeviceFn)(int slot, uint8_t byte);
void SimUartAttachDevice(int slot, SimUartDeviceFn device);

// The peer terminal. Bytes it sends enter the receive FIFO (1 byte, or 16 with the FIFO on) one at a
// time, each in its own step so that an enabled interrupt is taken before the next; a byte that finds
// the FIFO full is lost as an overrun. A peer with flow control holds bytes back while the loader
// drops RTS (hardware) or after the loader sent XOFF (software), and sends them as soon as it may.
enum class SimUartPeerFlow { kNone, kRtsCts, kXonXoff };
void SimUartSetPeerFlow(int slot, SimUartPeerFlow flow);
void SimUartReceive(int slot, const std::string& bytes);
void SimUartReceiveBytes(int slot, const char* bytes, size_t count);  // allocates nothing
uint32_t SimUartReceiveOverruns(int slot);
uint32_t SimUartPeerWaiting(int slot);  // bytes the peer holds back
uint32_t SimUartReceiveRoom(int slot);  // bytes the receiver takes now without an overrun
// Modem status lines as the peer drives them: CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80 (default 0xB0).
void SimUartSetModemLines(int slot, uint8_t lines);
// The factory-reset button of some boards wires RTS to RI: RI then follows the loader's RTS.
void SimUartSetRiFollowsRts(int slot, bool on);

// Keyboard. Hook for the controller: a byte the host sends to the keyboard; true when the keyboard
// refuses it, with the reply to put in the output buffer (0 for none).
bool SimKeyboardRefuses(uint8_t byte, uint8_t* reply);
void SimKeyboardResetDevice();
// The next count bytes the host sends to the keyboard are answered with reply instead of being taken:
// 0xFE (resend), 0xFC (error) or 0 (no answer at all).
void SimKeyboardRefuseNext(uint8_t reply, uint32_t count);
// Typing, as make and break codes of scan code set 1: a key (its make code, with 0xE0 in the high
// byte for the grey keys), and printable ASCII text with Shift where the US layout needs it.
void SimKeyboardTap(uint16_t key);
void SimKeyboardType(const std::string& text);
