// The crash path of a module: the report, the module's end, the diagnostic log, crash.dmp and
// shutdown.txt on the boot volume, and the restart; also with a volume that cannot take them.
#include <unistd.h>
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "loader/boot/boot.h"
#include "loader/console/console.h"
#include "loader/console/input.h"
#include "loader/platform/sim/sim_io.h"
#include "loader/log/log.h"
#include "loader/memory/memory.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/platform/sim/simtest.h"
#include "loader/platform/module_entry.h"
#include "loader/storage/storage.h"
#include "loader/time/timezone.h"
#include "tests/unit/exec/exec_fixture.h"
#include "tests/unit/host_shell.h"

namespace exec_test {
namespace {

const char kStamp[] = "2009-05-20 12:00:00";

class Crash : public ExecTest {
 protected:
  void SetUp() override {
    probe_memory_ = true;
    ExecTest::SetUp();
    BootHooksInstall();
    CrashStateReset();
    ClockInit();
    TimeZoneReset();
    ASSERT_TRUE(DConInit());
    DCon_RegisterSysName("System");
    SimTrapFaults(true);
    PutModule("crashmod", "crashmod.lmd");
    PutText("keep.txt", "left alone\r\n");
    dir_ = "/tmp/crashmod_" + std::to_string(getpid());
    Shell("mkdir -p " + dir_);
  }
  void TearDown() override {
    SimTrapFaults(false);
    SimSetBiosService(0x13, nullptr);
    Shell("rm -rf " + dir_);
    ExecTest::TearDown();
  }

  // Runs the module with the argument text; the machine must restart at the end.
  void RunToRestart(const char* arguments) {
    snprintf(ArgumentText(), EXEC_ARGUMENT_SIZE, "%s", arguments);
    SimStop why = SimCatchStop([] { RunCommand("crashmod.lmd"); });
    SimStopClock();
    // The restart would start everything afresh; the next case goes on with this machine.
    CrashStateReset();
    HwEnableInterrupts();
    ASSERT_EQ(why, SimStop::kReset) << arguments << "\n" << Screen();
  }

  // The boot volume as a host file for mtools and fsck.fat.
  std::string Image() {
    std::vector<uint8_t> bytes = SimDiskPeek(0x80, 0, static_cast<uint32_t>(SimDiskSectors(0x80)));
    std::string path = dir_ + "/disk.img";
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    return path;
  }
  bool File(const std::string& image, const std::string& name, std::string* text) {
    return Shell("mtype -i " + Quote(image) + " ::" + name, text, false) == 0;
  }
  void ExpectVolumeSound(const std::string& image) {
    std::string report, keep;
    EXPECT_EQ(FsckVolume(image, 0, "", &report), 0) << report;
    ASSERT_TRUE(File(image, "KEEP.TXT", &keep));
    EXPECT_EQ(keep, "left alone\r\n");
  }
  std::string dir_;
};

struct Case {
  const char* action;
  const char* reason;  // a regular expression for the reason
  bool registers;      // an exception: stack dump and register lines
  bool stack_dump;
};

const Case kCases[] = {
    {"div", "Exception 0 occurred at address 0x8:0x[0-9a-f]+", true, true},
    {"ud", "Exception 0x6 occurred at address 0x8:0x[0-9a-f]+", true, true},
    {"gp", "Exception 0xd occurred at address 0x8:0x[0-9a-f]+", true, true},
    {"dump", "crashmod: gave up on purpose", false, false},
    {"nullreason", "No crash dump reason given!", false, false},
};

TEST_F(Crash, ReportsOnDiskInTheLogAndRestart) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.action);
    ConsoleClear();
    RunToRestart(c.action);
    EXPECT_EQ(CrashText()[0], 0) << "the report was consumed";
    EXPECT_FALSE(InModuleContext());
    EXPECT_EQ(PeLdr_FindModule("crashmod.lmd"), nullptr) << "the module was unloaded";
    const std::string image = Image();
    std::string dump, shutdown;
    ASSERT_TRUE(File(image, "CRASH.DMP", &dump));
    ASSERT_TRUE(File(image, "SHUTDOWN.TXT", &shutdown));
    EXPECT_TRUE(std::regex_match(shutdown, std::regex(std::string(kStamp) + ": " + c.reason))) << shutdown;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dump, m, std::regex(std::string("^Reason: (") + c.reason + ")\r\n"))) << dump;
    EXPECT_NE(dump.find(std::string("Generation date/time: ") + kStamp + "\r\n\r\nList of loaded PE-modules:\r\n"),
              std::string::npos) << dump;
    std::smatch base;
    ASSERT_TRUE(std::regex_search(dump, base, std::regex("crashmod\\([^)]*\\): BA:0x([0-9a-f]{8}),.*IS:0x([0-9a-f]+)")))
        << dump;
    EXPECT_NE(dump.find("Dump of open files:\r\nKEEP.TXT: Drive = 0x80, Unflushed data = False\r\n"), std::string::npos)
        << "the file the module left open\n" << dump;
    EXPECT_EQ(dump.find("Stack dump:") != std::string::npos, c.stack_dump) << dump;
    EXPECT_EQ(dump.find("EAX: 0x") != std::string::npos, c.registers) << dump;
    if (c.registers) {
      // The faulting address lies in the module's image, and the last line repeats it.
      std::smatch at;
      ASSERT_TRUE(std::regex_search(dump, at, std::regex("address 0x8:0x([0-9a-f]+)")));
      uint32_t eip = std::stoul(at[1], nullptr, 16), ba = std::stoul(base[1], nullptr, 16);
      EXPECT_GE(eip, ba);
      EXPECT_LT(eip, ba + std::stoul(base[2], nullptr, 16));
      EXPECT_NE(dump.find("Addr 0x8:0x" + std::string(at[1]) + ", EFLAGS: 0x"), std::string::npos) << dump;
      EXPECT_TRUE(std::regex_search(dump, std::regex("\r\n\r\nStack dump:\r\n([0-9a-f]{8} ){8}\r\n"))) << dump;
      // The report was on the screen too (its top has scrolled away).
      std::smatch last;
      ASSERT_TRUE(std::regex_search(dump, last, std::regex("Exception 0x[0-9a-f]+, Addr [^\r]*")));
      EXPECT_NE(Screen().find(last.str(0)), std::string::npos) << Screen();
    }
    std::string dcon;
    ASSERT_TRUE(File(image, "DCON.BIN", &dcon));
    EXPECT_NE(dcon.find("System" + m.str(0)), std::string::npos) << "the report is a log record of System";
    ExpectVolumeSound(image);
  }
}

