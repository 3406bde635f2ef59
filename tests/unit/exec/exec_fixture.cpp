#include "tests/unit/exec/exec_fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "loader/boot/boot.h"
#include "loader/console/console.h"
#include "loader/console/input.h"
#include "loader/memory/memory.h"
#include "loader/modules/modules.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/storage/disk.h"
#include "loader/storage/storage.h"
#include "tests/unit/loader_descriptor.h"
#include "tests/unit/machine.h"


namespace exec_test {
namespace {
constexpr uint32_t kKernelPool = 0x01000000, kKernelLength = 0x01000000;
constexpr uint32_t kUserPool = 0x02000000, kUserLength = 0x04000000;
constexpr uint32_t kLowEnd = 0x9F000;

typedef std::vector<uint8_t> Bytes;

Bytes ReadHostFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string BuildDir() {
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return ".";
  exe[n] = 0;
  std::string path(exe);
  path = path.substr(0, path.rfind('/'));
  return path.substr(0, path.rfind('/'));
}

const Bytes& VolumeTemplate() {
  static Bytes image = [] {
    char path[] = "/tmp/execvol_XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    std::string command = std::string("truncate -s 18M ") + path + " && mkfs.fat -R 1 -a -F 16 -n EXEC " + path +
                          " 16384 >/dev/null 2>&1";
    Bytes b;
    if (system(command.c_str()) == 0) b = ReadHostFile(path);
    unlink(path);
    return b;
  }();
  return image;
}

struct Typed {
  uint32_t tick;
  uint8_t code;
};
std::vector<Typed> g_typed;

void TypingHook(uint32_t irq, uint32_t* entry) {
  IrqEntry(irq, entry);
  if (irq != 0) return;
  while (!g_typed.empty() && g_typed.front().tick <= TickCount()) {
    SimKeyboardInput(g_typed.front().code);
    SimKeyboardInput(static_cast<uint8_t>(g_typed.front().code | 0x80));
    g_typed.erase(g_typed.begin());
  }
}
}  // namespace

std::string Screen() { return SimScreenText(); }

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::string ModulePath(const std::string& name) {
  if (name == "fwcore") return BuildDir() + "/modules/fwcore/fwcore.lmd";
  return BuildDir() + "/modules/test/" + name + ".lmd";
}

void ExecTest::SetUp() {
  StartPlatform();
  TimerInstall();
  SettingsLoadDefaults();
  LoaderConfig().model_id = 1;
  LoaderConfig().serial_console = 0;
  SerialConsoleClose();
  SerialEnumeratePorts();
  StorageReset();
  SimDiskDetachAll();
  SimDiskResetDevices();
  if (probe_memory_) {
    BootInfo info{};
    info.load_address = LOADER_LOAD_ADDRESS;
    info.loaded_size = 0x40000;
    ASSERT_TRUE(MemoryInit(info));
  } else {
    ASSERT_EQ(PoolInit(KernelPool(), kKernelPool, kKernelLength), 1);
    ASSERT_EQ(PoolInit(UserPool(), kUserPool, kUserLength), 1);
    ASSERT_EQ(PoolInit(LowPool(), LOW_POOL_START, kLowEnd - LOW_POOL_START), 1);
  }
  ASSERT_FALSE(VolumeTemplate().empty()) << "mkfs.fat failed";
  ASSERT_TRUE(SimDiskAttachImage(0x80, VolumeTemplate()));
  DiskProbe();
  StorageInit(0x80);
  ModuleTableInit();
  ASSERT_NE(RegisterLoaderModule(SimLoaderDescriptor()), nullptr);
  ExecStateReset();
  CrashStateReset();
  g_typed.clear();
  SimSetIrqHook(TypingHook);
  HwEnableInterrupts();
  KeyboardInit();
  KeyQueueFlush();
  ConsoleClear();
}

void ExecTest::TearDown() {
  UnregisterHiResTimer();
  HwDisableInterrupts();
  SimSetIrqHook(nullptr);
  StorageReset();
  SimDiskDetachAll();
}

void ExecTest::PutHostFile(const std::string& host_path, const std::string& name) {
  Bytes data = ReadHostFile(host_path);
  ASSERT_FALSE(data.empty()) << host_path;
  HandleHeader* h = FAT_Open(0x80, name.c_str(), FAT_OPEN_WRITE | FAT_OPEN_REPLACE | FAT_OPEN_ALWAYS);
  ASSERT_NE(h, nullptr) << name << ": error " << GetLastError();
  ASSERT_EQ(FAT_Write(h, data.data(), static_cast<uint32_t>(data.size())), data.size());
  ASSERT_NE(FAT_Close(h), 0);
}

void ExecTest::PutText(const std::string& name, const std::string& text) {
  HandleHeader* h = FAT_Open(0x80, name.c_str(), FAT_OPEN_WRITE | FAT_OPEN_REPLACE | FAT_OPEN_ALWAYS);
  ASSERT_NE(h, nullptr) << name;
  ASSERT_EQ(FAT_Write(h, text.data(), static_cast<uint32_t>(text.size())), text.size());
  ASSERT_NE(FAT_Close(h), 0);
}

void ExecTest::TypeAt(uint32_t tick, uint8_t make_code) { g_typed.push_back({tick, make_code}); }

}  // namespace exec_test
