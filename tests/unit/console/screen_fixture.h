// Puts the console back to a known 80x25 state on the simulated PC and reads video memory.
#pragma once
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "loader/console/console.h"
#include "loader/platform/hw.h"
#include "loader/platform/sim/simtest.h"

constexpr uint32_t kVideoCells = 80 * 50;
constexpr uint16_t kDefaultBlank = 0x1720;

inline volatile uint16_t* Video() { return static_cast<volatile uint16_t*>(PhysPtr(0xB8000)); }
inline uint16_t VideoCell(int column, int row) { return Video()[row * 80 + column]; }

inline std::vector<uint16_t> VideoSnapshot() {
  std::vector<uint16_t> cells(kVideoCells);
  for (uint32_t i = 0; i < kVideoCells; ++i) cells[i] = Video()[i];
  return cells;
}

inline void FillVideo(uint16_t value) {
  for (uint32_t i = 0; i < kVideoCells; ++i) Video()[i] = value;
}

// The characters of a row of video memory, columns [from, from + n).
inline std::string VideoText(int row, int from, int n) {
  std::string text;
  for (int c = from; c < from + n; ++c) text += static_cast<char>(VideoCell(c, row) & 0xFF);
  return text;
}

// Indices of the 32-bit units (two cells) that differ between two snapshots.
inline std::vector<uint32_t> ChangedUnits(const std::vector<uint16_t>& before,
                                          const std::vector<uint16_t>& after) {
  std::vector<uint32_t> units;
  for (uint32_t u = 0; u < kVideoCells / 2; ++u) {
    if (before[2 * u] != after[2 * u] || before[2 * u + 1] != after[2 * u + 1]) units.push_back(u);
  }
  return units;
}

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SimInit();
    ConsoleInvMode(0);
    // A switch away and back resets rows, reservations, the lower limit and echo.
    ConsoleSetResolution(1);
    ConsoleSetResolution(0);
    ConsoleDisableCursor();
    ConsoleClear();
    ConsoleTextOut(" \r");  // normal attribute back to 0x17; the cell is already this blank
    SimClearPortWrites();
  }
};
