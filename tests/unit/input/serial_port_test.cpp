// The serial port driver against the 16550 model: detection from the BIOS data area, what Open
// programs for every setting, the interrupt-driven rings, flow control both ways, polled output.
#include <string>
#include <vector>
#include "loader/platform/irq_internal.h"
#include "tests/unit/input/input_fixture.h"

namespace {
void SetBiosComBases(std::vector<uint16_t> bases) {
  bases.resize(4, 0);
  PhysWrite(0x400, bases.data(), 8);
}

// Every slot empty; then the listed UARTs.
struct Uart { uint16_t base; SimUartType type; };
void SetUarts(const std::vector<Uart>& uarts) {
  for (int slot = 0; slot < 4; ++slot) SimUartSetup(slot, static_cast<uint16_t>(0x100 + slot * 8), SimUartType::kNone);
  for (size_t i = 0; i < uarts.size(); ++i) SimUartSetup(static_cast<int>(i), uarts[i].base, uarts[i].type);
}

std::string Take(uint32_t port, size_t max = 100000) {
  std::string s;
  uint8_t b;
  while (s.size() < max && SerialGetByte(port, &b)) s += static_cast<char>(b);
  return s;
}

std::string Pattern(size_t n, size_t from = 0) {
  std::string s;
  for (size_t i = from; i < from + n; ++i) s += static_cast<char>('!' + i % 90);
  return s;
}

class Serial : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    HwEnableInterrupts();
  }
  SerialPort& Open(uint32_t port, uint8_t flow = FLOW_NONE) {
    EXPECT_EQ(SerialOpen(port, 9600, 0, 3, 0, flow, 0), 1);
    SimUartTakeTransmitted(static_cast<int>(port));
    return *SerialPortRecord(port);
  }
};

TEST_F(Serial, PortsComeFromTheBiosDataArea) {
  struct Expect { uint32_t base; uint8_t type, fifo, irq; };
  struct {
    const char* what;
    std::vector<uint16_t> bios;
    std::vector<Uart> uarts;
    std::vector<Expect> ports;  // indexes 0-3; base 0 for not present
  } cases[] = {
      {"what the BIOS lists", {0x3F8, 0x2F8}, {{0x3F8, SimUartType::k16550A}, {0x2F8, SimUartType::k16550A}},
       {{0x3F8, 4, 1, 4}, {0x2F8, 4, 1, 3}, {}, {}}},
      {"nothing listed: the four standard bases",
       {},
       {{0x3F8, SimUartType::k16550A}, {0x2F8, SimUartType::k8250}, {0x3E8, SimUartType::k16450},
        {0x2E8, SimUartType::k16750}},
       {{0x3F8, 4, 1, 4}, {0x2F8, 1, 0, 3}, {0x3E8, 2, 0, 4}, {0x2E8, 5, 3, 3}}},
      {"0x2E8 at index 0 takes IRQ 3", {0x2E8}, {{0x2E8, SimUartType::k16550}}, {{0x2E8, 3, 0, 3}, {}, {}, {}}},
      {"an odd base gets no IRQ", {0x3E0}, {{0x3E0, SimUartType::k16550A}}, {{0x3E0, 4, 1, 0}, {}, {}, {}}},
      {"a base listed twice is entered once", {0x3F8, 0x3F8}, {{0x3F8, SimUartType::k16550A}},
       {{0x3F8, 4, 1, 4}, {}, {}, {}}},
      {"the index follows the BIOS slot", {0x2F8, 0, 0, 0x3F8},
       {{0x3F8, SimUartType::k16450}, {0x2F8, SimUartType::k16550A}}, {{0x2F8, 4, 1, 3}, {}, {}, {0x3F8, 2, 0, 4}}},
      {"listed but missing: the standard bases", {0x3F8}, {{0x2E8, SimUartType::k8250}},
       {{}, {}, {}, {0x2E8, 1, 0, 3}}},
  };
  for (auto& c : cases) {
    SetBiosComBases(c.bios);
    SetUarts(c.uarts);
    SerialEnumeratePorts();
    uint32_t present = 0;
    for (uint32_t i = 0; i < 4; ++i) {
      const SerialPort* p = SerialPortRecord(i);
      if (!c.ports[i].base) {
        EXPECT_EQ(p, nullptr) << c.what << " index " << i;
        continue;
      }
      ++present;
      ASSERT_NE(p, nullptr) << c.what << " index " << i;
      EXPECT_EQ(p->base, c.ports[i].base) << c.what << " index " << i;
      EXPECT_EQ(p->type, c.ports[i].type) << c.what << " index " << i;
      EXPECT_EQ(p->fifo_flags, c.ports[i].fifo) << c.what << " index " << i;
      EXPECT_EQ(p->irq, c.ports[i].irq) << c.what << " index " << i;
      EXPECT_EQ(p->open, 0) << c.what;
    }
    EXPECT_EQ(SerialPresentCount(), present) << c.what;
    EXPECT_EQ(SerialPortRecord(4), nullptr);
    EXPECT_EQ(SerialPortRecord(5), nullptr);
  }
}

