// 8250-family UARTs (8250, 16450, 16550, 16550A, 16750) with a peer terminal behind each: registers,
// FIFOs, interrupt identification and the interrupt line, modem lines, and a peer that may honour
// flow control. Storage is fixed: register accesses happen inside interrupts, which must not allocate.
#include <string.h>
#include "loader/platform/sim/sim_internal.h"
#include "loader/platform/sim/sim_io.h"
#include <time.h>

namespace {
constexpr int kSlots = 4;
constexpr uint32_t kFifoSize = 16;
constexpr uint32_t kSentSize = 1u << 20;
constexpr uint32_t kPeerSize = 1u << 16;
constexpr uint8_t kXon = 0x11, kXoff = 0x13;
enum : uint8_t { kIerRx = 0x01, kIerTx = 0x02, kIerLine = 0x04, kIerModem = 0x08 };
enum : uint8_t { kMcrRts = 0x02, kMcrOut2 = 0x08 };
enum : uint8_t { kLsrData = 0x01, kLsrOverrun = 0x02, kLsrThre = 0x20, kLsrTemt = 0x40 };
enum : uint8_t { kMsrRi = 0x40, kMsrTeri = 0x04 };

// A byte queue of fixed capacity.
template <uint32_t N>
struct Queue {
  uint8_t data[N];
  uint32_t head, count;
  void Clear() { head = count = 0; }
  bool Full(uint32_t limit = N) const { return count >= limit; }
  void Push(uint8_t b) { data[(head + count++) % N] = b; }
  uint8_t Pop() {
    uint8_t b = data[head];
    head = (head + 1) % N;
    --count;
    return b;
  }
};

struct Uart {
  SimUartType type;
  uint16_t base;
  uint8_t irq;
  uint8_t ier, lcr, mcr, scr, dll, dlm, fcr_written;
  bool fifo_on, fifo64;
  uint8_t line_errors;  // LSR bits 1-4 until LSR is read
  uint8_t lines;        // MSR bits 4-7 as the peer drives them
  uint8_t deltas;       // MSR bits 0-3 until MSR is read
  bool thre_pending;
  bool intr;            // the interrupt output, for edge detection
  bool hold, ri_follows_rts;
  Queue<kFifoSize> rx, tx;
  SimUartPeerFlow peer_flow;
  bool peer_stopped;  // the loader sent XOFF
  Queue<kPeerSize> peer;
  uint32_t rx_overruns, tx_overruns;
  uint32_t sent_count;
  bool line_rate;       // bytes take their time on the line
  bool shifting;        // a byte is in the shift register
  uint8_t shift_byte;
  uint64_t shift_done;  // host time (ns) when it has left
  uint8_t sent[kSentSize];
};
Uart g_uarts[kSlots];
// Devices on the lines instead of terminals; outside the UART state, since they survive a reset.
SimUartDeviceFn g_devices[kSlots];

uint8_t IrqOf(uint16_t base) {
  if (base == 0x3F8 || base == 0x3E8) return 4;
  if (base == 0x2F8 || base == 0x2E8) return 3;
  return 0;
}

bool HasFifo(const Uart& u) { return u.type >= SimUartType::k16550; }
uint32_t FifoDepth(const Uart& u) { return u.fifo_on ? kFifoSize : 1; }

// Interrupt identification: line status, received data, transmitter empty, modem status.
uint8_t PendingSource(const Uart& u) {
  if ((u.ier & kIerLine) && u.line_errors) return 0x06;
  if ((u.ier & kIerRx) && u.rx.count) return 0x04;
  if ((u.ier & kIerTx) && u.thre_pending) return 0x02;
  if ((u.ier & kIerModem) && u.deltas) return 0x00;
  return 0x01;
}

// The 8259 inputs are edge-triggered: a request only when the output rises.
void UpdateInterrupt(Uart& u) {
  bool on = (u.mcr & kMcrOut2) && PendingSource(u) != 0x01;
  if (on && !u.intr && u.irq) sim::PicRaise(u.irq, false);
  u.intr = on;
}

bool PeerMaySend(const Uart& u) {
  switch (u.peer_flow) {
    case SimUartPeerFlow::kRtsCts: return (u.mcr & kMcrRts) != 0;
    case SimUartPeerFlow::kXonXoff: return !u.peer_stopped;
    default: return true;
  }
}

void ReceiveFromPeer(Uart& u, uint8_t b) {
  if (u.rx.Full(FifoDepth(u))) {
    u.line_errors |= kLsrOverrun;
    ++u.rx_overruns;
  } else {
    u.rx.Push(b);
  }
}

// What the peer held back goes out as soon as the FIFO and the flow control allow.
void PeerCatchUp(Uart& u) {
  while (u.peer.count && PeerMaySend(u) && !u.rx.Full(FifoDepth(u))) u.rx.Push(u.peer.Pop());
}

void Transmit(Uart& u, uint8_t b) {
  if (u.sent_count < kSentSize) u.sent[u.sent_count++] = b;
  if (SimUartDeviceFn device = g_devices[&u - g_uarts]) device(static_cast<int>(&u - g_uarts), b);
  if (u.peer_flow == SimUartPeerFlow::kXonXoff && (b == kXon || b == kXoff)) {
    u.peer_stopped = b == kXoff;
    PeerCatchUp(u);
  }
}

uint64_t NowNs() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// Ten bits a character (start, eight data, stop) at 115200 / divisor baud.
uint64_t ByteNs(const Uart& u) {
  uint32_t divisor = static_cast<uint32_t>(u.dll | (u.dlm << 8));
  if (!divisor) divisor = 65536;
  return 10ull * divisor * 1000000000ull / 115200u;
}

// At line rate: what has had the time to leave is sent; the next queued byte follows at once.
void Advance(Uart& u) {
  if (!u.line_rate) return;
  uint64_t now = NowNs();
  for (;;) {
    if (u.shifting) {
      if (now < u.shift_done) return;
      Transmit(u, u.shift_byte);
      u.shifting = false;
    }
    if (!u.tx.count) return;
    u.shift_byte = u.tx.Pop();
    u.shifting = true;
    u.shift_done = (u.shift_done + ByteNs(u) > now ? u.shift_done : now) + ByteNs(u);
    if (!u.tx.count) u.thre_pending = true;
  }
}

void SendHeld(Uart& u) {
  bool had = u.tx.count != 0;
  while (u.tx.count) Transmit(u, u.tx.Pop());
  if (had) u.thre_pending = true;
}

void SetLines(Uart& u, uint8_t lines) {
  uint8_t changed = static_cast<uint8_t>((u.lines ^ lines) & 0xF0);
  if (changed & 0x10) u.deltas |= 0x01;
  if (changed & 0x20) u.deltas |= 0x02;
  if ((u.lines & kMsrRi) && !(lines & kMsrRi)) u.deltas |= kMsrTeri;
  if (changed & 0x80) u.deltas |= 0x08;
  u.lines = static_cast<uint8_t>(lines & 0xF0);
}

void Reset(Uart& u, uint16_t base, SimUartType type) {
  u.type = type;
  u.base = base;
  u.irq = IrqOf(base);
  u.ier = u.lcr = u.mcr = u.scr = u.dll = u.dlm = u.fcr_written = 0;
  u.fifo_on = u.fifo64 = false;
  u.line_errors = 0;
  u.lines = 0xB0;  // a terminal that is there: DCD, DSR, CTS
  u.deltas = 0;
  u.thre_pending = false;
  u.intr = false;
  u.hold = u.ri_follows_rts = false;
  u.rx.Clear();
  u.tx.Clear();
  u.peer_flow = SimUartPeerFlow::kNone;
  u.peer_stopped = false;
  u.peer.Clear();
  u.rx_overruns = u.tx_overruns = 0;
  u.sent_count = 0;
  u.line_rate = u.shifting = false;
  u.shift_done = 0;
}

Uart* Decoding(uint16_t port) {
  for (Uart& u : g_uarts)
    if (u.type != SimUartType::kNone && port >= u.base && port < u.base + 8) return &u;
  return nullptr;
}

uint8_t Read(Uart& u, int reg) {
  const bool dlab = (u.lcr & 0x80) != 0;
  switch (reg) {
    case 0: {
      if (dlab) return u.dll;
      uint8_t b = u.rx.count ? u.rx.Pop() : 0;
      PeerCatchUp(u);
      return b;
    }
    case 1: return dlab ? u.dlm : u.ier;
    case 2: {
      uint8_t source = PendingSource(u);
      if (source == 0x02) u.thre_pending = false;
      uint8_t fifo = 0;
      if (u.fifo_on) {
        if (u.type == SimUartType::k16550) fifo = 0x80;  // the first 16550 shows one FIFO bit
        else if (u.type >= SimUartType::k16550A) fifo = 0xC0;
        if (u.type == SimUartType::k16750 && u.fifo64) fifo |= 0x20;
      }
      return static_cast<uint8_t>(fifo | source);
    }
    case 3: return u.lcr;
    case 4: return u.mcr;
    case 5: {
      uint8_t lsr = u.line_errors;
      u.line_errors = 0;
      if (u.rx.count) lsr |= kLsrData;
      Advance(u);
      if (!u.tx.count) lsr |= u.shifting ? kLsrThre : kLsrThre | kLsrTemt;
      return lsr;
    }
    case 6: {
      uint8_t msr = static_cast<uint8_t>(u.lines | u.deltas);
      if (sim::ResetButtonOnUart(static_cast<int>(&u - g_uarts))) {
        msr = static_cast<uint8_t>(msr & ~kMsrRi);
        if ((u.mcr & kMcrRts) && sim::ResetButtonPressed()) msr |= kMsrRi;
      }
      u.deltas = 0;
      return msr;
    }
    default: return u.type == SimUartType::k8250 ? 0xFF : u.scr;
  }
}

void Write(Uart& u, int reg, uint8_t v) {
  const bool dlab = (u.lcr & 0x80) != 0;
  switch (reg) {
    case 0:
      if (dlab) {
        u.dll = v;
      } else if (u.line_rate && !u.hold) {
        Advance(u);
        if (u.tx.Full(FifoDepth(u))) {
          ++u.tx_overruns;
        } else {
          u.tx.Push(v);
          u.thre_pending = false;
          if (!u.shifting) u.shift_done = 0;
          Advance(u);
        }
      } else if (!u.hold) {
        Transmit(u, v);
        u.thre_pending = true;
      } else if (u.tx.Full(FifoDepth(u))) {
        ++u.tx_overruns;
      } else {
        u.tx.Push(v);
        u.thre_pending = false;
      }
      break;
    case 1:
      if (dlab) {
        u.dlm = v;
      } else {
        // Enabling the transmitter interrupt with the holding register empty raises it at once.
        if ((v & kIerTx) && !(u.ier & kIerTx) && !u.tx.count) u.thre_pending = true;
        u.ier = v & 0x0F;
      }
      break;
    case 2:
      u.fcr_written = v;
      if (!HasFifo(u)) break;
      u.fifo_on = (v & 0x01) != 0;
      u.fifo64 = u.type == SimUartType::k16750 && (v & 0x20);
      if (!u.fifo_on || (v & 0x02)) u.rx.Clear();
      if (!u.fifo_on || (v & 0x04)) u.tx.Clear();
      break;
    case 3: u.lcr = v; break;
    case 4: {
      u.mcr = v & 0x1F;
      if (u.ri_follows_rts) SetLines(u, static_cast<uint8_t>((u.lines & ~kMsrRi) | ((u.mcr & kMcrRts) ? kMsrRi : 0)));
      PeerCatchUp(u);
      break;
    }
    case 5: case 6: break;  // read-only here
    default:
      if (u.type != SimUartType::k8250) u.scr = v;
      break;
  }
}

Uart& Slot(int slot) { return g_uarts[slot & (kSlots - 1)]; }
}  // namespace

