// The fake BIOS: memory size services as SeaBIOS answers them under QEMU, video services, waits.
#include <string.h>
#include "tests/unit/sim/sim_fixture.h"

bool operator==(const SimE820Entry& a, const SimE820Entry& b) {
  return a.base == b.base && a.length == b.length && a.type == b.type;
}

namespace {
constexpr uint32_t kSmap = 0x534D4150;
constexpr uint32_t kBuffer = 0x38000;

using Bios = SimTest;

RealModeRegs E820Call(uint32_t continuation) {
  RealModeRegs r{};
  r.eax = 0xE820;
  r.edx = kSmap;
  r.ecx = 20;
  r.ebx = continuation;
  r.es = kBuffer >> 4;
  r.edi = 0;
  return BiosCall(0x15, r);
}

std::vector<SimE820Entry> ReadE820Map() {
  std::vector<SimE820Entry> map;
  uint32_t next = 0;
  do {
    RealModeRegs out = E820Call(next);
    EXPECT_FALSE(Carry(out));
    EXPECT_EQ(out.eax, kSmap);
    EXPECT_EQ(out.ecx, 20u);
    if (Carry(out) || map.size() > 16) break;
    uint8_t raw[20];
    PhysRead(kBuffer, raw, sizeof(raw));
    SimE820Entry e;
    memcpy(&e.base, raw, 8);
    memcpy(&e.length, raw + 8, 8);
    memcpy(&e.type, raw + 16, 4);
    map.push_back(e);
    next = out.ebx;
  } while (next);
  return map;
}

TEST_F(Bios, Int12ReportsConventionalMemory) {
  EXPECT_EQ(BiosCall(0x12, RealModeRegs{}).eax & 0xFFFF, 639u);
  uint16_t bda;
  PhysRead(0x413, &bda, 2);
  EXPECT_EQ(bda, 639);
  SimBios().conventional_kb = 512;
  EXPECT_EQ(BiosCall(0x12, RealModeRegs{}).eax & 0xFFFF, 512u);
}

// What SeaBIOS reported under qemu-system-i386 -m 32/64/128 (probed with a boot sector).
TEST_F(Bios, MemoryServicesAnswerAsSeaBiosDoes) {
  struct Case { uint32_t mib, usable_end; uint16_t e801_bx, ah88; } cases[] = {
      {128, 0x7FE0000, 0x06FE, 0xFC00}, {64, 0x3FE0000, 0x02FE, 0xFB80}, {32, 0x1FE0000, 0x00FE, 0x7B80}};
  for (const Case& c : cases) {
    SimInit(c.mib << 20);
    std::vector<SimE820Entry> want = {{0x0, 0x9FC00, 1},
                                      {0x9FC00, 0x400, 2},
                                      {0xF0000, 0x10000, 2},
                                      {0x100000, c.usable_end - 0x100000u, 1},
                                      {c.usable_end, 0x20000, 2},
                                      {0xFFFC0000u, 0x40000, 2}};
    EXPECT_TRUE(ReadE820Map() == want) << c.mib;
    EXPECT_TRUE(SimE820Map() == want) << c.mib;
    RealModeRegs r{};
    r.eax = 0xE801;
    RealModeRegs out = BiosCall(0x15, r);
    EXPECT_FALSE(Carry(out));
    EXPECT_EQ(out.eax & 0xFFFF, 0x3C00u) << c.mib;
    EXPECT_EQ(out.ecx & 0xFFFF, 0x3C00u) << c.mib;
    EXPECT_EQ(out.ebx & 0xFFFF, c.e801_bx) << c.mib;
    EXPECT_EQ(out.edx & 0xFFFF, c.e801_bx) << c.mib;
    r.eax = 0x8800;
    out = BiosCall(0x15, r);
    EXPECT_FALSE(Carry(out));
    EXPECT_EQ(out.eax & 0xFFFF, c.ah88) << c.mib;
  }
}

TEST_F(Bios, E820RefusesBadRequests) {
  struct Case { uint32_t edx, ecx, ebx; } cases[] = {{0x12345678, 20, 0}, {kSmap, 16, 0}, {kSmap, 20, 6}};
  for (const Case& c : cases) {
    RealModeRegs r{};
    r.eax = 0xE820;
    r.edx = c.edx;
    r.ecx = c.ecx;
    r.ebx = c.ebx;
    RealModeRegs out = BiosCall(0x15, r);
    EXPECT_TRUE(Carry(out)) << c.edx << " " << c.ecx << " " << c.ebx;
    EXPECT_EQ(Ah(out), 0x86);
  }
}

TEST_F(Bios, ConfiguredAnswers) {
  SimBios().e820_map = {{0, 0x9F000, 1}, {0x100000, 0x3F00000, 1}};
  SimBios().e801_ax = 0x1000;
  SimBios().e801_bx = 0x20;
  SimBios().ah88_kb = 0x4000;
  EXPECT_TRUE(ReadE820Map() == SimBios().e820_map);
  RealModeRegs r{};
  r.eax = 0xE801;
  RealModeRegs out = BiosCall(0x15, r);
  EXPECT_EQ(out.eax & 0xFFFF, 0x1000u);
  EXPECT_EQ(out.ebx & 0xFFFF, 0x20u);
  EXPECT_EQ(out.ecx & 0xFFFF, 0u);
  r.eax = 0x8800;
  EXPECT_EQ(BiosCall(0x15, r).eax & 0xFFFF, 0x4000u);
}

TEST_F(Bios, DisabledAndUnknownServicesSetCarryAndAh86) {
  SimBios().e820 = false;
  SimBios().e801 = false;
  SimBios().ah88 = false;
  struct Case { uint8_t intno; uint32_t eax; } cases[] = {{0x15, 0xE820}, {0x15, 0xE801}, {0x15, 0x8800},
                                                         {0x15, 0x1234}, {0x10, 0x7F00}, {0x42, 0x0000}};
  for (const Case& c : cases) {
    RealModeRegs r{};
    r.eax = c.eax;
    r.edx = kSmap;
    r.ecx = 20;
    RealModeRegs out = BiosCall(c.intno, r);
    EXPECT_TRUE(Carry(out)) << std::hex << int(c.intno) << " " << c.eax;
    EXPECT_EQ(Ah(out), 0x86) << std::hex << int(c.intno) << " " << c.eax;
    EXPECT_EQ(out.eax & 0xFF, c.eax & 0xFF);  // AL as it was, like SeaBIOS
  }
}

TEST_F(Bios, WaitLetsItsTimePass) {
  RealModeRegs r{};
  r.eax = 0x8600;
  r.ecx = 0x0001;
  r.edx = 0x86A0;  // 100000 us
  RealModeRegs out = BiosCall(0x15, r);
  EXPECT_FALSE(Carry(out));
  EXPECT_EQ(Ah(out), 0);
  EXPECT_EQ(SimPitTicks(), 10u);
  EXPECT_EQ(SimBiosTicks(), 10u);  // the BIOS's own vector 08h still serves IRQ 0
}

TEST_F(Bios, CallsAreRecorded) {
  RealModeRegs r{};
  r.eax = 0x0E41;
  r.ebx = 7;
  r.ecx = 8;
  r.edx = 9;
  BiosCall(0x10, r);
  BiosCall(0x12, RealModeRegs{});
  const std::vector<SimBiosCall>& calls = SimBiosCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].intno, 0x10);
  EXPECT_EQ(calls[0].eax, 0x0E41u);
  EXPECT_EQ(calls[0].ebx, 7u);
  EXPECT_EQ(calls[0].ecx, 8u);
  EXPECT_EQ(calls[0].edx, 9u);
  EXPECT_EQ(calls[1].intno, 0x12);
}

