// A freshly reset simulated PC whose interrupt deliveries are recorded instead of dispatched.
#pragma once
#include <gtest/gtest.h>
#include <functional>
#include <vector>
#include "loader/platform/hw.h"
#include "loader/platform/sim/simtest.h"

struct Delivery {
  uint32_t irq, eip, cs, eflags;
  bool interrupts_on, real_mode;
  int depth;  // 1 for an outermost delivery
};

inline std::vector<Delivery> g_deliveries;
inline std::function<void(uint32_t irq)> g_during_delivery;  // runs inside the handler
inline bool g_acknowledge = true;  // end the interrupt at the controllers, as the loader's dispatch does
inline int g_depth = 0;

inline void EndOfInterrupt(uint32_t irq) {
  if (irq >= 8) PortWrite8(0xA0, 0x20);
  PortWrite8(0x20, 0x20);
}

inline void RecordingHook(uint32_t irq, uint32_t* entry) {
  ++g_depth;
  g_deliveries.push_back({irq, entry[0], entry[1], entry[2], SimInterruptsEnabled(), SimInRealMode(), g_depth});
  if (g_acknowledge) EndOfInterrupt(irq);
  if (g_during_delivery) g_during_delivery(irq);
  --g_depth;
}

inline std::vector<uint32_t> DeliveredIrqs() {
  std::vector<uint32_t> irqs;
  for (const Delivery& d : g_deliveries) irqs.push_back(d.irq);
  return irqs;
}

// The controllers programmed as the loader does: vector bases 0x80 and 0x70, then the masks.
inline void ProgramPics(uint8_t master_mask, uint8_t slave_mask) {
  const uint8_t words[][2] = {{0x20, 0x11}, {0xA0, 0x11}, {0x21, 0x80}, {0xA1, 0x70}, {0x21, 0x04},
                              {0xA1, 0x02}, {0x21, 0x01}, {0xA1, 0x01}};
  for (const auto& w : words) PortWrite8(w[0], w[1]);
  PortWrite8(0x21, master_mask);
  PortWrite8(0xA1, slave_mask);
}

// The bridge in place with every line hooked, in the given mode.
inline void InstallBridge(uint32_t mode) {
  HwBridgeInstall();
  HwBridgeInitHighVectors();
  for (uint32_t n = 0; n < 16; ++n) {
    HwBridgeHookIrq(n);
    HwBridgeSetIrqMode(n, mode);
  }
}

inline RealModeRegs BiosCall(uint8_t intno, RealModeRegs in) {
  RealModeRegs out;
  HwRealModeCall(intno, &in, &out);
  return out;
}

inline bool Carry(const RealModeRegs& r) { return (r.flags & 1) != 0; }
inline uint8_t Ah(const RealModeRegs& r) { return static_cast<uint8_t>(r.eax >> 8); }

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SimInit();
    g_deliveries.clear();
    g_during_delivery = nullptr;
    g_acknowledge = true;
    g_depth = 0;
    SimSetIrqHook(RecordingHook);
  }
  void TearDown() override {
    SimStopClock();
    HwDisableInterrupts();
    g_during_delivery = nullptr;
  }
};
