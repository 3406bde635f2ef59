// PeLdr_Load of a 2 MiB module (bigmod.lmd: large initialised data, base relocations for a foreign
// base, 100 imports by name) from a FAT16 volume on the simulated drive 0x80, against `bzip2 -dcs`
// decompressing the same bzip2 stream in the same run; and the user pool's peak use during a load
// against image size + libbz2's small-mode work memory + 8 KiB.
#include <bzlib.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <algorithm>
#include <string>
#include <vector>
#include "bench/host.h"
#include "loader/base/handles.h"
#include "loader/memory/memory.h"
#include "loader/modules/modules.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/platform/sim/simtest.h"
#include "loader/storage/disk.h"
#include "loader/storage/storage.h"
#include "tests/unit/loader_descriptor.h"


namespace {
// Builds a FAT16 image with host tools, starts the simulated machine on it once, then times module
// loads and bzip2 child processes in turn and finishes with one untimed load that samples free
// memory. SmallModeWorkMemory runs before the machine starts: it yields the PE bytes, from which
// main takes the expected image size, and the libbz2 share of the memory budget. StartMachine must
// precede the first load because it sets g_loader, which CheckLoaded compares imports against.
// Each load is checked and then unloaded, so the next one starts without it. A failed step ends
// the process through Fail.
const uint8_t kDrive = 0x80;
const char kName[] = "BIGMOD.LMD";
// CheckLoaded rejects a module that lands here. The user pool spans 0x02000000 up to 0x06000000,
// which leaves this address out.
const uint32_t kPreferredBase = 0x10000000;  // the module's; the user pool lies elsewhere
const uint32_t kKernelPool = 0x01000000, kKernelLength = 0x01000000;
const uint32_t kUserPool = 0x02000000, kUserLength = 0x04000000;
// Exclusive end of the low pool; StartMachine subtracts LOW_POOL_START from it to get the length.
const uint32_t kLowEnd = 0x9F000;

std::string g_dir;

// Exits without removing g_dir, so the image, the stream and stderr.log stay on the host after a
// failure.
[[noreturn]] void Fail(const std::string& why) {
  fprintf(stderr, "bench_module_load: %s (last error %u)\n", why.c_str(), GetLastError());
  exit(1);
}

// Needs g_dir to be set, because the child's stderr goes to a log there and is quoted when the
// exit status is not 0. Its stdout is discarded, which is where the bzip2 output goes.
void MustRun(const std::vector<std::string>& argv) {
  if (Run(argv, "/dev/null", g_dir + "/stderr.log") != 0) {
    std::vector<uint8_t> text = ReadHostFile(g_dir + "/stderr.log");
    Fail(argv[0] + " failed: " + std::string(text.begin(), text.end()));
  }
}

// Reads a big-endian word: bytes 00 00 01 10 give 272. There is no bounds check, so the caller
// must ensure that at + 3 lies inside b.
uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

// libbz2's own peak allocation while it decompresses the stream in small-memory mode.
uint32_t g_bz_live, g_bz_peak;
// Puts the block's size in an 8-byte header ahead of the pointer it returns, so that CountFree
// knows how much to subtract. The header itself is not counted in the peak.
void* CountAlloc(void*, int count, int size) {
  uint32_t n = static_cast<uint32_t>(count) * static_cast<uint32_t>(size);
  uint32_t* p = static_cast<uint32_t*>(malloc(n + 8));
  if (!p) return nullptr;
  p[0] = n;
  g_bz_live += n;
  g_bz_peak = std::max(g_bz_peak, g_bz_live);
  return p + 2;
}
void CountFree(void*, void* block) {
  if (!block) return;
  uint32_t* p = static_cast<uint32_t*>(block) - 2;
  g_bz_live -= p[0];
  free(p);
}

// Appends the decompressed bytes to *file and returns the peak that CountAlloc recorded.
uint32_t SmallModeWorkMemory(const std::vector<uint8_t>& stream, std::vector<uint8_t>* file) {
  bz_stream s;
  memset(&s, 0, sizeof(s));
  s.bzalloc = CountAlloc;
  s.bzfree = CountFree;
  g_bz_live = g_bz_peak = 0;
  // The last argument selects small mode. The counters are zeroed before this call because it
  // already allocates through CountAlloc.
  if (BZ2_bzDecompressInit(&s, 0, 1) != BZ_OK) Fail("BZ2_bzDecompressInit failed");
  std::vector<char> out(1 << 20);
  s.next_in = reinterpret_cast<char*>(const_cast<uint8_t*>(stream.data()));
  s.avail_in = static_cast<unsigned>(stream.size());
  int rc;
  do {
    s.next_out = out.data();
    s.avail_out = static_cast<unsigned>(out.size());
    rc = BZ2_bzDecompress(&s);
    // avail_out is what remains unused of the 1 MiB buffer, so the difference is what this pass
    // produced; the last pass may fill only part of it.
    file->insert(file->end(), out.data(), out.data() + (out.size() - s.avail_out));
  } while (rc == BZ_OK);
  BZ2_bzDecompressEnd(&s);
  if (rc != BZ_STREAM_END) Fail("the module's bzip2 stream does not decompress");
  return g_bz_peak;
}

ModuleRecord* g_loader;

// Runs once, and all later loads share the resulting state. The image is attached before DiskProbe
// and StorageInit look for it, and VolumeReady confirms the mount before any module work begins.
void StartMachine(const std::string& image) {
  SimInit();
  PlatformInit();
  HandleListInit();
  StorageReset();
  SimDiskDetachAll();
  SimDiskResetDevices();
  if (!PoolInit(KernelPool(), kKernelPool, kKernelLength) || !PoolInit(UserPool(), kUserPool, kUserLength) ||
      !PoolInit(LowPool(), LOW_POOL_START, kLowEnd - LOW_POOL_START))
    Fail("PoolInit failed");
  if (!SimDiskAttachFile(kDrive, image, true)) Fail("cannot attach " + image);
  DiskProbe();
  StorageInit(kDrive);
  if (!VolumeReady(kDrive)) Fail("the image does not mount");
  ModuleTableInit();
  g_loader = RegisterLoaderModule(SimLoaderDescriptor());
  if (!g_loader) Fail("RegisterLoaderModule failed");
}

// The loaded module is checked by running its entry natively: it follows relocated pointers into its
// data and reads its bound import table, and answers 0.
void CheckLoaded(ModuleRecord* m, uint32_t image_size) {
  if (!m) Fail("PeLdr_Load failed");
  // At its preferred base the module's relocations would have nothing to adjust, and the timing
  // would not cover that work.
  if (m->image_base == kPreferredBase) Fail("the module was not relocated");
  if (m->image_size != image_size) Fail("unexpected image size");
  uint32_t (*entry)(void*) = reinterpret_cast<uint32_t (*)(void*)>(PeLdr_GetEntryPoint(m));
  if (!entry || entry(nullptr) != 0) Fail("the module's entry did not answer 0");
  // The image address is used directly as a host pointer, just as the entry point was called
  // directly above.
  const uint8_t* image = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(m->image_base));
  const DataDirectory& imports = m->data_directories[1];
  uint32_t bound = 0;
  // Import descriptors are 20 bytes long. A zero name field at offset 12 ends the list; offsets 0
  // and 16 locate the name table and the bound address table.
  for (const uint8_t* d = image + imports.rva; *reinterpret_cast<const uint32_t*>(d + 12); d += 20) {
    const uint32_t* names = reinterpret_cast<const uint32_t*>(image + *reinterpret_cast<const uint32_t*>(d));
    const uint32_t* iat = reinterpret_cast<const uint32_t*>(image + *reinterpret_cast<const uint32_t*>(d + 16));
    for (; *names; ++names, ++iat, ++bound) {
      // A 16-bit hint precedes the name: for a table entry of 0x3000 the text starts at image +
      // 0x3002.
      const char* name = reinterpret_cast<const char*>(image + *names + 2);
      if (*iat != PeLdr_GetProcAddress(g_loader, name)) Fail(std::string("import not bound: ") + name);
    }
  }
  // Without this count an empty import directory would pass, since the loop above would compare
  // nothing.
  if (bound != 100) Fail("expected 100 imports, found " + std::to_string(bound));
}

