#include <gtest/gtest.h>
#include "loader/platform/platform.h"
#include "loader/platform/sim/simtest.h"

namespace {
uint64_t Descriptor(int index) {
  uint64_t d = 0;
  memcpy(&d, GdtBytes() + index * 8, 8);
  return d;
}
uint32_t Base(uint64_t d) {
  return static_cast<uint32_t>(((d >> 16) & 0xFFFFFF) | ((d >> 56) << 24));
}
uint32_t Limit(uint64_t d) { return static_cast<uint32_t>((d & 0xFFFF) | (((d >> 48) & 0xF) << 16)); }
uint8_t Access(uint64_t d) { return static_cast<uint8_t>(d >> 40); }
uint8_t Flags(uint64_t d) { return static_cast<uint8_t>((d >> 52) & 0xF); }
}  // namespace

TEST(Gdt, DescriptorsMatchTheLayout) {
  SimInit();
  CpuTablesInit();
  EXPECT_EQ(Descriptor(0), 0u);
  struct { int index; uint32_t limit; uint8_t access, flags; } cases[] = {
      {1, 0xFFFFF, 0x98, 0xC}, {2, 0xFFFFF, 0x92, 0xC}, {3, 0xFFFF, 0x9A, 0x0}, {4, 0xFFFF, 0x92, 0x0},
      {5, 0xFFFFF, 0x98, 0xC}, {6, 0xFFFFF, 0x92, 0xC}, {7, 0xFFFFF, 0x92, 0xC}};
  for (auto c : cases) {
    uint64_t d = Descriptor(c.index);
    EXPECT_EQ(Base(d), 0u) << c.index;
    EXPECT_EQ(Limit(d), c.limit) << c.index;
    EXPECT_EQ(Access(d), c.access) << c.index;
    EXPECT_EQ(Flags(d), c.flags) << c.index;
  }
}

TEST(Gdt, SetBaseAddrWritesAllThreeBaseFields) {
  SimInit();
  CpuTablesInit();
  GDT_SetBaseAddr(0x38, 0x12345678);
  EXPECT_EQ(Base(Descriptor(7)), 0x12345678u);
  EXPECT_EQ(Limit(Descriptor(7)), 0xFFFFFu);
  EXPECT_EQ(Access(Descriptor(7)), 0x92);
  BridgeInstall();
  for (int i : {3, 5, 6}) EXPECT_EQ(Base(Descriptor(i)), 0x7C00u) << i;
}

TEST(GdtDeath, SelectorOutOfRangeIsFatal) {
  SimInit();
  SetFatalTextHook([](const char* text) { fputs(text, stderr); });
  EXPECT_DEATH(GDT_SetBaseAddr(0x40, 0), "GDT_SetBaseAddr: Selector out of range!");
  EXPECT_DEATH(GDT_SetBaseAddr(-8, 0), "GDT_SetBaseAddr: Selector out of range!");
}

TEST(Idt, GatesCarryHandlerSelectorAndType) {
  SimInit();
  CpuTablesInit();
  ExceptionGatesInstall();
  IdtSetGate(0x90, 0xCAFEBABE, 0x8E00);
  IdtSetGate(256, 0x1234, 0x8E00);  // ignored
  const uint8_t* idt = static_cast<const uint8_t*>(SimIdtBase());
  auto gate = [&](int v) { uint64_t g; memcpy(&g, idt + v * 8, 8); return g; };
  uint64_t g = gate(0x90);
  EXPECT_EQ(g & 0xFFFF, 0xBABEu);
  EXPECT_EQ((g >> 16) & 0xFFFF, 0x08u);
  EXPECT_EQ((g >> 32) & 0xFFFF, 0x8E00u);
  EXPECT_EQ(g >> 48, 0xCAFEu);
  for (int v : {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 16, 17, 18, 19}) {
    uint64_t e = gate(v);
    EXPECT_EQ((e & 0xFFFF) | ((e >> 48) << 16), HwExceptionStub(v)) << v;
    EXPECT_EQ((e >> 32) & 0xFFFF, 0x8E00u) << v;
  }
  EXPECT_EQ(gate(2), 0u);
  EXPECT_EQ(gate(15), 0u);
}

TEST(ModuleContext, IsTheModuleStackSelector) {
  SimInit();
  SimSetSs(0x38);
  EXPECT_TRUE(InModuleContext());
  SimSetSs(0x10);
  EXPECT_FALSE(InModuleContext());
}
