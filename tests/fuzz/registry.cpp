// Fuzz driver of the registry parser: the input is the content of a settings file.
//
//   registry_fuzz [-runs=N] [-seed=S] [corpus files ...]
//
// Replays built-in seeds and the corpus files, then runs N seeded mutations of them (default 2000).
// For every input: the text parses without harm; its written form parses back to the same written
// form; a refusal happens only at the registry's memory limit; discarding frees every byte. Every
// eighth input also goes through a file on a FAT volume: RegistryOpen must load what the text
// parser loads, and a write-back must read back as written.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "tests/fuzz/fuzz_volume.h"
#include "tests/fuzz/text_mutator.h"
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
const std::vector<uint8_t>* g_current;

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "registry_fuzz: %s\n", what);
  std::string path = "/tmp/registry_fuzz_failure_" + std::to_string(getpid());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(g_current->data()),
                                             static_cast<std::streamsize>(g_current->size()));
  fprintf(stderr, "registry_fuzz: input saved as %s\n", path.c_str());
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
  g_current = &data;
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

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<std::vector<uint8_t>> Seeds() {
  std::vector<std::vector<uint8_t>> seeds;
  seeds.push_back(Bytes("[fwldr]\r\nFirewallType=HWT12\r\nSerialConsole=TRUE\r\nSerialConsoleComPort=COM2\r\n"
                        "SerialConsoleBaudRate=115200\r\nShell=tolvanri.lmd\r\n\r\n[TimeZone]\r\nZone=+0100\r\n"));
  seeds.push_back(Bytes("; comment\n\nkey before=any section\n[a]\nk = v \n[A]\nK=w\n[b\nx=y=z\n[]\n=\n"));
  seeds.push_back(Bytes("[s]\r\r\nk=v\r\r\r\n  \t[t]  trailing\r\n\tkey=\"quoted\r\n"));
  seeds.push_back(Bytes("[" + std::string(40, 'S') + "]\nk=" + std::string(1200, 'v') + "\n" + std::string(3000, '=')));
  std::string zeros = "[fwldr]\nShell=a\0b\nk=v\n";
  zeros[13] = 0;
  seeds.push_back(Bytes(zeros));
  std::string many;
  for (int i = 0; i < 12000; ++i) many += "k" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  seeds.push_back(Bytes(many));
  return seeds;
}

}  // namespace

const char* const kTokens[] = {"[", "]", "=", "\r\n", "\n", "\r", " ", "\t", "[fwldr]", "Shell=", "\0"};

int main(int argc, char** argv) {
  std::vector<FuzzInput> corpus = Seeds();
  FuzzOptions options;
  if (!ParseFuzzOptions("registry_fuzz", argc, argv, 2000, SIZE_MAX, &options, &corpus)) return 2;
  const TextMutation mutation = {kTokens, sizeof(kTokens) / sizeof(kTokens[0]), 1500, "x=[\n", kMaxInput};
  SimInit();
  PoolInit(KernelPool(), kPoolStart, kPoolLength);
  if (!MakeFuzzVolume("registry_fuzz", &g_volume)) {
    fprintf(stderr, "registry_fuzz: mkfs.fat failed\n");
    return 2;
  }
  for (const std::vector<uint8_t>& input : corpus) Exercise(input, true);
  std::mt19937 rng(options.seed);
  for (uint64_t i = 0; i < options.runs; ++i) Exercise(MutateText(corpus, rng, mutation), i % 8 == 0);
  printf("registry_fuzz: done\n");
  return 0;
}
