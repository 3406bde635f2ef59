// Serial ports: finding the UARTs at start-up, opening and closing them, the interrupt-driven
// receive and transmit rings with their flow control, polled output, modem lines.
#include "loader/console/input.h"
#include "loader/base/lib.h"
#include "loader/platform/platform.h"

namespace {
// Registers, as offsets from the base port.
enum : uint16_t {
  UART_DATA = 0, UART_IER = 1, UART_IIR = 2, UART_FCR = 2, UART_LCR = 3, UART_MCR = 4, UART_LSR = 5,
  UART_MSR = 6, UART_SCR = 7,
};
enum : uint8_t {
  UART_IER_RX = 0x01, UART_IER_TX = 0x02, UART_IER_MODEM = 0x08,
  UART_MCR_DTR = 0x01, UART_MCR_RTS = 0x02, UART_MCR_OUT2 = 0x08,
  UART_LSR_DATA = 0x01, UART_LSR_THRE = 0x20, UART_LSR_TEMT = 0x40,
  UART_MSR_CTS = 0x10, UART_MSR_RI = 0x40,
};
constexpr uint8_t kXon = 0x11, kXoff = 0x13;
constexpr uint16_t kThrottleAbove = 0x600, kReleaseBelow = 0x200;
// Bounds for hardware that stops answering: reads of a status register while waiting for one byte,
// bytes taken in one receive pass, passes of one interrupt.
constexpr uint32_t kStatusPolls = 100000;
constexpr int kBytesPerPass = 256;
constexpr int kPassesPerInterrupt = 64;
constexpr uint32_t kBiosComBases = 0x400;
constexpr uint32_t kMaxPresent = 4;
constexpr uint32_t kClock = 115200;  // the divisor latch counts in units of this rate
constexpr uint16_t kStandardBases[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};

SerialPort g_ports[SERIAL_PORTS];
uint32_t g_present = 0;

uint8_t In(uint32_t base, uint16_t reg) { return PortRead8(static_cast<uint16_t>(base + reg)); }
void Out(uint32_t base, uint16_t reg, uint8_t v) { PortWrite8(static_cast<uint16_t>(base + reg), v); }
uint8_t In(const SerialPort& p, uint16_t reg) { return In(p.base, reg); }
void Out(const SerialPort& p, uint16_t reg, uint8_t v) { Out(p.base, reg, v); }

// Read-modify-write of IER and MCR; callers hold interrupts masked.
void IerChange(const SerialPort& p, uint8_t set, uint8_t clear) {
  uint8_t ier = In(p, UART_IER);
  uint8_t want = static_cast<uint8_t>((ier | set) & ~clear);
  if (want != ier) Out(p, UART_IER, want);
}

void ModemControl(const SerialPort& p, uint8_t bit, bool on) {
  uint8_t mcr = In(p, UART_MCR);
  Out(p, UART_MCR, static_cast<uint8_t>(on ? mcr | bit : mcr & ~bit));
}

bool ThrEmpty(const SerialPort& p) { return (In(p, UART_LSR) & UART_LSR_THRE) != 0; }
bool CtsSet(const SerialPort& p) { return (In(p, UART_MSR) & UART_MSR_CTS) != 0; }

// Busy-waits for the transmitter (and, with RTS/CTS, for the peer's CTS), at most kStatusPolls reads.
bool WaitReadyToSend(const SerialPort& p, bool need_cts) {
  for (uint32_t i = 0; i < kStatusPolls; ++i)
    if (ThrEmpty(p) && (!need_cts || CtsSet(p))) return true;
  return false;
}

// The ring keeps the newest SERIAL_TX_RING bytes: when full, the oldest unsent byte goes.
void TxAppend(SerialPort& p, uint8_t byte) {
  if (p.tx_count == p.tx_size) p.tx_read = (p.tx_read + 1) % p.tx_size;
  p.tx_ring[p.tx_write] = byte;
  p.tx_write = (p.tx_write + 1) % p.tx_size;
  if (p.tx_count < p.tx_size) p.tx_count = p.tx_count + 1;
}

uint8_t TxTake(SerialPort& p) {
  uint8_t byte = p.tx_ring[p.tx_read];
  p.tx_read = (p.tx_read + 1) % p.tx_size;
  p.tx_count = p.tx_count - 1;
  return byte;
}

bool MayTransmit(const SerialPort& p) {
  if (p.flow == FLOW_RTS_CTS) return CtsSet(p);
  return !(p.flow == FLOW_XON_XOFF && p.xoff_received);
}

// Interrupt mode: moves queued bytes while the transmitter takes them and the peer allows it.
void SendQueued(SerialPort& p) {
  while (p.tx_count && ThrEmpty(p) && MayTransmit(p)) Out(p, UART_DATA, TxTake(p));
}

// Until the last byte has left the shift register, at most kStatusPolls reads.
void WaitLineEmpty(const SerialPort& p) {
  for (uint32_t i = 0; i < kStatusPolls && !(In(p, UART_LSR) & UART_LSR_TEMT); ++i) {
  }
}

// Polled mode: everything queued goes out now, and has left the line when this returns (a restart
// follows, which would cut the last byte); a line that stays busy loses the rest.
void PolledDrain(SerialPort& p) {
  while (p.tx_count) {
    if (!WaitReadyToSend(p, p.flow == FLOW_RTS_CTS)) {
      p.tx_read = p.tx_write = 0;
      p.tx_count = 0;
      return;
    }
    Out(p, UART_DATA, TxTake(p));
  }
  WaitLineEmpty(p);
}

// Before a close: what is still queued goes out, and the last byte leaves the shift register
// before the line settings change (a module's last lines would otherwise be lost on a real, timed
// line). At most about a second of it, the newest; none while the peer's XOFF holds the line. One
// byte at a time with interrupts off, waiting between with them as the caller had them, so that
// ticks go on during a long tail.
void FinishSending(SerialPort& p) {
  uint32_t saved = HwSaveDisableInterrupts();
  const uint32_t keep = p.baud / 10 + 16;
  while (p.tx_count > keep) TxTake(p);
  const bool held = p.flow == FLOW_XON_XOFF && p.xoff_received;
  HwRestoreInterrupts(saved);
  if (held) return;
  for (uint32_t polls = 0; polls < kStatusPolls;) {
    saved = HwSaveDisableInterrupts();
    const bool empty = p.tx_count == 0;
    if (!empty && ThrEmpty(p) && (p.flow != FLOW_RTS_CTS || CtsSet(p))) {
      Out(p, UART_DATA, TxTake(p));
      polls = 0;
    } else {
      ++polls;
    }
    HwRestoreInterrupts(saved);
    if (empty) break;
  }
  WaitLineEmpty(p);
}

void SendControl(const SerialPort& p, uint8_t byte) {
  if (WaitReadyToSend(p, false)) Out(p, UART_DATA, byte);
}

void ModemStatus(SerialPort& p) {
  In(p, UART_MSR);
  if (p.flow != FLOW_RTS_CTS) {
    IerChange(p, 0, UART_IER_MODEM);
  } else if (!CtsSet(p)) {
    IerChange(p, 0, UART_IER_TX);  // until CTS comes back
  } else if (!p.tx_count) {
    IerChange(p, 0, UART_IER_MODEM | UART_IER_TX);
  } else {
    SendQueued(p);
    IerChange(p, UART_IER_TX, 0);
  }
}

void TransmitterEmpty(SerialPort& p) {
  SendQueued(p);
  // Empty, or held back by the peer: the next push comes from a put, XON or the modem status.
  if (!p.tx_count || !MayTransmit(p)) IerChange(p, 0, UART_IER_TX);
  if (!p.tx_count && p.flow == FLOW_RTS_CTS) IerChange(p, 0, UART_IER_MODEM);
}

void Throttle(SerialPort& p) {
  if (p.flow == FLOW_RTS_CTS) ModemControl(p, UART_MCR_RTS, false);
  else SendControl(p, kXoff);
  p.throttled = 1;
}

void Receive(SerialPort& p) {
  for (int n = 0; n < kBytesPerPass && (In(p, UART_LSR) & UART_LSR_DATA); ++n) {
    uint8_t byte = In(p, UART_DATA);
    if (p.flow == FLOW_XON_XOFF && (byte == kXon || byte == kXoff)) {
      p.xoff_received = byte == kXoff;
      if (!p.xoff_received && p.tx_count) {
        SendQueued(p);
        IerChange(p, UART_IER_TX, 0);
      }
      continue;
    }
    if (p.rx_callback) {
      p.rx_callback(byte);
    } else if (p.rx_count < SERIAL_RX_RING) {
      p.rx_ring[p.rx_write] = byte;
      p.rx_write = (p.rx_write + 1) % SERIAL_RX_RING;
      p.rx_count = static_cast<uint16_t>(p.rx_count + 1);
    } else {
      // A full ring keeps what it holds: the oldest bytes are the ones a reader expects next.
      p.rx_dropped = p.rx_dropped + 1;
    }
    if (p.rx_count > kThrottleAbove && !p.throttled && p.flow != FLOW_NONE) Throttle(p);
  }
}

// 0 when no UART answers at the base.
uint8_t DetectUart(uint16_t base) {
  uint8_t saved = In(base, UART_IER);
  Out(base, UART_IER, 0x00);
  uint8_t cleared = In(base, UART_IER);
  Out(base, UART_IER, 0x0F);
  uint8_t set = In(base, UART_IER);
  Out(base, UART_IER, saved);
  if (cleared != 0x00 || set != 0x0F) return 0;
  Out(base, UART_FCR, 0x21);
  uint8_t iir = In(base, UART_IIR);
  switch (iir >> 6) {
    case 3: return iir & 0x20 ? UART_16750 : UART_16550A;
    // The first 16550 shows only bit 7 of the two FIFO bits; either one alone is that chip.
    case 2: case 1: return UART_16550;
    default: break;
  }
  Out(base, UART_SCR, 0xAA);
  return In(base, UART_SCR) == 0xAA ? UART_16450 : UART_8250;
}

uint8_t IrqOfBase(uint32_t base) {
  if (base == 0x3F8 || base == 0x3E8) return 4;
  if (base == 0x2F8 || base == 0x2E8) return 3;
  return 0;
}

void AddPort(uint32_t index, uint16_t base) {
  if (g_present >= kMaxPresent) return;
  for (const SerialPort& p : g_ports)
    if (p.present && p.base == base) return;
  uint8_t type = DetectUart(base);
  if (!type) return;
  SerialPort& p = g_ports[index];
  p.type = type;
  p.present = 1;
  p.base = base;
  p.open = 0;
  p.rx_callback = nullptr;
  p.fifo_flags = type == UART_16550A ? 1 : type == UART_16750 ? 3 : 0;
  p.irq = IrqOfBase(base);
  ++g_present;
}

void ProgramUart(const SerialPort& p) {
  const uint32_t divisor = kClock / p.baud;
  Out(p, UART_LCR, 0x80);
  Out(p, UART_DATA, static_cast<uint8_t>(divisor));
  Out(p, UART_IER, static_cast<uint8_t>(divisor >> 8));
  Out(p, UART_LCR, static_cast<uint8_t>(((p.parity & 7) << 3) | ((p.stop_bits & 1) << 2) | (p.word_length & 3)));
  Out(p, UART_FCR, (p.fifo_flags & 1) ? static_cast<uint8_t>(((p.fifo_trigger & 3) << 6) | 0x07) : 0x00);
  // With hardware flow control RTS is what lets the peer send; otherwise it stays off.
  Out(p, UART_MCR, UART_MCR_DTR | UART_MCR_OUT2 | (p.flow == FLOW_RTS_CTS ? UART_MCR_RTS : 0));
  Out(p, UART_IER, UART_IER_RX);
  In(p, UART_LSR);
  In(p, UART_DATA);
  In(p, UART_IIR);
  In(p, UART_MSR);
}

void QuietUart(const SerialPort& p) {
  Out(p, UART_LCR, 0x00);
  Out(p, UART_IER, 0x00);
  Out(p, UART_MCR, 0x00);
}

SerialPort* OpenPort(uint32_t port) {
  SerialPort* p = SerialPortRecord(port);
  return p && p->open ? p : nullptr;
}
}  // namespace

