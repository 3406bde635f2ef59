// Test and harness interface of the simulated PC (only tests, sim/main.cpp and bench/ include this).
#pragma once
#include <stdint.h>
#include <vector>

// Maps the PC's physical memory (0x10000 .. top) and resets every device model. Safe to call again:
// later calls reset the devices and zero low memory, the mapping stays. top defaults to 128 MiB.
void SimInit(uint32_t memory_top = 0x08000000u);
void SimResetDevices();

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
// Every RealModeInt the fake BIOS served since the last reset: interrupt number and input registers.
struct SimBiosCall { uint8_t intno; uint32_t eax, ebx, ecx, edx; };
const std::vector<SimBiosCall>& SimBiosCalls();
// Makes the next BIOS call take this many timer ticks (the PIT keeps running during it).
void SimBiosCallDuration(uint32_t ticks);

// Port writes since the last reset, in order.
struct SimPortWrite { uint16_t port; uint16_t value; uint8_t width; };
const std::vector<SimPortWrite>& SimPortWrites();
void SimClearPortWrites();

// Interrupts. The PIT raises IRQ 0 at 100 Hz of host time when SimStartClock() was called; tests
// usually leave it off and raise lines themselves. A raised line is delivered (IrqEntry) as soon as the
// CPU's interrupt flag is set and the line is unmasked at the modelled 8259 pair, or counted/forwarded
// by the modelled bridge when it arrives during a real-mode call.
void SimRaiseIrq(uint32_t irq);
void SimStartClock();
void SimStopClock();
bool SimInterruptsEnabled();
uint8_t SimPicImr(int slave);    // current mask registers
uint8_t SimPicVectorBase(int slave);
uint16_t SimPitDivisor();
uint8_t SimPitMode();            // the last control word written to port 0x43
uint32_t SimBiosTicks();         // ticks the BIOS's own IRQ 0 handler saw (BDA 0x46C)

// VGA: text memory is at 0xB8000 in the mapped memory; the CRT controller and the mode are modelled.
uint8_t SimCrtRegister(uint8_t index);
uint16_t SimVgaRows();           // 25 or 50 after the INT 10h calls the fake BIOS served
// Machine reset requests (keyboard controller 0xFE, port 0x92 bit 0, triple fault) since the last reset.
uint32_t SimResetRequests();
// SS as the loader sees it (module context is SS == 0x38).
void SimSetSs(uint16_t ss);
// CMOS clock: the time the modelled RTC shows.
struct SimRtcTime { int year, month, day, hour, minute, second, weekday; };
void SimSetRtc(const SimRtcTime& t);
