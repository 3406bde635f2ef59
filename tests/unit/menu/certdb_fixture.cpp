/*
 * Runs a menu against a FAT disk image with scripted keys and gives tests independent views of the
 * result. SetUp binds the menu's file functions through the fake host's exports, with writes going
 * through a wrapper that can fail on request. RunMenu arms Feed, a timer event that moves the
 * script into the key queue while the menu runs, then returns the text sent to COM1. The script,
 * its position and the failure countdown are file-level state that SetUp resets. Disk contents are
 * read with mtools and a Python reader, not with the menu's own code.
 */
#include "tests/unit/menu/certdb_fixture.h"

#include <strings.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fake_host.h"
#include "loader/memory/memory.h"
#include "tests/unit/com1.h"
#include "tests/unit/menu/certdb_bytes.h"
#include "tests/unit/input/input_fixture.h"

namespace certdb_test {
namespace {
constexpr uint32_t kUserPoolStart = 0x05000000;
constexpr uint32_t kUserPoolLength = 0x02000000;
constexpr uint32_t kIdleLimit = 20000;  // ticks of a waiting menu after the script ran out

std::string g_keys;
// Counts the keys handed to the queue, whether or not the menu has read them yet.
size_t g_next = 0;
uint32_t g_idle = 0;
// Countdown to the failing write: 1 fails the next call, 0 lets all through.
int g_fail_write = 0;

// Tops the queue up to 200 waiting keys per tick, so a paste of many thousand keys goes in piece
// by piece.
void Feed() {
  if (g_next < g_keys.size()) {
    g_idle = 0;
    while (g_next < g_keys.size() && KeyQueueCount() < 200) KeyQueuePut(uint8_t(g_keys[g_next++]));
  } else if (++g_idle > kIdleLimit) {
    // The menu waits for keys the script does not have: nothing would end the test otherwise.
    fprintf(stderr, "certificate menu still waiting after its script; output so far:\n%s\n",
            SimUartTakeTransmitted(0).c_str());
    // A failed expectation would not get out of the menu's own loop, so the process ends here.
    std::abort();
  }
  At(TickCount() + 1, Feed);
}

// The call that brings the countdown to 0 writes nothing and reports half the length. With 2, the
// first call writes, the second fails and the third writes again.
uint32_t FailingWrite(HandleHeader* file, const void* buffer, uint32_t length) {
  if (g_fail_write > 0 && --g_fail_write == 0) return length / 2;
  return FAT_Write(file, buffer, length);
}
}  // namespace

void FailWriteAfter(int calls) { g_fail_write = calls; }

std::string Header() { return kCertHeader; }

std::string Record(uint32_t type, const std::string& name, const std::string& data) {
  return CertRecordBytes(type, name, data);
}

void CertDbTest::SetUp() {
  ConfigTest::SetUp();
  ASSERT_EQ(PoolInit(UserPool(), kUserPoolStart, kUserPoolLength), 1);
  TimerInstall();
  SettingsLoadDefaults();
  LoaderConfig().serial_console = 1;
  SerialEnumeratePorts();
  ASSERT_EQ(VT100_Init(0, 115200, 0, 3, 0, 0), 1);
  KeyQueueFlush();
  g_schedule.clear();
  g_running_event = false;
  // The schedule is emptied and the hook set before interrupts go on, so no event of an earlier
  // test can fire.
  SimSetIrqHook(ScheduleHook);
  HwEnableInterrupts();
  g_keys.clear();
  g_next = 0;
  g_fail_write = 0;
  Host() = FakeHost();
  // The exports must be in place before BindFileFunctions looks the names up.
  Host().exports = {
      {"FAT_Open", Address(&FAT_Open)},       {"FAT_Delete", Address(&FAT_Delete)},
      {"FAT_Rename", Address(&FAT_Rename)},   {"FAT_Close", Address(&FAT_Close)},
      {"FAT_Read", Address(&FAT_Read)},       {"FAT_ReadS", Address(&FAT_ReadS)},
      {"FAT_Write", Address(&FailingWrite)},  {"FAT_Seek", Address(&FAT_Seek)},
      {"FAT_Tell", Address(&FAT_Tell)},       {"FAT_AtEOF", Address(&FAT_AtEOF)},
      {"FAT_FileSize", Address(&FAT_FileSize)}};
  ASSERT_TRUE(BindFileFunctions());
  MakeDisk();
}

// Interrupts stop before the hook and schedule are taken away; the base class goes last.
void CertDbTest::TearDown() {
  UnregisterHiResTimer();
  HwDisableInterrupts();
  SimSetIrqHook(nullptr);
  g_schedule.clear();
  LoaderConfig().serial_console = 0;
  SerialConsoleClose();
  ConfigTest::TearDown();
}

void CertDbTest::Type(const std::string& keys) {
  g_keys = keys;
  g_next = 0;
  g_idle = 0;
  At(TickCount() + 1, Feed);
}

std::string CertDbTest::RunMenu(const std::string& keys, void (*menu)()) {
  SimUartTakeTransmitted(0);
  Type(keys);
  menu();
  // Feed re-arms itself each tick; left scheduled, it would count idle ticks after the menu
  // returned and abort.
  g_schedule.clear();
  EXPECT_EQ(g_next, g_keys.size()) << "keys left over";
  return Com1Text();
}

// Returns an empty string both for a missing file and for an empty one. The old copy is deleted
// first so that a failed mcopy cannot pass off stale bytes.
std::string CertDbTest::FileBytes(const std::string& name) {
  std::string out = Dir() + "/out.bin";
  Shell("rm -f " + Quote(out));
  if (Shell("mcopy -n -i " + Target() + " ::" + Quote(name) + " " + Quote(out)) != 0) return "";
  std::ifstream in(out, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool CertDbTest::Exists(const std::string& name) {
  // mdir shows short names in lower case; FAT names compare without case.
  for (const std::string& f : Files())
    if (strcasecmp(f.c_str(), name.c_str()) == 0) return true;
  return false;
}

// Each listing line is type, name, name offset, data offset, length and hex data, split by tabs. A
// "broken" line ends the list but still returns true, with the records before it kept.
bool CertDbTest::ReadBack(std::vector<ReadRecord>* records, bool* broken) {
  std::string out = Dir() + "/certdb.dat";
  Shell("rm -f " + Quote(out));
  if (Shell("mcopy -n -i " + Target() + " ::certdb.dat " + Quote(out)) != 0) return false;
  std::string listing;
  if (Shell("python3 " + Quote(SourceRoot() + "/tests/unit/menu/certdb_reader.py") + " " + Quote(out), &listing,
            false) != 0)
    return false;
  records->clear();
  if (broken) *broken = false;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    if (line == "broken") {
      if (broken) *broken = true;
      break;
    }
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    // getline yields no field after a trailing tab, so a record without data arrives with five.
    if (f.size() == 5) f.push_back("");
    if (f.size() != 6) return false;
    ReadRecord r{uint32_t(std::stoul(f[0])), f[1], uint32_t(std::stoul(f[2])), uint32_t(std::stoul(f[3])),
                 uint32_t(std::stoul(f[4])), ""};
    // Two hex digits make one byte: "4142" becomes "AB".
    for (size_t i = 0; i + 1 < f[5].size(); i += 2) r.data += char(std::stoi(f[5].substr(i, 2), nullptr, 16));
    records->push_back(r);
  }
  return true;
}

// The first call in a test's directory makes both files; later calls reuse them, so certificate
// and key belong together.
std::string CertDbTest::Pem(const std::string& which) {
  const std::string cert = Dir() + "/c.pem", key = Dir() + "/k.pem";
  std::ifstream probe(cert);
  if (!probe) {
    std::string out;
    EXPECT_EQ(Shell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=test -keyout " + Quote(key) + " -out " +
                        Quote(cert),
                    &out),
              0)
        << out;
  }
  std::ifstream in(which == "key" ? key : cert, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A carriage return before the line feed is dropped, or Enter would be typed twice. "AA\n" becomes
// "AA\r.\r".
std::string PemKeys(const std::string& pem) {
  std::string keys;
  std::istringstream lines(pem);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    keys += line + "\r";
  }
  return keys + ".\r";
}

// Expects bare line feeds: "AA\n" becomes the four bytes "AA\r\n", while an existing "\r" would be
// doubled.
std::string PemData(const std::string& pem) {
  std::string data;
  std::istringstream lines(pem);
  for (std::string line; std::getline(lines, line);) data += line + "\r\n";
  return data;
}

}  // namespace certdb_test