TEST_F(Serial, DetectionPutsTheInterruptEnableRegisterBack) {
  PortWrite8(0x3F9, 0x05);
  SerialEnumeratePorts();
  EXPECT_EQ(SimUartIer(0), 0x05);
}

TEST_F(Serial, OpenProgramsEveryBaudRateAndLineSetting) {
  const uint32_t bauds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
  const uint16_t divisors[] = {96, 48, 24, 12, 6, 3, 2, 1};
  const uint8_t parities[] = {0, 1, 3};
  const uint8_t parity_bits[] = {0x00, 0x08, 0x18};
  for (int b = 0; b < 8; ++b)
    for (uint8_t len = 0; len < 4; ++len)
      for (int par = 0; par < 3; ++par)
        for (uint8_t stop = 0; stop < 2; ++stop)
          for (uint8_t flow = 0; flow < 3; ++flow) {
            ASSERT_EQ(SerialOpen(1, bauds[b], parities[par], len, stop, flow, 0), 1);
            EXPECT_EQ(SimUartDivisor(1), divisors[b]) << bauds[b];
            EXPECT_EQ(SimUartLcr(1), parity_bits[par] | (stop << 2) | len) << int(len) << par << int(stop);
            EXPECT_EQ(SimUartFcr(1), 0x07);
            EXPECT_EQ(SimUartMcr(1), flow == FLOW_RTS_CTS ? 0x0B : 0x09) << int(flow);
            EXPECT_EQ(SimUartIer(1), 0x01);
            SerialClose(1);
          }
}

TEST_F(Serial, FifoTriggerOnlyWhereThereIsAFifo) {
  const uint8_t fcr[] = {0x07, 0x47, 0x87, 0xC7};
  for (uint16_t trigger = 0; trigger < 4; ++trigger) {
    ASSERT_EQ(SerialOpen(0, 9600, 0, 3, 0, 0, trigger), 1);
    EXPECT_EQ(SimUartFcr(0), fcr[trigger]);
    SerialClose(0);
  }
  SetUarts({{0x3F8, SimUartType::k8250}});
  SerialEnumeratePorts();
  ASSERT_EQ(SerialOpen(0, 9600, 0, 3, 0, 0, 0), 1);
  EXPECT_EQ(SimUartFcr(0), 0x00);
}

