// Fuzz driver of the module loader: the input is a module container (header records and the bzip2
// stream of a PE image). It is written to the boot volume and loaded with PeLdr_Load; a module that
// loads is queried (exports, strings, module information, the report) and unloaded. Every load must
// end with a module or with an error code, and afterwards the free slots, the pools, the handle list
// and the image reader must be as they were.
//
// Usage: module_fuzz [-runs=N] [-seed=S] [corpus files or folders ...]
// It replays every corpus file (without any, it builds its own seed modules and takes the SDK's test
// modules from the build), then runs N mutations of randomly chosen entries (default 2000). Half of
// the mutations change the decompressed image and compress it again, so that they reach the PE
// parser; the others change the container bytes as they are. The seed of the run is printed first; a
// failing input is saved as module_fuzz_failure.lmd.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <bzlib.h>

#include <random>
#include <string>
#include <vector>

#include "loader/base/errors.h"
#include "loader/base/handles.h"
#include "loader/memory/memory.h"
#include "loader/modules/modules_internal.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/platform/sim/simtest.h"
#include "loader/storage/storage.h"
#include "tests/fuzz/fuzz_options.h"
#include "tests/unit/loader_descriptor.h"
#include "tests/unit/modules/pe_builder.h"


namespace {

using pe_test::Bytes;

constexpr size_t kMaxImage = 1u << 20;

struct Baseline {
  uint32_t slots, user, low, kernel, handles;
};
Baseline g_base;
std::vector<uint8_t> g_volume;

void Fail(const Bytes& input, const char* why) {
  fprintf(stderr, "module_fuzz: %s\n", why);
  FILE* f = fopen("module_fuzz_failure.lmd", "wb");
  if (f) {
    fwrite(input.data(), 1, input.size(), f);
    fclose(f);
  }
  abort();
}

Baseline Measure() {
  return {ModuleFreeSlots(), GetFreeMemoryHigh(), PoolFreeTotal(LowPool()), PoolFreeTotal(KernelPool()),
          SystemHandles().count};
}

bool WriteModule(const Bytes& data) {
  HandleHeader* h = FAT_Open(0x80, "fuzz.lmd", FAT_OPEN_WRITE | FAT_OPEN_REPLACE | FAT_OPEN_ALWAYS);
  if (!h) return false;
  uint32_t n = data.empty() ? 0 : FAT_Write(h, data.data(), static_cast<uint32_t>(data.size()));
  return FAT_Close(h) && n == data.size();
}

void Start() {
  SimInit();
  PlatformInit();
  HandleListInit();
  StorageReset();
  SimDiskDetachAll();
  SimDiskResetDevices();
  PoolInit(KernelPool(), 0x01000000, 0x01000000);
  PoolInit(UserPool(), 0x02000000, 0x04000000);
  PoolInit(LowPool(), LOW_POOL_START, 0x9F000 - LOW_POOL_START);
  SimDiskAttachImage(0x80, g_volume);
  DiskProbe();
  StorageInit(0x80);
  ModuleTableInit();
  RegisterLoaderModule(SimLoaderDescriptor());
  // The first write brings the FAT into the kernel pool; measure after it.
  WriteModule(Bytes{0});
  g_base = Measure();
}

void Exercise(ModuleRecord* m) {
  static const char* const kNames[] = {"", "A", "Add", "GetLastError", "fn", "zzzz", "\xff"};
  for (const char* n : kNames) PeLdr_GetProcAddress(m, n);
  for (uint32_t id = 0; id < 300; id += 7) {
    for (uint32_t lang : {0u, 0x407u, 0x409u}) {
      const char* t = Rsrc_IdToStr(m, id, lang);
      if (t) (void)strlen(t);
    }
  }
  uint8_t info[16 * 96];
  PeLdr_GetModuleInfo(info, 16, 96);
  PeLdr_FindModuleByAddr(m->image_base + m->image_size);
  char report[2048];
  TextCursor cursor{report, report, report + sizeof(report) - 1};
  ModuleListReport(&cursor);
}

bool RunOne(const Bytes& input) {
  if (!WriteModule(input)) Fail(input, "cannot write the module file");
  SetLastError(0);
  ModuleRecord* m = PeLdr_Load("fuzz.lmd", nullptr);
  const bool loaded = m != nullptr;
  if (m) {
    Exercise(m);
    if (PeLdr_Unload(m) != 1) Fail(input, "unload refused");
  } else {
    const uint32_t e = GetLastError();
    if (e != ERR_BAD_FORMAT && e != ERR_UNRESOLVED_IMPORT && e != ERR_DECOMPRESSION && e != ERR_OUT_OF_MEMORY) {
      char why[64];
      snprintf(why, sizeof(why), "load failed with error %u", e);
      Fail(input, why);
    }
  }
  const Baseline now = Measure();
  if (now.slots != g_base.slots || now.user != g_base.user || now.low != g_base.low || now.kernel != g_base.kernel ||
      now.handles != g_base.handles || ImageReaderBusy())
    Fail(input, "resources differ after the load");
  return loaded;
}

// The image inside a container, and the header in front of it.
bool Split(const Bytes& c, Bytes* header, Bytes* image) {
  if (c.size() < 12) return false;
  const uint32_t h = c[8] << 24 | c[9] << 16 | c[10] << 8 | c[11];
  if (h < 12 || h > c.size()) return false;
  header->assign(c.begin(), c.begin() + h);
  image->resize(kMaxImage);
  unsigned int size = static_cast<unsigned int>(image->size());
  Bytes stream(c.begin() + h, c.end());
  stream.reserve(1);
  if (BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(image->data()), &size, reinterpret_cast<char*>(stream.data()),
                                 static_cast<unsigned int>(stream.size()), 0, 0) != BZ_OK)
    return false;
  image->resize(size);
  return true;
}