int SerialInterrupt(uint32_t context) {
  SerialPort* p = reinterpret_cast<SerialPort*>(static_cast<uintptr_t>(context));
  if (!p || !p->present) return 0;
  uint8_t iir = In(*p, UART_IIR);
  for (int pass = 0; !(iir & 0x01) && pass < kPassesPerInterrupt; ++pass) {
    switch (iir & 0x06) {
      case 0x00: ModemStatus(*p); break;
      case 0x02: TransmitterEmpty(*p); break;
      case 0x04: Receive(*p); break;
      default: In(*p, UART_LSR); break;
    }
    iir = In(*p, UART_IIR);
  }
  return 1;
}

void SerialEnumeratePorts() {
  AddTickHook(SerialConsoleEscapeTick);
  memset(g_ports, 0, sizeof(g_ports));
  g_present = 0;
  for (uint32_t i = 0; i < 4; ++i) {
    uint16_t base;
    PhysRead(kBiosComBases + 2 * i, &base, sizeof(base));
    if (base) AddPort(i, base);
  }
  if (!g_present)
    for (uint32_t i = 0; i < 4; ++i) AddPort(i, kStandardBases[i]);
}

uint32_t SerialPresentCount() { return g_present; }

SerialPort* SerialPortRecord(uint32_t port) {
  if (port >= SERIAL_PORTS || !g_ports[port].present) return nullptr;
  return &g_ports[port];
}