TEST_F(Serial, OpenRefusesWhatItCannotServe) {
  SetBiosComBases({0x3F8, 0x3E0});
  SetUarts({{0x3F8, SimUartType::k16550A}, {0x3E0, SimUartType::k16550A}});
  SerialEnumeratePorts();
  EXPECT_EQ(SerialOpen(2, 9600, 0, 3, 0, 0, 0), 0) << "not present";
  EXPECT_EQ(SerialOpen(7, 9600, 0, 3, 0, 0, 0), 0) << "no such index";
  EXPECT_EQ(SerialOpen(1, 9600, 0, 3, 0, 0, 0), 0) << "no IRQ";
  EXPECT_EQ(SerialOpen(0, 0, 0, 3, 0, 0, 0), 0) << "baud 0";
  EXPECT_EQ(SerialOpen(0, 230400, 0, 3, 0, 0, 0), 0) << "faster than the clock";
  EXPECT_EQ(SimUartLcr(0), 0x00);
  ASSERT_EQ(SerialOpen(0, 9600, 0, 3, 0, 0, 0), 1);
  EXPECT_EQ(SerialOpen(0, 9600, 0, 3, 0, 0, 0), 0) << "already open";
}

TEST_F(Serial, FailedRegistrationLeavesThePortClosed) {
  // A handler that does not share IRQ 4 keeps the port from registering its own.
  ASSERT_NE(IRQ_Register(0, 4, [](uint32_t) { return 1; }, 0, 0), nullptr);
  EXPECT_EQ(SerialOpen(0, 9600, 0, 3, 0, 0, 0), 0);
  EXPECT_EQ(SerialPortRecord(0)->open, 0);
  EXPECT_EQ(SimUartIer(0), 0x00);
  EXPECT_EQ(SimUartMcr(0), 0x00);
}

TEST_F(Serial, CloseQuietsTheUartAndFreesTheLine) {
  SerialPort& p = Open(0);
  SimUartReceive(0, "xy");
  EXPECT_EQ(p.rx_count, 2u);
  EXPECT_EQ(IrqHandlerCount(4), 1u);
  SerialClose(0);
  EXPECT_EQ(p.open, 0);
  EXPECT_EQ(p.rx_count, 0u);
  EXPECT_EQ(IrqHandlerCount(4), 0u);
  EXPECT_EQ(SimUartLcr(0), 0x00);
  EXPECT_EQ(SimUartIer(0), 0x00);
  EXPECT_EQ(SimUartMcr(0), 0x00);
  EXPECT_EQ(SimUartFcr(0), 0x00);
  SerialPutByte(0, 'z');
  EXPECT_EQ(SimUartTransmitted(0), "");
  Open(0);
  SimUartReceive(0, "again");
  EXPECT_EQ(Take(0), "again");
}

