// Test and harness interface of the simulated PC (only tests, sim/main.cpp and bench/ include this).
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <string>
#include <type_traits>
#include <vector>
#include "loader/platform/hw.h"

// Maps the PC's physical memory (0x10000 .. top) and resets every device model. Safe to call again:
// later calls reset the devices and zero low memory, the mapping stays. top defaults to 128 MiB.
// Everything else goes back to the state after the BIOS's power-on self test: interrupt flag off,
// SS 0x10, IVT and BIOS data area as a PC leaves them, BIOS configuration and hooks at their defaults,
// clock stopped, RTC at 2009-05-20 12:00:00 (a Wednesday).
void SimInit(uint32_t memory_top = 0x08000000u);
// Resets the device models (controllers, timer, keyboard controller, CRT, system port) and the logs,
// without touching memory or the processor.
void SimResetDevices();
uint32_t SimMemoryTop();

// Fake BIOS configuration (INT 12h, INT 15h E820/E801/88h).
struct SimE820Entry { uint64_t base, length; uint32_t type; };
struct SimBiosConfig {
  uint16_t conventional_kb = 639;
  bool e820 = true;
  std::vector<SimE820Entry> e820_map;   // empty: derived from the memory top (QEMU-like)
  bool e801 = true;
  uint16_t e801_ax = 0, e801_bx = 0, e801_cx = 0, e801_dx = 0;  // 0,0,0,0: derived from the top
  bool ah88 = true;
  uint16_t ah88_kb = 0;                  // 0: derived from the top (at most 0xFFFF)
};
SimBiosConfig& SimBios();
// The memory map the fake BIOS reports: the configured one, or what SeaBIOS reports under QEMU for
// this memory top (the last 128 KiB below the top and the 256 KiB flash below 4 GiB reserved).
std::vector<SimE820Entry> SimE820Map();
// Every RealModeInt the fake BIOS served since the last reset: interrupt number and input registers.
struct SimBiosCall { uint8_t intno; uint32_t eax, ebx, ecx, edx; };
const std::vector<SimBiosCall>& SimBiosCalls();
// Makes the next BIOS call take this many timer ticks (the PIT keeps running during it).
void SimBiosCallDuration(uint32_t ticks);
// A BIOS service for one software interrupt, in place of the fake BIOS's own (nullptr restores it).
// It gets the registers as loaded; flags start with IF set and CF clear. Unserved interrupts and
// functions return CF set and AH 0x86. SimInit restores every default service.
typedef void (*SimBiosService)(RealModeRegs& regs);
void SimSetBiosService(uint8_t intno, SimBiosService service);
void SimBiosFail(RealModeRegs& regs, uint8_t ah);  // CF set, AH = ah
// Lets simulated time pass inside a BIOS service: raises IRQ 0 this many times, in real mode.
void SimBiosWaitTicks(uint32_t ticks);

// Port writes since the last reset, in order. Only what the loader writes through PortWrite8/16 is
// recorded; the fake BIOS and the bridge act on the device models directly.
struct SimPortWrite { uint16_t port; uint16_t value; uint8_t width; };
const std::vector<SimPortWrite>& SimPortWrites();
void SimClearPortWrites();
void SimLogPortWrites(bool on);  // on after SimInit; the harness turns it off for long runs
// Empties the port-write and BIOS-call records (and restarts the port-write log) without touching
// a device: harnesses that feed one machine many inputs call it per input.
void SimClearRecords();

// Interrupts. The PIT raises IRQ 0 at 100 Hz of host time when SimStartClock() was called; tests
// usually leave it off and raise lines themselves. A raised line is delivered (IrqEntry) as soon as the
// CPU's interrupt flag is set and the line is unmasked at the modelled 8259 pair, or counted/forwarded
// by the modelled bridge when it arrives during a real-mode call.
// Each SimRaiseIrq is one interrupt, even while the line waits; PIT ticks that arrive while IRQ 0
// still waits are lost, as on a PC. Without the clock, simulated time only passes in HwHalt: a halt
// with interrupts on is the wait for the next PIT tick.
void SimRaiseIrq(uint32_t irq);
void SimStartClock();
void SimStopClock();
bool SimInterruptsEnabled();
uint8_t SimPicImr(int slave);    // current mask registers
uint8_t SimPicIrr(int slave);    // requests waiting
uint8_t SimPicIsr(int slave);    // in service (acknowledged, no end-of-interrupt yet)
uint8_t SimPicVectorBase(int slave);
uint16_t SimPitDivisor(int channel = 0);  // the reload value as written (0 stands for 65536)
uint8_t SimPitMode();            // the last control word written to port 0x43
uint32_t SimPitTicks();          // IRQ 0 edges the PIT produced since the last reset
uint32_t SimBiosTicks();         // ticks the BIOS's own IRQ 0 handler saw (it also counts in BDA 0x46C)
// Delivery hooks: what the CPU calls for an interrupt or a processor exception. nullptr restores
// the loader's IrqEntry / ExceptionEntry (SimInit does too). entry points at EIP, CS, EFLAGS with
// the eight pushad registers below, as the pc entry stubs lay them out.
typedef void (*SimIrqHook)(uint32_t irq, uint32_t* entry);
typedef void (*SimExceptionHook)(ExceptionFrame* frame);
void SimSetIrqHook(SimIrqHook hook);
void SimSetExceptionHook(SimExceptionHook hook);
// Turns host faults in loader or module code into processor exceptions: SIGILL vector 6, SIGFPE 0,
// SIGSEGV and SIGBUS 13, SIGTRAP 3. Off after SimInit (a test's own crash should stay a crash).
void SimTrapFaults(bool on);

