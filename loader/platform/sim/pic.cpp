// The two cascaded 8259A interrupt controllers: initialisation words, masks, requests, in-service
// bits and end of interrupt, as far as the loader and the BIOS use them.
#include "loader/platform/sim/sim_internal.h"

namespace {
constexpr int kCascade = 2;  // the slave's output enters master input 2

struct Pic {
  uint8_t imr, isr, base;
  uint8_t step;  // next initialisation word expected (2-4), 0 once initialised
  bool single, icw4, auto_eoi, read_isr;
  uint32_t waiting[8];  // interrupts raised and not yet taken, per input
};
Pic g_pic[2];

uint8_t Irr(const Pic& p) {
  uint8_t r = 0;
  for (int i = 0; i < 8; ++i)
    if (p.waiting[i]) r = static_cast<uint8_t>(r | (1 << i));
  return r;
}

// The input the controller would take now, or -1: the highest-priority unmasked request, unless one
// of equal or higher priority is still in service.
int Highest(const Pic& p, uint8_t requests) {
  for (int i = 0; i < 8; ++i) {
    uint8_t bit = static_cast<uint8_t>(1 << i);
    if (p.isr & bit) return -1;
    if (requests & bit & ~p.imr) return i;
  }
  return -1;
}

bool SlaveAsks() { return Highest(g_pic[1], Irr(g_pic[1])) >= 0; }

uint8_t MasterRequests() {
  uint8_t r = Irr(g_pic[0]);
  return SlaveAsks() ? static_cast<uint8_t>(r | (1 << kCascade)) : r;
}

void Take(Pic& p, int input) {
  if (p.waiting[input]) --p.waiting[input];
  if (!p.auto_eoi) p.isr = static_cast<uint8_t>(p.isr | (1 << input));
}

void Command(Pic& p, uint8_t v) {
  if (v & 0x10) {  // ICW1
    p = Pic{};
    p.single = (v & 0x02) != 0;
    p.icw4 = (v & 0x01) != 0;
    p.step = 2;
  } else if (v & 0x08) {  // OCW3: which register the command port reads
    if ((v & 0x03) == 0x02) p.read_isr = false;
    if ((v & 0x03) == 0x03) p.read_isr = true;
  } else {  // OCW2
    uint8_t op = v >> 5;
    if (op == 1 || op == 5) {  // non-specific EOI: the highest-priority level in service
      for (int i = 0; i < 8; ++i) {
        if (p.isr & (1 << i)) {
          p.isr = static_cast<uint8_t>(p.isr & ~(1 << i));
          break;
        }
      }
    } else if (op == 3 || op == 7) {  // specific EOI
      p.isr = static_cast<uint8_t>(p.isr & ~(1 << (v & 7)));
    }
  }
}

void Data(Pic& p, uint8_t v) {
  switch (p.step) {
    case 2:
      p.base = v & 0xF8;
      p.step = p.single ? (p.icw4 ? 4 : 0) : 3;
      break;
    case 3:
      p.step = p.icw4 ? 4 : 0;
      break;
    case 4:
      p.auto_eoi = (v & 0x02) != 0;
      p.step = 0;
      break;
    default:
      p.imr = v;
  }
}

Pic& PicOf(uint16_t port) { return g_pic[port >= 0xA0 ? 1 : 0]; }
}  // namespace

namespace sim {
void PicReset() {
  // As SeaBIOS leaves them: BIOS vector bases, timer, keyboard, cascade, floppy, RTC and disks open.
  const uint8_t masks[2] = {0xB8, 0x8E}, bases[2] = {0x08, 0x70};
  for (int i = 0; i < 2; ++i) {
    g_pic[i] = Pic{};
    g_pic[i].imr = masks[i];
    g_pic[i].base = bases[i];
    g_pic[i].icw4 = true;
  }
}

void PicRaise(uint32_t irq, bool queue) {
  if (irq > 15) return;
  uint32_t& w = g_pic[irq >> 3].waiting[irq & 7];
  if (queue || !w) ++w;
}

bool PicPending() { return Highest(g_pic[0], MasterRequests()) >= 0; }

bool PicAllMasked() {
  const Pic& m = g_pic[0];
  bool master_closed = (m.imr | (1 << kCascade)) == 0xFF;
  return master_closed && ((m.imr & (1 << kCascade)) || g_pic[1].imr == 0xFF);
}

int PicAcknowledge(uint8_t* vector) {
  Pic& m = g_pic[0];
  int input = Highest(m, MasterRequests());
  if (input < 0) return -1;
  if (input == kCascade && SlaveAsks()) {
    Pic& s = g_pic[1];
    int line = Highest(s, Irr(s));
    Take(s, line);
    if (!m.auto_eoi) m.isr = static_cast<uint8_t>(m.isr | (1 << kCascade));
    *vector = static_cast<uint8_t>(s.base + line);
    return 8 + line;
  }
  Take(m, input);
  *vector = static_cast<uint8_t>(m.base + input);
  return input;
}

uint8_t PicRead(uint16_t port) {
  const Pic& p = PicOf(port);
  if (port & 1) return p.imr;
  return p.read_isr ? p.isr : Irr(p);
}

void PicWrite(uint16_t port, uint8_t value) {
  Pic& p = PicOf(port);
  if (port & 1) Data(p, value); else Command(p, value);
}
}  // namespace sim

uint8_t SimPicImr(int slave) { return g_pic[slave ? 1 : 0].imr; }
uint8_t SimPicIrr(int slave) { return Irr(g_pic[slave ? 1 : 0]); }
uint8_t SimPicIsr(int slave) { return g_pic[slave ? 1 : 0].isr; }
uint8_t SimPicVectorBase(int slave) { return g_pic[slave ? 1 : 0].base; }