TEST_F(Serial, CloseSendsWhatIsStillQueued) {
  struct {
    const char* what;
    bool line_stuck;
    size_t queued;
    std::string expect;
  } cases[] = {
      {"the line moves: every queued byte goes out", false, 3, "!\"#$"},
      {"more than a second at 9600: the newest 976", false, 5000, "!" + Pattern(976, 5001 - 976)},
      {"the line never frees: close does not wait for ever", true, 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SerialPort& p = Open(0);
    SimUartHoldTransmitter(0, true);
    std::string all = Pattern(c.queued + 1);
    for (char b : all) SerialPutByte(0, static_cast<uint8_t>(b));
    EXPECT_EQ(p.tx_count, c.queued);
    HwDisableInterrupts();  // no transmit interrupt: only the close can send the ring
    if (!c.line_stuck) SimUartHoldTransmitter(0, false);
    SerialClose(0);
    HwEnableInterrupts();
    SimUartHoldTransmitter(0, false);
    EXPECT_EQ(p.open, 0);
    EXPECT_EQ(p.tx_count, 0u);
    std::string sent = SimUartTakeTransmitted(0);
    if (c.line_stuck) EXPECT_EQ(sent.find_first_of(all.substr(1)), std::string::npos) << "the ring was dropped";
    else EXPECT_EQ(sent, c.expect);
  }
}

TEST_F(Serial, ReceivedBytesWaitInTheRingOrGoToTheCallback) {
  Open(0);
  SimUartReceive(0, "hello");
  EXPECT_EQ(Take(0), "hello");
  uint8_t b = 0;
  EXPECT_EQ(SerialGetByte(0, &b), 0);
  static std::string g_seen;
  g_seen.clear();
  SerialSetReceiveCallback(0, nullptr);  // ignored
  SerialSetReceiveCallback(3, [](uint8_t) {});  // not present: ignored
  SerialSetReceiveCallback(0, [](uint8_t c) { g_seen += static_cast<char>(c); });
  SimUartReceive(0, "to the callback");
  EXPECT_EQ(g_seen, "to the callback");
  EXPECT_EQ(SerialPortRecord(0)->rx_count, 0u);
  EXPECT_EQ(SimUartReceiveOverruns(0), 0u);
}

TEST_F(Serial, FloodIntoAFullRingKeepsTheRingIntact) {
  SerialPort& p = Open(0);
  HandleHeader* registration = p.registration;
  SimUartReceive(0, Pattern(SERIAL_RX_RING));
  EXPECT_EQ(p.rx_count, SERIAL_RX_RING);
  SimUartReceive(0, std::string(5000, '\xAA'));
  EXPECT_EQ(p.rx_count, SERIAL_RX_RING);
  EXPECT_EQ(p.rx_dropped, 5000u);
  EXPECT_EQ(p.rx_write, p.rx_read);
  EXPECT_EQ(p.rx_callback, nullptr);
  EXPECT_EQ(p.registration, registration);
  EXPECT_EQ(p.tx_count, 0u);
  EXPECT_EQ(SimUartReceiveOverruns(0), 0u) << "the driver kept reading the UART";
  EXPECT_EQ(Take(0), Pattern(SERIAL_RX_RING));
  EXPECT_EQ(p.rx_count, 0u);
  SimUartReceive(0, "after");
  EXPECT_EQ(Take(0), "after");
}

TEST_F(Serial, BytesWrittenWithInterruptsOffWaitForTheInterrupt) {
  Open(0);
  HwDisableInterrupts();
  SimUartReceive(0, "abc");  // the FIFO holds them
  EXPECT_EQ(SerialPortRecord(0)->rx_count, 0u);
  HwEnableInterrupts();
  EXPECT_EQ(Take(0), "abc");
}

TEST_F(Serial, TransmitRingKeepsTheNewestBytes) {
  SerialPort& p = Open(0);
  SimUartHoldTransmitter(0, true);
  std::string all = Pattern(20000);
  for (char c : all) SerialPutByte(0, static_cast<uint8_t>(c));
  // The first byte went to the UART; the ring holds the newest 16384 of the rest.
  EXPECT_EQ(p.tx_count, SERIAL_TX_RING);
  EXPECT_EQ(SimUartTransmitOverruns(0), 0u);
  EXPECT_EQ(SimUartIer(0) & 0x02, 0x02);
  SimUartHoldTransmitter(0, false);
  EXPECT_EQ(SimUartTakeTransmitted(0), all.substr(0, 1) + all.substr(20000 - SERIAL_TX_RING));
  EXPECT_EQ(p.tx_count, 0u);
  EXPECT_EQ(SimUartIer(0) & 0x02, 0x00) << "the empty ring turns the interrupt off";
  SerialPutByte(0, 'n');
  EXPECT_EQ(SimUartTakeTransmitted(0), "n");
}

TEST_F(Serial, HardwareFlowControlHoldsTransmissionWhileCtsIsOff) {
  SerialPort& p = Open(0, FLOW_RTS_CTS);
  SimUartSetModemLines(0, 0xA0);  // CTS off
  for (char c : std::string("held")) SerialPutByte(0, static_cast<uint8_t>(c));
  EXPECT_EQ(SimUartTransmitted(0), "");
  EXPECT_EQ(p.tx_count, 4u);
  EXPECT_EQ(SimUartIer(0) & 0x08, 0x08);
  SimUartSetModemLines(0, 0xB0);
  EXPECT_EQ(SimUartTakeTransmitted(0), "held");
  EXPECT_EQ(p.tx_count, 0u);
  EXPECT_EQ(SimUartIer(0) & 0x0A, 0x00);
  // CTS dropping in the middle of a burst stops it; nothing is sent until CTS returns.
  SimUartHoldTransmitter(0, true);
  for (char c : std::string("burst")) SerialPutByte(0, static_cast<uint8_t>(c));
  SimUartSetModemLines(0, 0xA0);
  SimUartHoldTransmitter(0, false);
  EXPECT_EQ(SimUartTakeTransmitted(0), "b");
  SimUartSetModemLines(0, 0xB0);
  EXPECT_EQ(SimUartTakeTransmitted(0), "urst");
  EXPECT_EQ(SimUartTransmitOverruns(0), 0u);
}

// MCR values the loader wrote to COM1, and how many of them turned RTS off after it was on.
uint32_t RtsDrops() {
  uint32_t drops = 0;
  bool on = true;
  for (const SimPortWrite& w : SimPortWrites()) {
    if (w.port != 0x3FC) continue;
    bool now = (w.value & 0x02) != 0;
    drops += on && !now;
    on = now;
  }
  return drops;
}

TEST_F(Serial, HardwareFlowControlThrottlesAFlood) {
  SerialPort& p = Open(0, FLOW_RTS_CTS);
  SimUartSetPeerFlow(0, SimUartPeerFlow::kRtsCts);
  SimClearPortWrites();
  const std::string flood = Pattern(3000);
  SimUartReceive(0, flood);
  EXPECT_EQ(p.rx_count, 0x601u) << "RTS dropped after the 1537th byte";
  EXPECT_EQ(SimUartMcr(0) & 0x02, 0);
  EXPECT_EQ(p.throttled, 1);
  EXPECT_EQ(RtsDrops(), 1u);
  EXPECT_EQ(SimUartPeerWaiting(0), 3000u - 0x601u);
  // Reading down to 511 raises RTS: the peer sends what it held until the ring is full again.
  std::string got = Take(0, 0x601 - 0x1FF);
  // What already stood in the UART's FIFO when RTS dropped arrives as well.
  EXPECT_GE(p.rx_count, 0x601u);
  EXPECT_LE(p.rx_count, 0x601u + 16);
  EXPECT_EQ(SimUartPeerWaiting(0), 3000u - got.size() - p.rx_count);
  EXPECT_EQ(RtsDrops(), 2u);
  got += Take(0);
  EXPECT_EQ(got, flood);
  EXPECT_EQ(SimUartMcr(0) & 0x02, 0x02);
  EXPECT_EQ(p.throttled, 0);
  EXPECT_EQ(SimUartReceiveOverruns(0), 0u);
  EXPECT_EQ(p.rx_dropped, 0u);
}

TEST_F(Serial, SoftwareFlowControlBothWays) {
  SerialPort& p = Open(0, FLOW_XON_XOFF);
  SimUartSetPeerFlow(0, SimUartPeerFlow::kXonXoff);
  const std::string flood = Pattern(3000);
  SimUartReceive(0, flood);
  EXPECT_EQ(SimUartTakeTransmitted(0), "\x13");
  EXPECT_EQ(p.rx_count, 0x601u);
  std::string got = Take(0, 0x601 - 0x1FF);
  EXPECT_EQ(SimUartTakeTransmitted(0).substr(0, 1), "\x11");
  got += Take(0);
  EXPECT_EQ(got, flood);
  EXPECT_EQ(SimUartReceiveOverruns(0), 0u);

  // The peer's XOFF and XON never reach the ring; while XOFF holds, output waits.
  SimUartTakeTransmitted(0);
  SimUartReceive(0, "a\x13" "b");
  EXPECT_EQ(p.xoff_received, 1);
  for (char c : std::string("out")) SerialPutByte(0, static_cast<uint8_t>(c));
  EXPECT_EQ(SimUartTransmitted(0), "");
  SimUartReceive(0, "\x11" "c");
  EXPECT_EQ(p.xoff_received, 0);
  EXPECT_EQ(SimUartTakeTransmitted(0), "out");
  EXPECT_EQ(Take(0), "abc");
  static std::string g_seen;
  g_seen.clear();
  SerialSetReceiveCallback(0, [](uint8_t c) { g_seen += static_cast<char>(c); });
  SimUartReceive(0, "\x13x\x11y");
  EXPECT_EQ(g_seen, "xy");
}

TEST_F(Serial, WithoutFlowControlXonAndXoffAreData) {
  Open(0);
  SimUartReceive(0, "\x13\x11");
  EXPECT_EQ(Take(0), "\x13\x11");
  EXPECT_EQ(SerialPortRecord(0)->xoff_received, 0);
}

TEST_F(Serial, PolledModeSendsTheQueueBeforeReturning) {
  SerialPort& p = Open(0);
  SimUartHoldTransmitter(0, true);
  for (char c : std::string("queued")) SerialPutByte(0, static_cast<uint8_t>(c));
  // The reboot path: interrupts off for good.
  HwDisableInterrupts();
  SimUartHoldTransmitter(0, false);
  EXPECT_EQ(SimUartTakeTransmitted(0), "q");
  SerialSetPolledMode(0, 1);
  EXPECT_EQ(SimUartTakeTransmitted(0), "ueued");
  EXPECT_EQ(p.tx_count, 0u);
  EXPECT_EQ(SimUartIer(0) & 0x0A, 0x00);
  for (char c : std::string("last words")) SerialPutByte(0, static_cast<uint8_t>(c));
  EXPECT_EQ(SimUartTakeTransmitted(0), "last words");
}

TEST_F(Serial, PolledModeGivesUpOnALineThatNeverFrees) {
  SerialPort& p = Open(0, FLOW_RTS_CTS);
  SimUartSetModemLines(0, 0xA0);  // the peer never allows sending
  for (char c : std::string("stuck")) SerialPutByte(0, static_cast<uint8_t>(c));
  HwDisableInterrupts();
  SerialSetPolledMode(0, 1);
  EXPECT_EQ(p.tx_count, 0u);
  EXPECT_EQ(SimUartTransmitted(0), "");
  SerialPutByte(0, '!');
  EXPECT_EQ(SimUartTransmitted(0), "");
}

TEST_F(Serial, ModemLinesForTheResetButton) {
  SimUartSetRiFollowsRts(0, true);
  EXPECT_EQ(SerialReadRingIndicator(0), 0);
  SerialSetRts(0, true);
  EXPECT_EQ(SimUartMcr(0) & 0x02, 0x02);
  EXPECT_EQ(SerialReadRingIndicator(0), 1);
  SerialSetRts(0, false);
  EXPECT_EQ(SerialReadRingIndicator(0), 0);
  SerialSetRts(3, true);  // not present
  EXPECT_EQ(SerialReadRingIndicator(3), 0);
}

TEST_F(Serial, ReceivesWhileABiosCallRuns) {
  Open(0);
  static uint16_t g_count_inside;
  SimSetBiosService(0x10, [](RealModeRegs& regs) {
    SimUartReceive(0, "bios");
    SimBiosWaitTicks(1);
    g_count_inside = SerialPortRecord(0)->rx_count;
    regs.flags = static_cast<uint16_t>(regs.flags & ~1u);
  });
  RealModeRegs regs{};
  RealModeInt(0x10, &regs, &regs);
  EXPECT_EQ(g_count_inside, 4u) << "served in real mode, not replayed afterwards";
  EXPECT_EQ(Take(0), "bios");
}
}  // namespace