TEST_F(Bios, ServicesCanBeReplacedAndRestored) {
  SimSetBiosService(0x12, [](RealModeRegs& r) { r.eax = 0x1234; });
  EXPECT_EQ(BiosCall(0x12, RealModeRegs{}).eax, 0x1234u);
  SimSetBiosService(0x14, [](RealModeRegs& r) { SimBiosFail(r, 0x01); });
  RealModeRegs out = BiosCall(0x14, RealModeRegs{});
  EXPECT_TRUE(Carry(out));
  EXPECT_EQ(Ah(out), 0x01);
  SimSetBiosService(0x12, nullptr);
  EXPECT_EQ(BiosCall(0x12, RealModeRegs{}).eax & 0xFFFF, 639u);
  SimInit();
  EXPECT_TRUE(Carry(BiosCall(0x14, RealModeRegs{})));
  EXPECT_EQ(Ah(BiosCall(0x14, RealModeRegs{})), 0x86);
}

RealModeRegs Video(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
  RealModeRegs r{};
  r.eax = ax;
  r.ebx = bx;
  r.ecx = cx;
  r.edx = dx;
  return BiosCall(0x10, r);
}

TEST_F(Bios, ModeSetClearsTextMemoryAnd8x8FontGivesFiftyRows) {
  uint16_t* video = static_cast<uint16_t*>(PhysPtr(0xB8000));
  for (int i = 0; i < 0x4000; ++i) video[i] = 0x4E41;
  Video(0x1202, 0x30);
  EXPECT_EQ(SimVgaRows(), 25);
  Video(0x0003);
  for (int i = 0; i < 0x4000; ++i) ASSERT_EQ(video[i], 0x0720) << i;
  Video(0x1112, 0x00);
  EXPECT_EQ(SimVgaRows(), 50);
  EXPECT_EQ(SimCrtRegister(0x09) & 0x1F, 7);  // eight scan lines a row
  uint8_t rows_minus_one;
  PhysRead(0x484, &rows_minus_one, 1);
  EXPECT_EQ(rows_minus_one, 49);
  Video(0x0500);
  Video(0x1003, 0x00);
  EXPECT_EQ(SimVgaRows(), 50);
  video[0] = 0x1741;
  Video(0x0083);  // bit 7: keep video memory
  EXPECT_EQ(SimVgaRows(), 25);
  EXPECT_EQ(video[0], 0x1741);
  EXPECT_EQ(SimCrtRegister(0x09) & 0x1F, 15);
}