bool SimUartPortRead(uint16_t port, int width, uint32_t* value) {
  Uart* u = width == 1 ? Decoding(port) : nullptr;
  if (!u) return false;
  *value = Read(*u, port - u->base);
  UpdateInterrupt(*u);
  return true;
}

bool SimUartPortWrite(uint16_t port, int width, uint32_t value) {
  Uart* u = width == 1 ? Decoding(port) : nullptr;
  if (!u) return false;
  Write(*u, port - u->base, static_cast<uint8_t>(value));
  UpdateInterrupt(*u);
  return true;
}

void SimUartResetDevices() {
  Reset(g_uarts[0], 0x3F8, SimUartType::k16550A);
  Reset(g_uarts[1], 0x2F8, SimUartType::k16550A);
  Reset(g_uarts[2], 0x3E8, SimUartType::kNone);
  Reset(g_uarts[3], 0x2E8, SimUartType::kNone);
}

void SimUartSetup(int slot, uint16_t base, SimUartType type) {
  SIM_SECTION;
  Reset(Slot(slot), base, type);
}

uint16_t SimUartDivisor(int slot) { return static_cast<uint16_t>(Slot(slot).dll | (Slot(slot).dlm << 8)); }
uint8_t SimUartLcr(int slot) { return Slot(slot).lcr; }
uint8_t SimUartIer(int slot) { return Slot(slot).ier; }
uint8_t SimUartMcr(int slot) { return Slot(slot).mcr; }
uint8_t SimUartFcr(int slot) { return Slot(slot).fcr_written; }