int SerialOpen(uint32_t port, uint32_t baud, uint8_t parity, uint8_t word_length, uint8_t stop_bits,
               uint8_t flow, uint16_t fifo_trigger) {
  SerialPort* p = SerialPortRecord(port);
  // A rate of 0 would divide by zero, one above the clock would program divisor 0.
  if (!p || p->open || !p->irq || baud == 0 || baud > kClock) return 0;
  p->baud = baud;
  p->parity = parity;
  p->word_length = word_length;
  p->stop_bits = stop_bits;
  p->flow = flow;
  p->fifo_trigger = fifo_trigger;
  p->rx_count = 0;
  p->rx_write = p->rx_read = 0;
  p->rx_dropped = 0;
  p->tx_read = p->tx_write = 0;
  p->tx_size = SERIAL_TX_RING;
  p->tx_count = 0;
  p->polled = 0;
  p->xoff_received = 0;
  p->throttled = 0;
  p->open = 1;
  ProgramUart(*p);
  p->registration = IRQ_Register(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)), p->irq,
                                 SerialInterrupt, 0, 1);
  if (p->registration) return 1;
  // Without its handler the port would stay open and unusable for every later client.
  QuietUart(*p);
  Out(*p, UART_FCR, 0x00);
  p->open = 0;
  return 0;
}

