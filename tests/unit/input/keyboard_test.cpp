// The PS/2 keyboard driver against the 8042 model: scan codes to key codes, lock keys with their
// lights, the LED protocol's replies, the reboot keys, and keys typed during a BIOS call.
#include <string>
#include <vector>
#include "tests/unit/input/input_fixture.h"

namespace {
class Keyboard : public InputTest {
 protected:
  void SetUp() override {
    InputTest::SetUp();
    HwEnableInterrupts();
    KeyboardInit();
    SimClearPortWrites();
  }
};

void Feed(const std::vector<uint8_t>& bytes) {
  for (uint8_t b : bytes) SimKeyboardInput(b);
}

// Bytes the loader wrote to the keyboard's data port.
std::vector<uint8_t> KeyboardWrites() {
  std::vector<uint8_t> bytes;
  for (const SimPortWrite& w : SimPortWrites())
    if (w.port == 0x60) bytes.push_back(static_cast<uint8_t>(w.value));
  return bytes;
}

struct ScanCase {
  const char* what;
  std::vector<uint8_t> scan;
  std::vector<uint32_t> keys;
};

const ScanCase kScanCases[] = {
    {"a", {0x1E, 0x9E}, {'a'}},
    {"Shift+a", {0x2A, 0x1E, 0x9E, 0xAA}, {'A'}},
    {"Shift+1", {0x2A, 0x02, 0x82, 0xAA}, {'!'}},
    {"right Shift+2", {0x36, 0x03, 0x83, 0xB6}, {'@'}},
    {"shift released", {0x2A, 0xAA, 0x1E, 0x9E}, {'a'}},
    {"backslash, Shift+backslash", {0x2B, 0xAB, 0x2A, 0x2B, 0xAB, 0xAA}, {'\\', '|'}},
    {"quote, Shift+quote", {0x28, 0x2A, 0x28, 0xAA}, {'\'', '"'}},
    {"space", {0x39, 0xB9}, {' '}},
    {"Enter", {0x1C, 0x9C}, {0x0D}},
    {"keypad Enter", {0xE0, 0x1C, 0xE0, 0x9C}, {0x0D}},
    {"Backspace", {0x0E, 0x8E}, {0x08}},
    {"Tab", {0x0F}, {0x09}},
    {"Esc", {0x01, 0x81}, {0x1B}},
    {"arrows", {0xE0, 0x48, 0xE0, 0x50, 0xE0, 0x4B, 0xE0, 0x4D}, {0x101, 0x102, 0x103, 0x104}},
    {"page and editing keys", {0xE0, 0x49, 0xE0, 0x51, 0xE0, 0x47, 0xE0, 0x4F, 0xE0, 0x52, 0xE0, 0x53},
     {0x105, 0x106, 0x107, 0x108, 0x109, 0x10A}},
    {"grey keys with the fake shift", {0xE0, 0x2A, 0xE0, 0x48, 0xE0, 0xC8, 0xE0, 0xAA, 0x1E}, {0x101, 'a'}},
    {"F1-F4", {0x3B, 0x3C, 0x3D, 0x3E}, {0x10B, 0x10C, 0x10D, 0x10E}},
    {"F5 and F10", {0x3F, 0x44}, {0x80, 0x80}},
    {"F11 is beyond the tables", {0x57, 0xD7}, {}},
    {"keypad with Num Lock", {0x48, 0x47, 0x49, 0x4B, 0x4C, 0x4D, 0x4F, 0x50, 0x51, 0x52, 0x53},
     {'8', '7', '9', '4', '5', '6', '1', '2', '3', '0', '.'}},
    {"keypad minus, plus, star", {0x4A, 0x4E, 0x37}, {0x80, 0x80, '*'}},
    {"keypad slash", {0xE0, 0x35}, {'/'}},
    {"Ctrl+A, Ctrl+Z", {0x1D, 0x1E, 0x2C, 0x9D}, {0x01, 0x1A}},
    {"right Ctrl+C", {0xE0, 0x1D, 0x2E, 0xE0, 0x9D}, {0x03}},
    {"Ctrl+1 gives nothing", {0x1D, 0x02, 0x9D}, {}},
    {"Ctrl+F1", {0x1D, 0x3B, 0x9D}, {0x10B}},
    {"releases alone", {0x9E, 0x82, 0xB9}, {}},
    {"make code 0", {0x00}, {}},
    {"Pause leaves Ctrl and Num Lock alone", {0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5, 0x48, 0x1E}, {'8', 'a'}},
    {"acknowledge bytes are not keys", {0xFA, 0xFE, 0xFC, 0xFF}, {}},
};

TEST_F(Keyboard, ScanCodesGiveKeyCodes) {
  for (const ScanCase& c : kScanCases) {
    Feed(c.scan);
    EXPECT_EQ(DrainKeys(), c.keys) << c.what;
  }
  EXPECT_TRUE(KeyboardNumLock());
  EXPECT_FALSE(KeyboardCapsLock());
}

TEST_F(Keyboard, EveryPrintableCharacterTypesAsItself) {
  std::string all;
  for (int c = 0x20; c < 0x7F; ++c) all += static_cast<char>(c);
  SimKeyboardType(all);
  std::vector<uint32_t> keys = DrainKeys();
  ASSERT_EQ(keys.size(), all.size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(keys[i], static_cast<uint8_t>(all[i])) << all[i];
}

TEST_F(InputTest, KeyboardStartUpSwitchesTheNumLockLightOn) {
  HwEnableInterrupts();
  SimClearPortWrites();
  KeyboardInit();
  EXPECT_EQ(KeyboardWrites(), (std::vector<uint8_t>{0xED, 0x02}));
  EXPECT_EQ(SimKeyboardLeds(), 0x02);
  EXPECT_EQ(KeyboardLedByte(), 0x02);
}

TEST_F(Keyboard, LockKeysToggleOnReleaseAndSetTheirLights) {
  struct {
    uint8_t make;
    bool (*lock)();
    uint8_t leds_after;
  } cases[] = {
      {0x3A, KeyboardCapsLock, 0x06},
      {0x46, KeyboardScrollLock, 0x07},
      {0x45, KeyboardNumLock, 0x05},
  };
  for (auto& c : cases) {
    bool before = c.lock();
    Feed({c.make});
    EXPECT_EQ(c.lock(), before) << "a press changes nothing";
    Feed({static_cast<uint8_t>(c.make | 0x80)});
    EXPECT_NE(c.lock(), before);
    EXPECT_EQ(KeyboardLedByte(), c.leds_after);
    EXPECT_EQ(SimKeyboardLeds(), c.leds_after);  // sent through the deferred work
  }
  EXPECT_TRUE(DrainKeys().empty());
}

TEST_F(Keyboard, CapsLockAndNumLockChangeTheKeys) {
  Feed({0x3A, 0xBA});  // Caps Lock on
  Feed({0x1E, 0x2A, 0x1E, 0xAA, 0x2A, 0x02, 0xAA, 0x02, 0x1A});
  EXPECT_EQ(DrainKeys(), (std::vector<uint32_t>{'A', 'a', '!', '1', '['}));
  Feed({0x45, 0xC5});  // Num Lock off
  Feed({0x48, 0x53, 0x4C, 0xE0, 0x48});
  EXPECT_EQ(DrainKeys(), (std::vector<uint32_t>{KEY_UP, KEY_DELETE, '5', KEY_UP}));
  EXPECT_EQ(SimKeyboardLeds(), 0x04);
}

TEST_F(Keyboard, LedTransferRetriesOnResendAndGivesUpOnErrors) {
  struct {
    const char* what;
    uint8_t reply;
    uint32_t refusals;
    std::vector<uint8_t> writes;
    uint8_t leds;
  } cases[] = {
      {"two resends, third attempt taken", 0xFE, 2, {0xED, 0xED, 0xED, 0x06}, 0x06},
      // Three resends use up the attempts on the command; the LED byte still goes, as a command.
      {"resend three times", 0xFE, 3, {0xED, 0xED, 0xED, 0x06}, 0x02},
      {"error", 0xFC, 1, {0xED, 0x06}, 0x02},
  };
  for (auto& c : cases) {
    SetUp();
    SimKeyboardRefuseNext(c.reply, c.refusals);
    Feed({0x3A, 0xBA});
    EXPECT_EQ(KeyboardWrites(), c.writes) << c.what;
    EXPECT_EQ(SimKeyboardLeds(), c.leds) << c.what;
    EXPECT_TRUE(KeyboardCapsLock()) << c.what;
    EXPECT_EQ(KeyboardLedByte(), 0x06) << c.what;
  }
}

TEST_F(Keyboard, SilentKeyboardTimesOutAfterTenTicksPerByte) {
  SimKeyboardRefuseNext(0, 2);
  uint32_t start = TickCount();
  Feed({0x46, 0xC6});
  uint32_t waited = TickCount() - start;
  EXPECT_GE(waited, 20u);
  EXPECT_LE(waited, 22u);
  EXPECT_EQ(KeyboardWrites(), (std::vector<uint8_t>{0xED, 0x03}));
  EXPECT_TRUE(KeyboardScrollLock());
  // Keys typed afterwards still arrive.
  SimKeyboardType("ok");
  EXPECT_EQ(DrainKeys(), (std::vector<uint32_t>{'o', 'k'}));
}

TEST_F(Keyboard, CtrlAltDelRebootsWithoutAKey) {
  const std::vector<uint8_t> sequences[] = {
      {0x1D, 0x38, 0x53},              // keypad Del with Num Lock on
      {0xE0, 0x1D, 0xE0, 0x38, 0xE0, 0x53},  // right Ctrl, right Alt, grey Del
  };
  for (const auto& seq : sequences) {
    SetUp();
    // The bytes wait in the controller; the handler then runs as the interrupt would run it.
    HwDisableInterrupts();
    Feed(seq);
    uint32_t resets = SimResetRequests();
    EXPECT_EQ(SimCatchStop([] { KeyboardInterrupt(0); }), SimStop::kReset);
    EXPECT_EQ(SimResetRequests(), resets + 1);
    EXPECT_EQ(KeyQueueCount(), 0u);
  }
}

TEST_F(Keyboard, CtrlDelOrAltDelAloneIsADeleteKey) {
  Feed({0x1D, 0xE0, 0x53, 0xE0, 0xD3, 0x9D, 0x38, 0xE0, 0x53, 0xB8});
  EXPECT_EQ(DrainKeys(), (std::vector<uint32_t>{KEY_DELETE, KEY_DELETE}));
}

TEST_F(Keyboard, KeysTypedDuringABiosCallArriveAfterIt) {
  SimSetBiosService(0x10, [](RealModeRegs& regs) {
    SimKeyboardType("hi");
    SimBiosWaitTicks(3);
    regs.flags = static_cast<uint16_t>(regs.flags & ~1u);
  });
  uint16_t bda_head_before, bda_tail_before;
  PhysRead(0x41A, &bda_head_before, 2);
  PhysRead(0x41C, &bda_tail_before, 2);
  uint32_t ticks_before = TickCount();
  RealModeRegs regs{};
  RealModeInt(0x10, &regs, &regs);
  EXPECT_EQ(DrainKeys(), (std::vector<uint32_t>{'h', 'i'}));
  EXPECT_EQ(TickCount() - ticks_before, 3u);
  // Nothing reached the BIOS's own keyboard buffer.
  uint16_t head, tail;
  PhysRead(0x41A, &head, 2);
  PhysRead(0x41C, &tail, 2);
  EXPECT_EQ(head, bda_head_before);
  EXPECT_EQ(tail, bda_tail_before);
}

TEST_F(Keyboard, FullQueueDropsNewKeys) {
  for (int i = 0; i < KEY_QUEUE_SIZE + 1; ++i) KeyQueuePut(static_cast<uint16_t>(i + 1));
  std::vector<uint32_t> keys = DrainKeys();
  ASSERT_EQ(keys.size(), static_cast<size_t>(KEY_QUEUE_SIZE));
  for (int i = 0; i < KEY_QUEUE_SIZE; ++i) EXPECT_EQ(keys[i], static_cast<uint32_t>(i + 1));
  SimKeyboardType("x");
  EXPECT_EQ(DrainKeys(), (std::vector<uint32_t>{'x'}));
}
}  // namespace