void SimUartSetLineRate(int slot, bool on) {
  SIM_SECTION;
  Uart& u = Slot(slot);
  SendHeld(u);
  u.line_rate = on;
  u.shifting = false;
  u.shift_done = 0;
}

namespace sim {
void UartTick() {
  for (Uart& u : g_uarts) {
    if (!u.line_rate) continue;
    Advance(u);
    UpdateInterrupt(u);
  }
}

void UartMachineReset() {
  for (Uart& u : g_uarts) {
    if (!u.line_rate) continue;
    Advance(u);
    u.tx.Clear();  // what had not left yet dies with the reset
    u.shifting = false;
  }
}
}  // namespace sim

void SimUartHoldTransmitter(int slot, bool hold) {
  SIM_SECTION;
  Uart& u = Slot(slot);
  u.hold = hold;
  if (!hold) SendHeld(u);
  UpdateInterrupt(u);
}

std::string SimUartTransmitted(int slot) {
  const Uart& u = Slot(slot);
  return std::string(reinterpret_cast<const char*>(u.sent), u.sent_count);
}

std::string SimUartTakeTransmitted(int slot) {
  SIM_SECTION;
  std::string s = SimUartTransmitted(slot);
  Slot(slot).sent_count = 0;
  return s;
}

void SimUartAttachDevice(int slot, SimUartDeviceFn device) { g_devices[slot & (kSlots - 1)] = device; }