void MutateBytes(Bytes& b, std::mt19937& rng) {
  static const uint32_t kValues[] = {0, 1, 7, 8, 9, 0x14C, 0x3000, 0x7FFF, 0x8000, 0xFFFF, 0x10000, 0x7FFFFFFF,
                                     0x80000000u, 0xFFFFFFFFu};
  const int count = 1 + rng() % 6;
  for (int i = 0; i < count && !b.empty(); ++i) {
    const size_t at = rng() % b.size();
    switch (rng() % 5) {
      case 0: b[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
      case 1: b[at] = static_cast<uint8_t>(rng()); break;
      case 2: {
        const size_t word = at & ~size_t(3);
        const uint32_t v = kValues[rng() % (sizeof(kValues) / sizeof(kValues[0]))];
        for (int k = 0; k < 4 && word + k < b.size(); ++k) b[word + k] = static_cast<uint8_t>(v >> (8 * k));
        break;
      }
      case 3: b.resize(at); break;
      default: {
        const size_t from = rng() % b.size(), n = 1 + rng() % 64;
        for (size_t k = 0; k < n && at + k < b.size() && from + k < b.size(); ++k) b[at + k] = b[from + k];
      }
    }
  }
}

Bytes Mutate(const Bytes& input, std::mt19937& rng) {
  Bytes header, image;
  if (rng() % 2 && Split(input, &header, &image)) {
    MutateBytes(image, rng);
    if (rng() % 4 == 0) MutateBytes(header, rng);
    Bytes out = header;
    Bytes z = pe_test::Compress(image, 1);
    out.insert(out.end(), z.begin(), z.end());
    return out;
  }
  Bytes out = input;
  MutateBytes(out, rng);
  return out;
}

std::vector<Bytes> SeedCorpus() {
  using namespace pe_test;
  std::vector<Bytes> seeds;
  ModuleShape plain;
  plain.absolute_words = {kDataRva + 4, kDataRva + 0x40};
  seeds.push_back(Container(BuildModule(plain).image));
  ModuleShape rich = plain;
  rich.exports = {{"Add", 0x1000}, {"Sub", 0x1004}, {"fn", 0x1008}};
  rich.imports = {{"Haldrune.lmd", {"GetLastError", "SetLastError", "#3"}}};
  rich.strings = {{100, 0x409, {"Starting", "System..."}}, {7, 0x407, {"eins", "zwei"}, 2}};
  seeds.push_back(Container(BuildModule(rich).image, {VersionRecord(1, 2, 3, 4), RequirementRecord("Haldrune", 0x02000C00)}));
  ModuleShape fixed;
  fixed.relocations = false;
  seeds.push_back(Container(BuildModule(fixed).image));
  // The SDK's MinGW-built test modules, when the build has them.
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n > 0) {
    exe[n] = 0;
    std::string dir(exe);
    dir = dir.substr(0, dir.rfind('/'));
    dir = dir.substr(0, dir.rfind('/')) + "/modules/test/";
    for (const char* name : {"hello.lmd", "current.lmd", "noimport.lmd"}) {
      FILE* f = fopen((dir + name).c_str(), "rb");
      if (!f) continue;
      Bytes b;
      int c;
      while ((c = fgetc(f)) != EOF) b.push_back(static_cast<uint8_t>(c));
      fclose(f);
      seeds.push_back(b);
    }
  }
  return seeds;
}

bool MakeVolume() {
  char path[] = "/tmp/modfuzz_XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return false;
  close(fd);
  std::string cmd = std::string("truncate -s 18M ") + path + " && mkfs.fat -R 1 -a -F 16 " + path +
                    " 16384 > /dev/null 2>&1";
  bool ok = system(cmd.c_str()) == 0;
  FILE* f = ok ? fopen(path, "rb") : nullptr;
  if (f) {
    int c;
    while ((c = fgetc(f)) != EOF) g_volume.push_back(static_cast<uint8_t>(c));
    fclose(f);
  }
  unlink(path);
  return !g_volume.empty();
}

}  // namespace

int main(int argc, char** argv) {
  FuzzOptions options;
  std::vector<FuzzInput> corpus;
  if (!ParseFuzzOptions("module_fuzz", argc, argv, 2000, kMaxImage, &options, &corpus)) return 2;
  if (!MakeVolume()) {
    fprintf(stderr, "module_fuzz: cannot make the FAT volume (mkfs.fat)\n");
    return 2;
  }
  Start();
  if (corpus.empty()) corpus = SeedCorpus();
  uint32_t loaded = 0;
  for (const Bytes& b : corpus) {
    RunOne(b);
  }
  std::mt19937 rng(options.seed);
  for (uint64_t i = 0; i < options.runs; ++i) {
    if (RunOne(Mutate(corpus[rng() % corpus.size()], rng))) ++loaded;
  }
  printf("module_fuzz: %zu corpus entries and %llu mutations done, %u mutations loaded\n", corpus.size(),
         static_cast<unsigned long long>(options.runs), loaded);
  return 0;
}