// With a UART that takes its time for every byte, the printed report still leaves before the reset.
TEST_F(Crash, WholeReportLeavesTheSerialConsoleBeforeTheRestart) {
  const struct { uint32_t baud; } cases[] = {{115200}, {38400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.baud);
    LoaderConfig().serial_console = 1;
    LoaderConfig().console_port = 0;
    LoaderConfig().baud_rate = c.baud;
    SimUartSetLineRate(0, true);
    ASSERT_TRUE(SerialConsoleStart());
    SimUartTakeTransmitted(0);
    SimStartClock();
    RunToRestart("ud");
    std::string dump;
    ASSERT_TRUE(File(Image(), "CRASH.DMP", &dump));
    std::string sent = SimUartTakeTransmitted(0);
    // The console sends the text with its own line handling; every line of the report is there.
    size_t from = 0, lines = 0;
    for (size_t end; (end = dump.find("\r\n", from)) != std::string::npos; from = end + 2) {
      std::string line = dump.substr(from, end - from);
      if (line.empty()) continue;
      ++lines;
      EXPECT_NE(sent.find(line), std::string::npos) << "missing on COM1: " << line;
    }
    EXPECT_GT(lines, 10u) << dump;
    SimUartSetLineRate(0, false);
    SerialConsoleClose();
    LoaderConfig().serial_console = 0;
  }
}

TEST_F(Crash, WatchdogFromAnInterruptHandlerDumpsTheStack) {
  SimStartClock();
  RunToRestart("watchdog");
  std::string dump;
  ASSERT_TRUE(File(Image(), "CRASH.DMP", &dump));
  EXPECT_EQ(dump.rfind("Reason: Watchdog reboot: crashmod stopped answering\r\n", 0), 0u) << dump;
  // Up to 256 words in lines of 8: here the module's stack ends close to the end of memory, where the
  // dump stops.
  EXPECT_TRUE(std::regex_search(dump, std::regex("\r\n\r\nStack dump:\r\n(([0-9a-f]{8} ){8}\r\n){0,31}([0-9a-f]{8} ){1,8}\r\n$")))
      << dump;
  // The IRQ 0 it came from was acknowledged: the timer ticks on.
  EXPECT_EQ(SimPicIsr(0), 0);
}

// A storm on the module's own line: the module ends with the storm report, the line stays masked.
bool g_storming = false;
uint32_t g_storm_line = 3;
void StormHook(uint32_t irq, uint32_t* entry) {
  IrqEntry(irq, entry);
  if (irq == 0 && InModuleContext() && !g_storming) {
    g_storming = true;
    for (int i = 0; i < 100002; ++i) SimRaiseIrq(g_storm_line);
  }
}

