// Fuzz target of the module loader: a module container (header records and the bzip2 stream of a PE
// image) is written to the boot volume and loaded with PeLdr_Load; a module that loads is queried
// (exports, strings, module information, the report) and unloaded. Every load must end with a module
// or with an error code, and afterwards the free slots, the pools, the handle list and the image
// reader must be as they were.
// The first input byte picks the form of the rest: 0, the container as it is; 1, the container header
// followed by the plain PE image, which is compressed here, so that mutations reach the PE parser.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <bzlib.h>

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
#include "tests/fuzz/fuzz_volume.h"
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

// libFuzzer keeps the input that aborts.
[[noreturn]] void Fail(const char* why) {
  fprintf(stderr, "module_fuzz: %s\n", why);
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
  SimClearRecords();
  StorageReset();  // gives its buffers back before the pools start afresh
  PoolInit(KernelPool(), 0x01000000, 0x01000000);
  PoolInit(UserPool(), 0x02000000, 0x04000000);
  PoolInit(LowPool(), LOW_POOL_START, 0x9F000 - LOW_POOL_START);
  MountFuzzVolume(g_volume);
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
  if (!WriteModule(input)) Fail("cannot write the module file");
  SetLastError(0);
  ModuleRecord* m = PeLdr_Load("fuzz.lmd", nullptr);
  const bool loaded = m != nullptr;
  if (m) {
    Exercise(m);
    if (PeLdr_Unload(m) != 1) Fail("unload refused");
  } else {
    const uint32_t e = GetLastError();
    if (e != ERR_BAD_FORMAT && e != ERR_UNRESOLVED_IMPORT && e != ERR_DECOMPRESSION && e != ERR_OUT_OF_MEMORY) {
      char why[64];
      snprintf(why, sizeof(why), "load failed with error %u", e);
      Fail(why);
    }
  }
  const Baseline now = Measure();
  if (now.slots != g_base.slots || now.user != g_base.user || now.low != g_base.low || now.kernel != g_base.kernel ||
      now.handles != g_base.handles || ImageReaderBusy())
    Fail("resources differ after the load");
  return loaded;
}

// The container a mode-1 input stands for: its header as it is, the image after it compressed.
bool Compose(const uint8_t* data, size_t size, Bytes* out) {
  if (size < 12) return false;
  const uint32_t h = data[8] << 24 | data[9] << 16 | data[10] << 8 | data[11];
  if (h < 12 || h > size) return false;
  out->assign(data, data + h);
  Bytes z = pe_test::Compress(Bytes(data + h, data + size), 1);
  out->insert(out->end(), z.begin(), z.end());
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!MakeFuzzVolume("module_fuzz", &g_volume)) {
    fprintf(stderr, "module_fuzz: cannot make the FAT volume (mkfs.fat)\n");
    abort();
  }
  SimInit();
  PlatformInit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxImage) return 0;
  Bytes container;
  if (data[0] == 0) {
    container.assign(data + 1, data + size);
  } else if (data[0] != 1 || !Compose(data + 1, size - 1, &container)) {
    return 0;
  }
  // A fresh volume, pools and module table for every input.
  Start();
  RunOne(container);
  return 0;
}