// Lowest free total seen by TrackFree. main must set it to the current free total before the load,
// or the minimum would stay at its initial 0.
uint32_t g_free_low;
void TrackFree(uint32_t, uint32_t) { g_free_low = std::min(g_free_low, GetFreeMemoryHigh()); }

std::string Parent(const std::string& path) { return path.substr(0, path.find_last_of('/')); }
}  // namespace

int main(int argc, char** argv) {
  int rounds = 7;
  char exe[PATH_MAX];
  // readlink does not terminate the string, so its length is passed on. Two Parent calls turn
  // /b/bench/x into /b; if the link cannot be read, the current directory is used.
  ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  std::string build = len > 0 ? Parent(Parent(std::string(exe, static_cast<size_t>(len)))) : ".";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--rounds" && i + 1 < argc && atoi(argv[i + 1]) > 0) {
      rounds = atoi(argv[++i]);
    } else if (a == "--build" && i + 1 < argc) {
      build = argv[++i];
    } else {
      fprintf(stderr, "usage: %s [--rounds N] [--build DIR]\n", argv[0]);
      return 2;
    }
  }
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  g_dir = MakeScratchDir("bench_module_load");
  if (g_dir.empty()) Fail("no scratch directory");

  std::string module = build + "/modules/bench/bigmod.lmd";
  std::vector<uint8_t> container = ReadHostFile(module);
  if (container.size() < 12) Fail("no module at " + module + " (build target module_bigmod)");
  // The word at offset 8 is where the bzip2 stream starts, counted from the start of the
  // container.
  uint32_t header = Be32(container, 8);
  if (header < 12 || header > container.size()) Fail("bad container header");
  std::vector<uint8_t> stream(container.begin() + header, container.end());
  std::string stream_path = g_dir + "/bigmod.bz2";
  if (!WriteHostFile(stream_path, stream)) Fail("cannot write " + stream_path);
  std::vector<uint8_t> pe;
  uint32_t work = SmallModeWorkMemory(stream, &pe);
  if (pe.size() < 64 || Le32(pe, 0x3C) > pe.size() - 84) Fail("the stream holds no PE image");
  // The word at 0x3C locates the PE header. From there 80 is 4 bytes of signature, 20 of file
  // header and 56 into the optional header.
  uint32_t image_size = Le32(pe, Le32(pe, 0x3C) + 80);  // SizeOfImage

  // The fixture's volume: 16 MiB FAT16 on an 18 MiB disk (the BIOS keeps the last cylinder).
  std::string disk = g_dir + "/disk.img";
  MustRun({"truncate", "-s", "18M", disk});
  MustRun({"mkfs.fat", "-R", "1", "-a", "-F", "16", "-n", "MODULES", disk, "16384"});
  MustRun({"mcopy", "-i", disk, module, std::string("::") + kName});
  StartMachine(disk);

  printf("bench_module_load: %s, %zu bytes (PE file %zu bytes, image %u bytes, bzip2 stream %zu bytes), "
         "drive 0x80, best of %d\n",
         kName, container.size(), pe.size(), image_size, stream.size(), rounds);
  double ours = 1e30, theirs = 1e30;
  for (int r = 0; r < rounds; ++r) {
    for (int side = 0; side < 2; ++side) {
      // Round 0 runs PeLdr_Load first, round 1 runs bzip2 first, and so on alternately.
      if ((side == 0) == (r % 2 == 0)) {
        double t0 = Now();
        // Only the load is inside the clock; checking and unloading are not. The bzip2 time below
        // includes starting its process.
        ModuleRecord* m = PeLdr_Load(kName, nullptr);
        double t = Now() - t0;
        CheckLoaded(m, image_size);
        if (!PeLdr_Unload(m)) Fail("PeLdr_Unload failed");
        ours = std::min(ours, t);
      } else {
        double t0 = Now();
        MustRun({"bzip2", "-dcs", stream_path});
        theirs = std::min(theirs, Now() - t0);
      }
    }
  }
  printf("  PeLdr_Load (read, decompress, map, relocate, bind): %7.2f ms\n", ours * 1e3);
  printf("  bzip2 -dcs of the same stream to /dev/null:         %7.2f ms\n", theirs * 1e3);
  printf("  ratio PeLdr_Load / bzip2 -dcs: %.3f (goal <= 1.10)\n", ours / theirs);

  // Peak use: the free total's low over the file's read steps (every 512 bytes read).
  uint32_t before = GetFreeMemoryHigh();
  g_free_low = before;
  LoadOptions options{};
  options.callback = TrackFree;
  options.mode = FAT_PROGRESS_READS;
  options.progress.step = 512;
  ModuleRecord* m = PeLdr_Load(kName, &options);
  CheckLoaded(m, image_size);
  uint32_t resident = before - GetFreeMemoryHigh();
  if (!PeLdr_Unload(m)) Fail("PeLdr_Unload failed");
  // Compares with the total taken when no module was loaded, so memory the load kept after
  // unloading shows up here.
  if (GetFreeMemoryHigh() != before) Fail("the user pool did not come back after PeLdr_Unload");
  // Memory that is taken and given back between two callbacks does not appear in this peak. Going
  // over the budget is printed but does not change the exit status.
  uint32_t peak = before - g_free_low, budget = image_size + work + 8192;
  printf("  user pool peak during the load: %u bytes; budget image %u + small-mode work %u + 8192 = %u (%s)\n",
         peak, image_size, work, budget, peak <= budget ? "within" : "OVER");
  printf("  user pool held by the loaded module: %u bytes\n", resident);
  MustRun({"rm", "-rf", g_dir});
  return 0;
}