TEST_F(Bios, CursorServicesKeepTheBdaAndTheCrtController) {
  Video(0x0200, 0, 0, 0x0A05);  // row 10, column 5
  EXPECT_EQ((SimCrtRegister(0x0E) << 8) | SimCrtRegister(0x0F), 10 * 80 + 5);
  RealModeRegs out = Video(0x0300);
  EXPECT_EQ(out.edx & 0xFFFF, 0x0A05u);
  EXPECT_EQ(out.ecx & 0xFFFF, 0x0607u);
  Video(0x0100, 0, 0x2000);  // cursor off
  EXPECT_EQ(SimCrtRegister(0x0A), 0x20);
  out = Video(0x0F00);
  EXPECT_EQ(out.eax & 0xFFFF, 0x5003u);
}

TEST_F(Bios, TeletypeWritesAtTheCursorAndScrolls) {
  Video(0x0003);
  for (char ch : std::string("Hi\r\nthere")) Video(static_cast<uint16_t>(0x0E00 | static_cast<uint8_t>(ch)));
  EXPECT_EQ(SimScreenText().substr(0, 9), "Hi\nthere\n");
  Video(0x0200, 0, 0, 0x1800);  // last row
  for (char ch : std::string("last\r\n")) Video(static_cast<uint16_t>(0x0E00 | static_cast<uint8_t>(ch)));
  std::string text = SimScreenText();
  EXPECT_EQ(text.substr(0, 6), "there\n");  // everything moved up one row
  EXPECT_NE(text.find("\nlast\n"), std::string::npos);
  RealModeRegs out = Video(0x0300);
  EXPECT_EQ(out.edx & 0xFFFF, 0x1800u);
}
}  // namespace