// The real-mode bridge as the simulated loader set it up.
bool SimInRealMode();            // true while a BIOS routine runs (not while a mode-2 delivery runs)
uint32_t SimBridgeIrqMode(uint32_t irq);

// Processor tables and registers.
const void* SimGdtBase();
uint16_t SimGdtLimit();
const void* SimIdtBase();
uint16_t SimIdtLimit();
const std::vector<uint8_t>& SimGdtAtLoad();  // copies taken by HwLoadGdt / HwLoadIdt
const std::vector<uint8_t>& SimIdtAtLoad();
uint16_t SimCs();                // the selector HwReloadCs loaded
uint32_t SimFinitCount();

// VGA: text memory is at 0xB8000 in the mapped memory; the CRT controller and the mode are modelled.
uint8_t SimCrtRegister(uint8_t index);
uint16_t SimVgaRows();           // 25 or 50 after the INT 10h calls the fake BIOS served
// The text of the screen, one line per row (80 x rows), trailing blanks dropped, rows joined by '\n'.
// Character bytes are kept as they are, except that bytes below 0x20 become blanks.
std::string SimScreenText();
size_t SimScreenTextTo(char* buffer, size_t size);  // the same without allocating; returns the length

// Keyboard controller: bytes from the keyboard, each raising IRQ 1 when the controller takes it.
void SimKeyboardInput(uint8_t byte);
uint8_t SimKeyboardLeds();       // the last LED byte sent with command 0xED

// Machine reset requests (keyboard controller 0xFE, port 0x92 bit 0, triple fault) since the last reset.
uint32_t SimResetRequests();
// Process exit statuses when a stop happens outside SimCatchStop (after atexit handlers ran, with the
// screen text written to stderr first).
#define SIM_EXIT_RESET 3
#define SIM_EXIT_HALTED 4
// A stop: the machine resets (every reset request takes effect at once, as on a PC) or halts where no
// interrupt can end the halt (interrupt flag off, every line masked, or, without the clock, IRQ 0
// unable to get through), or stays idle beyond the idle limit below.
enum class SimStop { kNone, kReset, kHaltedForever };
// Runs fn(arg) and returns why it stopped the machine, or kNone when it returned.
SimStop SimCatchStop(void (*fn)(void* arg), void* arg);
template <typename F>
SimStop SimCatchStop(F&& f) {
  using Fn = std::remove_reference_t<F>;
  return SimCatchStop([](void* p) { (*static_cast<Fn*>(p))(); }, static_cast<void*>(&f));
}
// Outside SimCatchStop: true makes a halt for good wait for ever (until a signal ends the process)
// instead of exiting with SIM_EXIT_HALTED.
void SimSetHaltForeverBlocks(bool block);
// When not 0: a halt after this many PIT ticks of idleness counts as a halt for good. Idle means the
// CPU only halted and took timer ticks: no other interrupt, no BIOS call, no port write but the
// end-of-interrupt command, no change of the text on the screen.
void SimSetIdleHaltLimit(uint32_t ticks);

// SS as the loader sees it (module context is SS == 0x38).
void SimSetSs(uint16_t ss);
// CMOS clock: the time the modelled RTC shows. It stands still unless the clock runs
// (SimStartClock), then it advances with host time. weekday: 1 = Sunday.
struct SimRtcTime { int year, month, day, hour, minute, second, weekday; };
void SimSetRtc(const SimRtcTime& t);
SimRtcTime SimRtc();
// Holds the update-in-progress bit (bit 7 of register 0x0A) set, as during an RTC update.
void SimSetRtcUpdateInProgress(bool held);

// PCI configuration space (mechanism 1): bytes that reads return, 0xFF where nothing was set.
void SimPciSetConfig8(uint8_t bus, uint8_t devfn, uint8_t reg, uint8_t value);
// The factory-reset button: a chipset bit (bus 0, device-function 0x90, register 0x91, bit 0 reads 0
// while pressed) or a contact from RTS to RI of a UART slot (RI reads set while pressed and RTS is
// raised). Each SimResetButtonHold adds a span of PIT tick counts (SimPitTicks) [from_tick, until_tick)
// during which it is held. Wiring it anew, and SimResetDevices, let it go for good.
enum class SimButtonWiring { kNone, kPci, kUartRi };
void SimResetButtonWire(SimButtonWiring wiring, int uart_slot = 0);
void SimResetButtonHold(uint32_t from_tick, uint32_t until_tick);
// The speaker: each time its gate and data bits (port 0x61 bits 0 and 1) were on together, with the
// PIT tick counts at start and end (end 0 while it still sounds) and channel 2's reload value.
struct SimSpeakerTone { uint32_t on_tick, off_tick; uint16_t divisor; };
const std::vector<SimSpeakerTone>& SimSpeakerTones();
