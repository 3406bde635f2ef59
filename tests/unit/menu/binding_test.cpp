// The menu's start: the loader module, its user functions (required) and channel console functions
// (optional), and the one line it prints when one of the first two is missing.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "fake_host.h"
#include "tests/unit/console/screen_fixture.h"
#include "tests/unit/input/input_fixture.h"

extern "C" uint32_t ModuleMain(ModuleArgs* args);

namespace {

struct Entry {
  const char* name;
  bool required;
  uint32_t (*slot)();  // what the binding stored for it
};
#define SLOT(member) [] { return Address(g_loader.member); }
const Entry kEntries[] = {
    {"User_FindFirstUser", true, SLOT(find_first_user)},
    {"User_FindNextUser", true, SLOT(find_next_user)},
    {"User_Add", true, SLOT(add)},
    {"User_SaveDB", true, SLOT(save_db)},
    {"User_Find", true, SLOT(find)},
    {"User_Modify", true, SLOT(modify)},
    {"User_SetPassword", true, SLOT(set_password)},
    {"User_Remove", true, SLOT(remove)},
    {"ConsoleTextOutEx", false, SLOT(text_out_ex)},
    {"ConsoleClearEx", false, SLOT(clear_ex)},
    {"ConsoleMoveXYEx", false, SLOT(move_xy_ex)},
    {"ConsoleWaitKeyEx", false, SLOT(wait_key_ex)},
    {"ConsoleGetKeyEx", false, SLOT(get_key_ex)},
    {"ConsoleEnableDisplayerEx", false, SLOT(enable_displayer_ex)},
    {"ConsoleWaitMultipleInputEvents", false, SLOT(wait_multiple_input_events)},
};
#undef SLOT
constexpr size_t kEntryCount = sizeof(kEntries) / sizeof(kEntries[0]);

// Distinct addresses per name; the binding only stores them.
char g_marks[kEntryCount];
uint32_t Mark(size_t i) { return Address(&g_marks[i]); }

ModuleRecord* OfferEntries(const std::vector<bool>& offered) {
  Host() = FakeHost();
  for (size_t i = 0; i < kEntryCount; ++i)
    if (offered[i]) Host().exports[kEntries[i].name] = Mark(i);
  return PeLdr_FindModule(HALDRUNE_MODULE_NAME);
}

struct BindCase {
  std::string what;
  std::vector<bool> offered;
};

std::vector<BindCase> Cases() {
  std::vector<BindCase> cases = {{"every entry", std::vector<bool>(kEntryCount, true)}};
  std::vector<bool> required_only(kEntryCount), optional_only(kEntryCount);
  for (size_t i = 0; i < kEntryCount; ++i) required_only[i] = kEntries[i].required;
  for (size_t i = 0; i < kEntryCount; ++i) optional_only[i] = !kEntries[i].required;
  cases.push_back({"no console functions", required_only});
  cases.push_back({"console functions only", optional_only});
  for (size_t i = 0; i < kEntryCount; ++i) {
    std::vector<bool> offered(kEntryCount, true);
    offered[i] = false;
    cases.push_back({std::string("without ") + kEntries[i].name, offered});
  }
  return cases;
}

TEST(MenuBinding, RequiredUserFunctionsOptionalConsoleFunctions) {
  for (const BindCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    // A complete binding first: a name missing now must leave its slot empty, not the old value.
    ASSERT_TRUE(BindLoader(OfferEntries(std::vector<bool>(kEntryCount, true))));
    ModuleRecord* loader = OfferEntries(c.offered);
    bool all_required = true;
    for (size_t i = 0; i < kEntryCount; ++i) all_required = all_required && (c.offered[i] || !kEntries[i].required);
    EXPECT_EQ(BindLoader(loader), all_required);
    if (!all_required) continue;
    for (size_t i = 0; i < kEntryCount; ++i)
      EXPECT_EQ(kEntries[i].slot(), c.offered[i] ? Mark(i) : 0u) << kEntries[i].name;
  }
}

// The entry with every file name offered, so only the loader binding decides.
const char* const kFileNames[] = {"FAT_Open", "FAT_Delete", "FAT_Rename", "FAT_Close", "FAT_Read", "FAT_ReadS",
                                  "FAT_Write", "FAT_Seek", "FAT_Tell", "FAT_AtEOF", "FAT_FileSize"};

// The console on the screen and on COM1: the serial side shows the line's bytes exactly (a carriage
// return as itself, a line feed as the terminal's next-line sequence).
class MenuStart : public SerialConsoleTest {
 protected:
  void SetUp() override {
    SerialConsoleTest::SetUp();
  }
  void TearDown() override {
    LoaderConfig().serial_console = 0;
    SerialConsoleClose();
    InputTest::TearDown();
  }
};

TEST_F(MenuStart, MissingLoaderOrUserFunctionPrintsOneLineAndEndsWithOne) {
  struct Case {
    std::string what;
    bool loaded;
    int missing;  // index into kEntries, -1 for none
    const char* line;
  };
  const char* const kNoModule = "Failed get handle to Haldrune.lmd!";
  const char* const kNoImport = "Failed to import required API's from firewall loader!";
  std::vector<Case> cases = {{"no loader module", false, -1, kNoModule}};
  for (size_t i = 0; i < kEntryCount; ++i)
    if (kEntries[i].required) cases.push_back({std::string("without ") + kEntries[i].name, true, int(i), kNoImport});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ConsoleClear();
    SimUartTakeTransmitted(0);
    std::vector<bool> offered(kEntryCount, true);
    if (c.missing >= 0) offered[c.missing] = false;
    OfferEntries(offered);
    for (const char* name : kFileNames) Host().exports[name] = Mark(0);
    Host().loaded = c.loaded;
    Host().modules_asked.clear();
    EXPECT_EQ(ModuleMain(nullptr), 1u);
    for (const std::string& module : Host().modules_asked) EXPECT_EQ(module, HALDRUNE_MODULE_NAME);
    EXPECT_FALSE(Host().modules_asked.empty());
    const std::string line = c.line;
    EXPECT_EQ(SimUartTakeTransmitted(0), line + "\r\x1b" "E");
    // On the screen the next text starts the second row.
    ConsoleTextOut("#");
    EXPECT_EQ(VideoText(0, 0, 80), line + std::string(80 - line.size(), ' '));
    EXPECT_EQ(VideoText(1, 0, 80), "#" + std::string(79, ' '));
    EXPECT_EQ(VideoText(2, 0, 80), std::string(80, ' '));
  }
}

}  // namespace