uint32_t SimUartTransmitOverruns(int slot) { return Slot(slot).tx_overruns; }

void SimUartSetPeerFlow(int slot, SimUartPeerFlow flow) {
  SIM_SECTION;
  Uart& u = Slot(slot);
  u.peer_flow = flow;
  u.peer_stopped = false;
  PeerCatchUp(u);
  UpdateInterrupt(u);
}

size_t SimUartTakeTransmittedTo(int slot, char* buffer, size_t size) {
  SIM_SECTION;
  Uart& u = Slot(slot);
  size_t n = size < u.sent_count ? size : u.sent_count;
  memcpy(buffer, u.sent, n);
  memmove(u.sent, u.sent + n, u.sent_count - n);
  u.sent_count -= static_cast<uint32_t>(n);
  return n;
}

void SimUartReceive(int slot, const std::string& bytes) { SimUartReceiveBytes(slot, bytes.data(), bytes.size()); }

void SimUartReceiveBytes(int slot, const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const char c = bytes[i];
    SIM_SECTION;  // one byte per step: an enabled interrupt is taken when the step ends
    Uart& u = Slot(slot);
    if (u.type == SimUartType::kNone) return;
    if (u.peer.count || !PeerMaySend(u)) {
      if (!u.peer.Full()) u.peer.Push(static_cast<uint8_t>(c));
      PeerCatchUp(u);
    } else {
      ReceiveFromPeer(u, static_cast<uint8_t>(c));
    }
    UpdateInterrupt(u);
  }
}

uint32_t SimUartReceiveOverruns(int slot) { return Slot(slot).rx_overruns; }
uint32_t SimUartPeerWaiting(int slot) { return Slot(slot).peer.count; }

uint32_t SimUartReceiveRoom(int slot) {
  const Uart& u = Slot(slot);
  if (u.type == SimUartType::kNone || u.peer.count) return 0;
  uint32_t depth = FifoDepth(u);
  return u.rx.count < depth ? depth - u.rx.count : 0;
}

void SimUartSetModemLines(int slot, uint8_t lines) {
  SIM_SECTION;
  Uart& u = Slot(slot);
  SetLines(u, lines);
  UpdateInterrupt(u);
}

void SimUartSetRiFollowsRts(int slot, bool on) {
  SIM_SECTION;
  Uart& u = Slot(slot);
  u.ri_follows_rts = on;
  if (on) SetLines(u, static_cast<uint8_t>((u.lines & ~kMsrRi) | ((u.mcr & kMcrRts) ? kMsrRi : 0)));
  UpdateInterrupt(u);
}