TEST_F(Crash, StormOnTheModulesLineEndsTheModule) {
  g_storming = false;
  g_storm_line = 3;
  SimSetIrqHook(StormHook);
  SimStartClock();
  RunToRestart("stormwait");
  std::string dump;
  ASSERT_TRUE(File(Image(), "CRASH.DMP", &dump));
  EXPECT_TRUE(std::regex_search(dump, std::regex("^Reason: Exception IRQ3-Storm, Hndlrs: 0x[0-9a-f]{8}:0x00005eed\r\n")))
      << dump;
  EXPECT_NE(dump.find("Stack dump:"), std::string::npos);
  EXPECT_EQ(dump.find("EAX: 0x"), std::string::npos) << "a storm has no register lines";
  EXPECT_NE(SimPicImr(0) & 0x08, 0) << "IRQ 3 stays masked";
  EXPECT_EQ(SimPicIsr(0) & 0x08, 0) << "and was acknowledged";
}

// A storm on a line no module serves is the loader's own, also while a module runs: the registers
// and a restart, no crash report.
TEST_F(Crash, StormOnAnotherLineWhileAModuleRunsRestartsAtOnce) {
  g_storming = false;
  g_storm_line = 5;
  SimSetIrqHook(StormHook);
  SimStartClock();
  RunToRestart("stormwait");
  const std::string s = Screen();
  EXPECT_NE(s.find("Exception IRQ5-Storm, HNDLRS:\nException originated from core loader"), std::string::npos) << s;
  std::string dump;
  EXPECT_FALSE(File(Image(), "CRASH.DMP", &dump)) << dump;
  EXPECT_NE(SimPicImr(0) & 0x20, 0) << "IRQ 5 stays masked";
}

TEST_F(Crash, StackDumpText) {
  // A stack lies in the pools, below the end of memory.
  uint32_t* words = static_cast<uint32_t*>(PoolAlloc(UserPool(), 300 * 4));
  ASSERT_NE(words, nullptr);
  for (uint32_t i = 0; i < 300; ++i) words[i] = 0x11111111u * (i % 16) + i;
  const uint32_t at = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(words));
  std::string first = StackDump(at, 1, 256);
  EXPECT_EQ(first, std::string(StackDump(at, 1, 256))) << "the key restarts for every dump";
  ASSERT_EQ(first.rfind("\r\nStack dump:\r\n", 0), 0u);
  // Undoing the scrambling gives the words back, eight a line.
  std::vector<uint32_t> got;
  uint32_t key = STACK_DUMP_SEED;
  size_t lines = 0;
  for (size_t p = 15; p < first.size();) {
    size_t end = first.find("\r\n", p);
    ++lines;
    for (size_t q = p; q + 9 <= end; q += 9) {
      got.push_back(static_cast<uint32_t>(std::stoul(first.substr(q, 8), nullptr, 16)) ^ ~key);
      key -= STACK_DUMP_STEP;
    }
    p = end + 2;
  }
  EXPECT_EQ(lines, 32u);
  ASSERT_EQ(got.size(), 256u);
  for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(got[i], words[i]) << i;
  std::string down = StackDump(at + 4 * 8, 0, 8);
  EXPECT_EQ(std::stoul(down.substr(15, 8), nullptr, 16) ^ ~STACK_DUMP_SEED, words[8]) << down;
  EXPECT_EQ(std::stoul(down.substr(24, 8), nullptr, 16) ^ ~(STACK_DUMP_SEED - STACK_DUMP_STEP), words[7])
      << "descending";

  const uint32_t end = std::max(GetPhysicalMemorySize(), MemoryEnd());
  const struct { uint32_t address; } bad[] = {{0}, {at + 2}, {end}, {0xFFFFFFFCu}};
  for (const auto& b : bad) {
    char want[40];
    snprintf(want, sizeof(want), "Bad stack (0x%x)\r\n", b.address);
    EXPECT_EQ(std::string(StackDump(b.address, 1, 256)), want);
  }
  // A dump longer than its buffer is cut at 4095 characters.
  std::string longest = StackDump(at, 1, 2000);
  EXPECT_EQ(longest.size(), STACK_DUMP_SIZE - 1u);
  EXPECT_EQ(longest.rfind("\r\nStack dump:\r\n", 0), 0u);
}

// A log entry with the context flag carries the module list and the same stack dump as a report;
// it is logged on a stack in the user pool, as a module would.
uint32_t LogWithContext(void*) { return DCon_Log(1, 2, 1, "with context") != nullptr; }
void BackToTheTest(uint32_t code) { HwLeaveModule(code); }

