// Internal interfaces between the parts of the simulated PC: CPU, device models, bridge, fake BIOS.
#pragma once
#include <stdint.h>
#include <ucontext.h>
#include "loader/platform/hw.h"
#include "loader/platform/sim/simtest.h"

namespace sim {

// Device-model critical section. While one is open, the clock signal only notes its tick; the tick is
// taken and pending interrupts are delivered when the outermost one closes (like an instruction that
// completes before the interrupt is taken). eip is what the interrupt frame shows as interrupted code.
void Enter();
void Leave(uint32_t eip);
class Section {
 public:
  explicit Section(const void* caller) : eip_(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(caller))) {
    Enter();
  }
  // A reset requested by an interrupt taken here unwinds to SimCatchStop through this destructor.
  ~Section() noexcept(false) { Leave(eip_); }
  Section(const Section&) = delete;
  Section& operator=(const Section&) = delete;

 private:
  uint32_t eip_;
};
#define SIM_SECTION ::sim::Section sim_section_(__builtin_return_address(0))

// CPU.
void CpuReset();
[[noreturn]] void Stop(SimStop why);
[[noreturn]] void RequestReset();
void CountActivity();                  // something happened that makes the machine not idle
void TakeClockTick();                  // a clock signal noted during a section becomes an IRQ 0 edge
void CallIrqHook(uint32_t irq, uint32_t eip, uint16_t cs, uint32_t eflags, const ucontext_t* uc);
void ClockSignal(const ucontext_t* uc);  // from the SIGALRM handler
void InstallClockHandler();
void ClearResetRequests();

// Memory.
uint32_t MemoryTop();
uint8_t Peek8(uint32_t addr);
uint16_t Peek16(uint32_t addr);
uint32_t Peek32(uint32_t addr);
void Poke16(uint32_t addr, uint16_t value);
void Poke32(uint32_t addr, uint32_t value);

// 8259 pair. Raising with queue counts every raise; without, a raise while one waits is lost.
void PicReset();
void PicRaise(uint32_t irq, bool queue);
bool PicPending();                     // a line would be acknowledged now
bool PicAllMasked();                   // no line can get through
int PicAcknowledge(uint8_t* vector);   // the IRQ taken (0-15) and its vector, or -1
uint8_t PicRead(uint16_t port);
void PicWrite(uint16_t port, uint8_t value);

// 8254 timer, speaker port and the host clock behind channel 0.
void PitReset();
void PitEdge();                        // channel 0 output: one IRQ 0 edge
void UartTick();                       // UARTs at line rate move on with host time
void UartMachineReset();               // a machine reset loses what they had not sent
void SetInRealMode(bool real);         // for a stop that jumps out of a BIOS routine
void ForgetModuleFrames();             // the module stack's frames are abandoned (a leave, a stop)
bool ClockRunning();
uint8_t PitRead(uint16_t port);
void PitWrite(uint16_t port, uint8_t value);
uint8_t SpeakerRead(uint16_t port);
void SpeakerWrite(uint16_t port, uint8_t value);

// PCI configuration mechanism 1 (0xCF8 address, 0xCFC-0xCFF data) and the factory-reset button.
bool PciPortRead(uint16_t port, int width, uint32_t* value);
bool PciPortWrite(uint16_t port, int width, uint32_t value);
void PciReset();
bool ResetButtonPressed();             // now, by the PIT's tick count
bool ResetButtonOnUart(int slot);      // the button bridges RTS to RI on this UART

// Keyboard controller and system control port A.
void KbcReset();
uint8_t KbcRead(uint16_t port);
void KbcWrite(uint16_t port, uint8_t value);
uint8_t SysCtlRead(uint16_t port);
void SysCtlWrite(uint16_t port, uint8_t value);

// CMOS and RTC.
void CmosReset();
void CmosResetTime();
void CmosClockStarted();
void CmosClockStopped();
uint8_t CmosRead(uint16_t port);
void CmosWrite(uint16_t port, uint8_t value);

// VGA.
void VgaReset();
uint8_t VgaRead(uint16_t port);
void VgaWrite(uint16_t port, uint8_t value);
void VgaSetMode(uint8_t mode);
void VgaSetFontRows(uint16_t rows);
void VgaSetCursorShape(uint8_t start, uint8_t end);
void VgaSetCursor(uint8_t page, uint8_t row, uint8_t column);
void VgaTeletype(uint8_t ch);
uint32_t VgaTextHash();

// Bridge and the real-mode interrupt path.
void BridgeReset();
void RealModeInterrupt(uint8_t vector, RealModeRegs& regs);  // INT vector in real mode
void RealModeDeliver();                // takes every interrupt the controllers let through now
bool InRealMode();

// Fake BIOS.
void BiosReset();
void BiosRun(uint8_t vector, RealModeRegs& regs);
uint32_t BiosEntry(uint8_t vector);    // segment:offset of the BIOS's routine of a vector
bool IsBiosEntry(uint32_t far_pointer, uint8_t* vector);
uint32_t TakeBiosCallDuration();
void RecordBiosCall(uint8_t intno, const RealModeRegs& regs);
void ClearBiosCalls();

// Ports.
void ClearPortWrites();

constexpr uint32_t kIfFlag = 0x200;
constexpr uint16_t kCarryFlag = 0x0001;
inline uint32_t Far(uint16_t segment, uint16_t offset) { return (uint32_t{segment} << 16) | offset; }

}  // namespace sim
