// Fuzz target of the registry parser: the input is the content of a settings file.
//
// For every input: the text parses without harm; its written form parses back to the same written
// form; a refusal happens only at the registry's memory limit; discarding frees every byte. One input
// in eight (chosen by a hash of its bytes) also goes through a file on a FAT volume: RegistryOpen must
// load what the text parser loads, and a write-back must read back as written.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/fuzz/fuzz_volume.h"
#include "tests/fuzz/fuzz_input.h"
#include "loader/base/handles.h"
#include "loader/config/config.h"
#include "loader/memory/memory.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/platform/sim/simtest.h"
#include "loader/storage/storage.h"

namespace {

constexpr uint32_t kPoolStart = 0x01000000;
constexpr uint32_t kPoolLength = 0x02000000;
constexpr size_t kMaxInput = 1u << 20;
constexpr size_t kMaxFileInput = 256u << 10;
std::vector<uint8_t> g_volume;

// libFuzzer keeps the input that aborts.
[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "registry_fuzz: %s\n", what);
  abort();
}

std::string Formatted() {
  std::string text(RegistryFormatText(nullptr, 0) + 1, 0);
  text.resize(RegistryFormatText(&text[0], static_cast<uint32_t>(text.size())));
  return text;
}

void ThroughAFile(const std::vector<uint8_t>& data, const std::string& parsed, int parse_result) {
  MountFuzzVolume(g_volume);
  HandleHeader* h = FAT_Open(0x80, "fwldr.cfg", 0x42);
  if (!h) Fail("cannot create the file");
  if (!data.empty() && FAT_Write(h, data.data(), static_cast<uint32_t>(data.size())) != data.size()) Fail("short write");
  if (!FAT_Close(h)) Fail("close failed");
  if (RegistryOpen("fwldr.cfg") != parse_result) Fail("file and text results differ");
  if (Formatted() != parsed) Fail("file and text parses differ");
  if (parse_result == 0) {
    RegistryLoadText("", nullptr, 0);
    return;
  }
  // Near the memory limit the store may be refused; the text half checks refusals.
  if (!RegistrySetString("fuzz", "written", "1")) {
    RegistryLoadText("", nullptr, 0);
    return;
  }
  std::string expected = Formatted();
  if (!RegistryClose()) Fail("write-back failed");
  if (RegistryOpen("fwldr.cfg") != 1 || Formatted() != expected) Fail("write-back reads back differently");
  if (SystemHandles().count != 0) Fail("a handle stayed open");
  RegistryLoadText("", nullptr, 0);
}

void Exercise(const std::vector<uint8_t>& data, bool with_file) {
  if (data.size() > kMaxInput) return;
  uint32_t free_before = PoolFreeTotal(KernelPool());
  const char* text = reinterpret_cast<const char*>(data.data());
  int result = RegistryLoadText("fwldr.cfg", text, static_cast<uint32_t>(data.size()));
  uint32_t held = free_before - PoolFreeTotal(KernelPool());
  if (result == 0 && held + 2 * (REGISTRY_LINE_MAX + 64) < REGISTRY_MEMORY_LIMIT) Fail("refused below the limit");
  // The registry counts its blocks as the pool reports them; a little slack covers split remainders.
  if (held > REGISTRY_MEMORY_LIMIT + 1024) Fail("beyond the memory limit");
  std::string parsed = Formatted();
  // Lookups of whatever the text begins with, as section and as key.
  std::string name(text, std::min<size_t>(data.size(), 40));
  char buffer[64];
  if (!RegistryGetString(buffer, sizeof(buffer), name.c_str(), name.c_str(), "d")) Fail("lookup with a default failed");
  RegistryGetLong("fwldr", "SerialConsoleBaudRate", 9600);
  if (result == 1) {
    if (RegistryLoadText("fwldr.cfg", parsed.data(), static_cast<uint32_t>(parsed.size())) != 1) {
      Fail("the written form does not load");
    }
    if (Formatted() != parsed) Fail("the written form is no fixed point");
  }
  RegistryLoadText("", nullptr, 0);
  if (PoolFreeTotal(KernelPool()) != free_before) Fail("memory was not given back");
  if (with_file && data.size() <= kMaxFileInput) ThroughAFile(data, parsed, result);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SimInit();
  PoolInit(KernelPool(), kPoolStart, kPoolLength);
  if (!MakeFuzzVolume("registry_fuzz", &g_volume)) {
    fprintf(stderr, "registry_fuzz: mkfs.fat failed\n");
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> input(data, data + size);
  Exercise(input, FuzzHash(data, size) % 8 == 0);
  return 0;
}