void SerialClose(uint32_t port) {
  SerialPort* p = OpenPort(port);
  if (!p) return;
  FinishSending(*p);
  uint32_t saved = HwSaveDisableInterrupts();
  p->tx_read = p->tx_write = 0;  // what a stuck line kept
  p->tx_count = 0;
  QuietUart(*p);
  IRQ_Unregister(p->registration);
  p->registration = nullptr;
  Out(*p, UART_FCR, 0x00);
  p->rx_count = 0;
  p->open = 0;
  p->rx_callback = nullptr;
  HwRestoreInterrupts(saved);
}

void SerialPutByte(uint32_t port, uint8_t byte) {
  SerialPort* p = OpenPort(port);
  if (!p) return;
  uint32_t saved = HwSaveDisableInterrupts();
  if (p->polled) {
    TxAppend(*p, byte);
    PolledDrain(*p);
  } else if (!p->tx_count && ThrEmpty(*p) && MayTransmit(*p)) {
    Out(*p, UART_DATA, byte);
  } else {
    TxAppend(*p, byte);
    if (p->flow == FLOW_RTS_CTS) IerChange(*p, UART_IER_TX | UART_IER_MODEM, 0);
    else if (MayTransmit(*p)) IerChange(*p, UART_IER_TX, 0);
  }
  HwRestoreInterrupts(saved);
}

int SerialGetByte(uint32_t port, uint8_t* byte) {
  SerialPort* p = SerialPortRecord(port);
  if (!p || !byte || !p->rx_count) return 0;
  uint32_t saved = HwSaveDisableInterrupts();
  *byte = p->rx_ring[p->rx_read];
  p->rx_read = (p->rx_read + 1) % SERIAL_RX_RING;
  p->rx_count = static_cast<uint16_t>(p->rx_count - 1);
  if (p->throttled && p->rx_count < kReleaseBelow) {
    if (p->flow == FLOW_RTS_CTS) ModemControl(*p, UART_MCR_RTS, true);
    else if (p->flow == FLOW_XON_XOFF) SendControl(*p, kXon);
    p->throttled = 0;
  }
  HwRestoreInterrupts(saved);
  return 1;
}

void SerialSetReceiveCallback(uint32_t port, SerialReceiveFn callback) {
  SerialPort* p = SerialPortRecord(port);
  if (!p || !callback) return;
  uint32_t saved = HwSaveDisableInterrupts();
  p->rx_callback = callback;
  HwRestoreInterrupts(saved);
}

void SerialSetPolledMode(uint32_t port, uint32_t flag) {
  SerialPort* p = SerialPortRecord(port);
  if (!p) return;
  p->polled = flag;
  if (!flag || !p->open) return;
  uint32_t saved = HwSaveDisableInterrupts();
  IerChange(*p, 0, UART_IER_TX | UART_IER_MODEM);
  PolledDrain(*p);
  HwRestoreInterrupts(saved);
}

void SerialSetRts(uint32_t port, bool on) {
  SerialPort* p = SerialPortRecord(port);
  if (!p) return;
  uint32_t saved = HwSaveDisableInterrupts();
  ModemControl(*p, UART_MCR_RTS, on);
  HwRestoreInterrupts(saved);
}

int SerialReadRingIndicator(uint32_t port) {
  SerialPort* p = SerialPortRecord(port);
  if (!p) return 0;
  return (In(*p, UART_MSR) & UART_MSR_RI) ? 1 : 0;
}
