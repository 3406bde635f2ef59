// The real-mode bridge and the real-mode side of the machine: the vector table with the bridge's
// forwarders and IRQ handlers in it, bridge modes and pending counts, and the BIOS call itself.
#include "loader/platform/sim/sim_internal.h"

namespace {
constexpr uint32_t kBridgeBase = 0x7C00;
constexpr uint32_t kBridgeSize = 5606;
constexpr uint16_t kBridgeSegment = 0x07C0;
constexpr uint16_t kBridgeCode32 = 0x28;
constexpr uint16_t kStackTop = 0x152A;
// Layout of the copied block: entry table, entry points, IRQ handlers, forwarders, the INT used to
// deliver to protected mode.
constexpr uint32_t kEntryTable[7] = {0x0100, 0x0180, 0x01A0, 0x01C0, 0, 0x01E0, 0x0200};
constexpr uint16_t kIrqHandlers = 0x0300, kIrqHandlerSize = 0x20;
constexpr uint16_t kForwarders = 0x0500, kForwarderSize = 8;
constexpr uint16_t kProtectedInt = 0x0600;

uint8_t g_mode[16];
uint16_t g_pending[16];
uint32_t g_saved_vector[16];
bool g_real = false;  // a BIOS routine runs

uint8_t RealModeVector(uint32_t irq) { return static_cast<uint8_t>(irq < 8 ? 0x08 + irq : 0x70 + irq - 8); }
uint32_t HandlerOf(uint32_t irq) { return sim::Far(kBridgeSegment, static_cast<uint16_t>(kIrqHandlers + irq * kIrqHandlerSize)); }
uint32_t ForwarderOf(uint32_t n) { return sim::Far(kBridgeSegment, static_cast<uint16_t>(kForwarders + n * kForwarderSize)); }

// Which of count slots of the given size at base within the bridge the far pointer names, or -1.
int BridgeSlot(uint32_t far_pointer, uint16_t base, uint16_t size, int count) {
  if (far_pointer >> 16 != kBridgeSegment) return -1;
  uint16_t offset = static_cast<uint16_t>(far_pointer);
  if (offset < base || (offset - base) % size) return -1;
  int slot = (offset - base) / size;
  return slot < count ? slot : -1;
}

struct RealModeScope {
  bool saved;
  explicit RealModeScope(bool real) : saved(g_real) { g_real = real; }
  ~RealModeScope() { g_real = saved; }
};

void Execute(uint32_t far_pointer, RealModeRegs& regs);

// Mode 2: back to protected mode, through the bridge's own INT, with interrupts off.
void DeliverToProtectedMode(uint32_t irq) {
  RealModeScope protected_mode(false);
  sim::CallIrqHook(irq, kProtectedInt + 2, kBridgeCode32, 0x2, nullptr);
}

void BridgeIrq(uint32_t irq) {
  if (g_mode[irq] == 1) {
    if (g_pending[irq] != 0xFFFF) ++g_pending[irq];
  } else if (g_mode[irq] == 2) {
    DeliverToProtectedMode(irq);
  }
  if (irq == 1) {
    // The BIOS never sees the keyboard: its scan codes stay for the loader's driver.
    sim::PicWrite(0x20, 0x20);
    return;
  }
  RealModeRegs interrupted{};
  Execute(g_saved_vector[irq], interrupted);
}

void Execute(uint32_t far_pointer, RealModeRegs& regs) {
  uint8_t vector;
  int slot;
  if ((slot = BridgeSlot(far_pointer, kForwarders, kForwarderSize, 8)) >= 0) {
    sim::RealModeInterrupt(static_cast<uint8_t>(0x08 + slot), regs);
  } else if ((slot = BridgeSlot(far_pointer, kIrqHandlers, kIrqHandlerSize, 16)) >= 0) {
    BridgeIrq(static_cast<uint32_t>(slot));
  } else if (sim::IsBiosEntry(far_pointer, &vector)) {
    sim::BiosRun(vector, regs);
  }
  // Anything else is code the model does not know; it returns at once.
}
}  // namespace

namespace sim {
void BridgeReset() {
  for (int i = 0; i < 16; ++i) {
    g_mode[i] = 0;
    g_pending[i] = 0;
    g_saved_vector[i] = 0;
  }
  g_real = false;
}

bool InRealMode() { return g_real; }
void SetInRealMode(bool real) { g_real = real; }

void RealModeInterrupt(uint8_t vector, RealModeRegs& regs) { Execute(Peek32(vector * 4u), regs); }

void RealModeDeliver() {
  for (;;) {
    TakeClockTick();
    uint8_t vector;
    if (PicAcknowledge(&vector) < 0) return;
    RealModeRegs interrupted{};
    RealModeInterrupt(vector, interrupted);
  }
}
}  // namespace sim

void SimBiosWaitTicks(uint32_t ticks) {
  SIM_SECTION;
  for (uint32_t i = 0; i < ticks; ++i) {
    sim::PitEdge();
    if (g_real) sim::RealModeDeliver();
  }
}

bool SimInRealMode() { return g_real; }
uint32_t SimBridgeIrqMode(uint32_t irq) { return irq < 16 ? g_mode[irq] : 0; }

void HwBridgeInstall() {
  static const uint8_t kZero[kBridgeSize] = {};
  PhysWrite(kBridgeBase, kZero, kBridgeSize);
  PhysWrite(kBridgeBase, kEntryTable, sizeof(kEntryTable));
  sim::BridgeReset();
}

void HwBridgeInitHighVectors() {
  // In real mode the master still raises 80h-87h; each forwarder issues INT 08h-0Fh.
  for (uint32_t n = 0; n < 8; ++n) sim::Poke32((0x80 + n) * 4, ForwarderOf(n));
}

void HwBridgeHookIrq(uint32_t irq) {
  if (irq >= 16) return;
  uint32_t slot = RealModeVector(irq) * 4u;
  uint32_t current = sim::Peek32(slot);
  if (current == HandlerOf(irq)) return;  // hooked already: keep the BIOS's vector
  g_saved_vector[irq] = current;
  sim::Poke32(slot, HandlerOf(irq));
}

void HwBridgeSetIrqMode(uint32_t irq, uint32_t mode) {
  if (irq < 16) g_mode[irq] = static_cast<uint8_t>(mode);
}

uint32_t HwBridgeGetPending(uint32_t irq) { return irq < 16 ? g_pending[irq] : 0; }

void HwBridgeResetPending(uint32_t irq) {
  if (irq < 16) g_pending[irq] = 0;
}

void HwRealModeCall(uint8_t intno, const RealModeRegs* in, RealModeRegs* out) {
  SIM_SECTION;
  sim::CountActivity();
  sim::RecordBiosCall(intno, *in);
  const uint32_t ticks = sim::TakeBiosCallDuration();
  RealModeRegs regs = *in;
  regs.flags = 0x0202;  // the BIOS routine runs with interrupts on
  {
    RealModeScope real_mode(true);
    sim::RealModeDeliver();  // what waited while protected mode held interrupts off
    sim::RealModeInterrupt(intno, regs);
    SimBiosWaitTicks(ticks);
    sim::RealModeDeliver();
  }
  regs.esp = kStackTop;
  regs.ss = regs.cs = kBridgeSegment;
  regs.flags = static_cast<uint16_t>(regs.flags & ~sim::kIfFlag);
  *out = regs;
}