TEST_F(Crash, LogEntryContextUsesTheStackDump) {
  uint8_t* stack = static_cast<uint8_t*>(PoolAlloc(UserPool(), 0x8000));
  ASSERT_NE(stack, nullptr);
  const uint32_t top = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(stack)) + 0x4000;
  uint32_t (*entry)(void*) = LogWithContext;
  ASSERT_EQ(HwEnterModule(top, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(entry)), nullptr, BackToTheTest), 1u);
  HwEnableInterrupts();
  uint32_t key = DCon_Open();
  ASSERT_NE(key, 0u);
  std::vector<char> line(DCon_GetEntrySize(key) + 1);
  ASSERT_EQ(DCon_GetEntry(key, line.data(), static_cast<uint32_t>(line.size())), 1);
  DCon_Close(key);
  std::string text(line.data());
  EXPECT_NE(text.find("with context\r\nList of loaded PE-modules:\r\nHaldrune("), std::string::npos) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("IS:0x[0-9a-f]+\r\nStack dump:\r\n(([0-9a-f]{8} ){8}\r\n){31}([0-9a-f]{8} ){8}$")))
      << text;
}

TEST_F(Crash, LongReasonIsCutAndTextsStayBounded) {
  std::string reason(2000, 'r');
  CrashReport(reason.c_str());
  EXPECT_EQ(strlen(ShutdownText()), SHUTDOWN_TEXT_SIZE - 1u);
  EXPECT_EQ(std::string(ShutdownText()).rfind(std::string(kStamp) + ": rrr", 0), 0u);
  std::string text = CrashText();
  // The reason line is cut at 511 characters, its line end with it.
  EXPECT_EQ(text.substr(0, 512), "Reason: " + std::string(503, 'r') + "G") << text;
  CrashText()[0] = 0;
  ShutdownText()[0] = 0;
}

// The reports cannot be written: the machine restarts all the same and nothing else is harmed.
TEST_F(Crash, VolumeThatCannotTakeTheReports) {
  const struct {
    const char* name;
    void (*prepare)(Crash*);
  } cases[] = {
      {"read-only", [](Crash*) { SimDiskSetWriteProtect(0x80, true); }},
      {"missing", [](Crash*) { SimDiskDetach(0x80); }},
      {"full", [](Crash* t) {
         std::vector<char> block(FAT_GetFreeSectors(0x80) * 512u - 512u, 'f');
         HandleHeader* h = FAT_Open(0x80, "fill.bin", FAT_OPEN_WRITE | FAT_OPEN_ALWAYS);
         ASSERT_NE(h, nullptr);
         FAT_Write(h, block.data(), static_cast<uint32_t>(block.size()));
         FAT_Close(h);
         (void)t;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const std::vector<uint8_t> before = SimDiskPeek(0x80, 0, static_cast<uint32_t>(SimDiskSectors(0x80)));
    c.prepare(this);
    CrashReport("volume test");
    DCon_Log(1, 3, 0, "an important entry to save");
    SimStop why = SimCatchStop([] { WriteCrashReports(); });
    EXPECT_EQ(why, SimStop::kReset);
    if (!SimDiskAttached(0x80)) continue;
    SimDiskSetWriteProtect(0x80, false);
    const std::string image = Image();
    ExpectVolumeSound(image);
    if (std::string(c.name) == "read-only") {
      EXPECT_EQ(SimDiskPeek(0x80, 0, static_cast<uint32_t>(SimDiskSectors(0x80))), before);
    }
  }
}

// A fault of the loader while crash.dmp is being written: the restart comes without another write.
uint32_t g_writes_seen = 0;
void FaultOnWrite(RealModeRegs& regs) {
  uint8_t ah = static_cast<uint8_t>(regs.eax >> 8);
  if ((ah == 0x03 || ah == 0x43) && ++g_writes_seen == 1) {
    ExceptionFrame f{};
    f.vector = 13;
    f.cs = 0x08;
    f.eip = 0x1234;
    ExceptionEntry(&f);
  }
  SimInt13(regs);
}

TEST_F(Crash, FaultWhileWritingTheReportsRestartsWithoutMoreWrites) {
  CrashReport("first crash");
  g_writes_seen = 0;
  SimSetBiosService(0x13, FaultOnWrite);
  SimStop why = SimCatchStop([] { WriteCrashReports(); });
  SimSetBiosService(0x13, nullptr);
  EXPECT_EQ(why, SimStop::kReset);
  EXPECT_EQ(g_writes_seen, 1u) << "no disk write after the fault";
  EXPECT_NE(Screen().find("Exception originated from core loader"), std::string::npos) << Screen();
  ExpectVolumeSound(Image());
}

}  // namespace
}  // namespace exec_test
