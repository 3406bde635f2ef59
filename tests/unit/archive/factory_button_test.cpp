// The factory-reset button of models 4, 6 and 7 held or let go at given times, the speaker signal,
// and the start-up reset's result on the volume as mtools reads it.
#include <gtest/gtest.h>
#include "loader/archive/archive.h"
#include "loader/boot/boot.h"
#include "loader/console/input.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/sim_io.h"
#include "loader/platform/sim/simtest.h"
#include "tests/unit/archive/archive_fixture.h"

namespace archive_test {
namespace {
using storage_test::Bytes;

class ButtonTest : public ArchiveTest {
 protected:
  void SetUp() override {
    ArchiveTest::SetUp();
    PlatformInit();
    TimerInstall();
    SettingsLoadDefaults();
    HwEnableInterrupts();
  }
  void TearDown() override {
    HwDisableInterrupts();
    ArchiveTest::TearDown();
  }
  // The model and the button's wiring; spans of PIT ticks while it is held.
  void Model(uint32_t id, std::vector<std::pair<uint32_t, uint32_t>> held, bool console_port = true) {
    LoaderConfig().model_id = id;
    if (!console_port) SimUartSetup(0, 0x3F8, SimUartType::kNone);
    SerialEnumeratePorts();
    SimResetButtonWire(id == 7 ? SimButtonWiring::kUartRi : SimButtonWiring::kPci, 0);
    for (const auto& span : held) SimResetButtonHold(SimPitTicks() + span.first, SimPitTicks() + span.second);
  }
  // FactoryButtonHeld, with the PIT ticks it took.
  bool Held(uint32_t* ticks) {
    uint32_t start = SimPitTicks();
    bool held = FactoryButtonHeld();
    *ticks = SimPitTicks() - start;
    return held;
  }
};

struct Press {
  const char* label;
  uint32_t model;
  std::vector<std::pair<uint32_t, uint32_t>> held;
  bool console_port;
  bool reset;
  uint32_t min_ticks, max_ticks;  // how long the check may take
};

TEST_F(ButtonTest, PressesThatCountAndPressesThatDoNot) {
  // Repeated presses of 2.5 s with 0.2 s between them: never six polls in a row.
  std::vector<std::pair<uint32_t, uint32_t>> short_presses;
  for (uint32_t t = 0; t < 2000; t += 270) short_presses.push_back({t, t + 250});
  const std::vector<Press> cases = {
      {"pci held over the second read", 4, {{0, 150}}, true, true, 100, 102},
      {"pci held on model 6", 6, {{0, 150}}, true, true, 100, 102},
      {"pci released at the second read", 4, {{0, 60}}, true, false, 100, 102},
      {"pci not pressed", 6, {}, true, false, 0, 1},
      {"pci pressed only later", 4, {{50, 150}}, true, false, 0, 1},
      {"ri held about 3 s", 7, {{0, 400}}, true, true, 300, 302},
      {"ri held 2.9 s", 7, {{0, 290}}, true, false, 300, 400},
      {"ri pressed shorter every attempt", 7, short_presses, true, false, 500, 600},
      {"ri never pressed", 7, {}, true, false, 50, 52},
      {"ri without the console port", 7, {{0, 2000}}, false, false, 50, 52},
      {"no button on other models", 1, {{0, 2000}}, true, false, 0, 0},
  };
  for (const Press& c : cases) {
    SCOPED_TRACE(c.label);
    SimResetDevices();
    PlatformInit();
    TimerInstall();
    HwEnableInterrupts();
    Model(c.model, c.held, c.console_port);
    uint32_t ticks = 0;
    EXPECT_EQ(Held(&ticks), c.reset);
    EXPECT_GE(ticks, c.min_ticks);
    EXPECT_LE(ticks, c.max_ticks);
    if (c.model == 7 && c.console_port) {
      EXPECT_TRUE(SimUartMcr(0) & 0x02) << "RTS stays raised";
    }
  }
}

TEST_F(ButtonTest, StartupResetBeepsAroundTheReset) {
  Files root = {{"FACTORY.DEF", Tar({{"fwldr.cfg", Bytes("[fwldr]\r\n")}, {"core.cfg", Bytes("core")}}, "ustar")},
                {"FWLDR.CFG", Bytes("changed")}, {"PASSWD", Bytes("a:0:MD5::\n")}, {"FWCORE.CFG", Bytes("x")}};
  Volume(root);
  SimClearPortWrites();
  StartupFactoryReset();
  const auto& tones = SimSpeakerTones();
  ASSERT_EQ(tones.size(), 2u);
  for (const SimSpeakerTone& t : tones) {
    EXPECT_EQ(t.divisor, 1193180 / 800);
    EXPECT_EQ(t.off_tick - t.on_tick, 40u);
  }
  size_t square_waves = 0;
  for (const SimPortWrite& w : SimPortWrites()) square_waves += w.port == 0x43 && w.value == 0xB6;
  EXPECT_EQ(square_waves, 2u);
  auto files = RootFiles();
  EXPECT_EQ(files["FWLDR.CFG"], Bytes("[fwldr]\r\n"));
  EXPECT_EQ(files["CORE.CFG"], Bytes("core"));
  EXPECT_EQ(files.count("PASSWD"), 0u);
  EXPECT_EQ(files.count("FWCORE.CFG"), 0u);
  ExpectClean();
}

TEST_F(ButtonTest, BeepOutsideTheAudibleRangeOnlyWaits) {
  for (uint32_t frequency : {10u, 20u, 32767u, 40000u}) {
    SimClearPortWrites();
    uint32_t start = SimPitTicks();
    size_t before = SimSpeakerTones().size();
    Beep(frequency, 400);
    EXPECT_EQ(SimPitTicks() - start, 40u) << frequency;
    EXPECT_EQ(SimSpeakerTones().size(), before) << frequency;
    for (const SimPortWrite& w : SimPortWrites()) EXPECT_NE(w.port, 0x42) << frequency;
  }
  Beep(21, 10);
  EXPECT_EQ(SimSpeakerTones().back().divisor, 1193180 / 21);
}

}  // namespace
}  // namespace archive_test
