// Fuzz target of the FAT layer: the input is a whole disk image (boot sector, FATs, root directory,
// data) on hard disk 0x80. It is mounted and every read, search, write, rename, delete, copy and
// compare operation runs over it, then boot-code installation and a format; nothing may crash, hang
// or leave a handle open.
//
// Built with -DHLD_LIBFUZZER and clang's -fsanitize=fuzzer it is a libFuzzer target. Otherwise it is
// a plain driver:  fat_volume_fuzz [-runs=N] [-seed=S] [corpus files or folders ...]
// It replays every corpus file (without any, it makes its own seed volumes), then runs N mutations of
// randomly chosen corpus entries (default 2000), and prints the seed of the run first.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "loader/base/handles.h"
#include "loader/memory/memory.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/platform/sim/simtest.h"
#include "loader/storage/storage.h"
#include "tests/fuzz/fuzz_options.h"

namespace {

constexpr uint32_t kPoolStart = 0x01000000;
constexpr uint32_t kPoolLength = 0x02000000;
constexpr size_t kMaxImage = 4u << 20;
uint8_t g_io[64 * 1024];

void Start() {
  static bool machine = false;
  if (!machine) {
    SimInit();
    machine = true;
  }
  StorageReset();
  HandleListInit();
  SimDiskDetachAll();
  SimDiskResetDevices();
  PoolInit(KernelPool(), kPoolStart, kPoolLength);
}

void ReadWhole(const char* name) {
  HandleHeader* h = FAT_Open(0x80, name, FAT_OPEN_READ);
  if (!h) return;
  uint32_t size = FAT_FileSize(h);
  for (int i = 0; i < 64 && FAT_Read(h, g_io, sizeof(g_io)) != 0; ++i) {
  }
  FAT_Seek(h, size / 2);
  FAT_ReadS(h, g_io, 200);
  FAT_Seek(h, 0xFFFFFFFFu);
  uint32_t at;
  FAT_Tell(h, &at);
  FAT_AtEOF(h);
  FAT_Close(h);
}

void Exercise(const uint8_t* data, size_t size) {
  if (size < 512 || size > kMaxImage) return;
  Start();
  SimDiskAttachImage(0x80, std::vector<uint8_t>(data, data + size));
  DiskProbe();
  StorageInit(0x80);

  std::vector<std::string> names;
  FindData d;
  HandleHeader* search = FAT_FindFirst(0x80, &d);
  if (search) {
    do names.push_back(d.name);
    while (names.size() < 600 && FAT_FindNext(search, &d));
    FAT_Close(search);
  }
  for (const std::string& n : names) ReadWhole(n.c_str());
  FAT_GetFreeSectors(0x80);
  FAT_GetTotalSectors(0x80);

  HandleHeader* h = FAT_Open(0x80, "FUZZ.TXT", 0x4A);
  if (h) {
    memset(g_io, 'f', 5000);
    FAT_Write(h, g_io, 5000);
    FAT_Seek(h, 10);
    FAT_Write(h, g_io, 700);
    FAT_Close(h);
  }
  if (!names.empty()) {
    FAT_Copy(0x80, "COPY.BIN", 0x80, names[0].c_str());
    uint32_t offset;
    FAT_FileCompare(0x80, "COPY.BIN", 0x80, names[0].c_str(), &offset);
    FAT_Rename(0x80, names[0].c_str(), "RENAMED");
    h = FAT_Open(0x80, "RENAMED", FAT_OPEN_READWRITE);
    if (h) {
      FAT_Seek(h, 0xFFFFFFFFu);
      FAT_Write(h, g_io, 3000);
      FAT_Close(h);
    }
  }
  for (size_t i = 1; i < names.size() && i < 8; ++i) FAT_Delete(0x80, names[i].c_str());
  h = FAT_Open(0x80, "FUZZ.TXT", 0x70);
  if (h) FAT_Close(h);
  FAT_Delete(0x80, "FUZZ.TXT");
  // A file of the volume as boot code over the boot sector the partition table names, then a format
  // that takes its boot code from the (fuzzed) boot sector of this default drive.
  if (!names.empty()) FAT_InstallBootSector(0x80, 0x80, names[0].c_str());
  FAT_QuickFormat(0x80);
  if (SystemHandles().count != 0) {
    fprintf(stderr, "fat_volume_fuzz: %u handles left open\n", SystemHandles().count);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Exercise(data, size);
  return 0;
}

#ifndef HLD_LIBFUZZER
namespace {

// A small volume with a few files, written by the loader itself.
std::vector<uint8_t> SeedVolume(uint32_t sectors, uint16_t fat_size, uint8_t spc, uint16_t root) {
  std::vector<uint8_t> image(static_cast<size_t>(sectors) * 512);
  FatBootSector b;
  memset(&b, 0, sizeof(b));
  b.jump[0] = 0xEB;
  b.bytes_per_sector = 512;
  b.sectors_per_cluster = spc;
  b.reserved_sectors = 1;
  b.fat_count = 2;
  b.root_entries = root;
  b.total_sectors16 = static_cast<uint16_t>(sectors);
  b.media = 0xF8;
  b.fat_size = fat_size;
  memcpy(image.data(), &b, sizeof(b));
  image[510] = 0x55;
  image[511] = 0xAA;
  for (int i = 0; i < 2; ++i) {
    uint8_t* fat = image.data() + (1 + i * fat_size) * 512;
    fat[0] = 0xF8;
    fat[1] = fat[2] = 0xFF;
    if (sectors > 4200) fat[3] = 0xFF;  // FAT16: entry 1 is a whole word
  }
  Start();
  SimDiskAttachImage(0x80, image);
  DiskProbe();
  StorageInit(0x80);
  const char* names[] = {"A.TXT", "PASSWD", "FWLDR.CFG", "BIG.BIN"};
  uint32_t sizes[] = {100, 1500, 5000, 30000};
  for (int i = 0; i < 4; ++i) {
    HandleHeader* h = FAT_Open(0x80, names[i], 0x42);
    if (!h) continue;
    for (uint32_t k = 0; k < sizes[i]; ++k) g_io[k % sizeof(g_io)] = static_cast<uint8_t>(k % 10 ? 'a' + k % 26 : '\n');
    FAT_Write(h, g_io, sizes[i]);
    FAT_Close(h);
  }
  return SimDiskPeek(0x80, 0, sectors);
}

// Mutations aim at the metadata: the boot sector, the FATs and the root directory come first.
void Mutate(std::vector<uint8_t>* image, std::mt19937* rng) {
  size_t hot = std::min<size_t>(image->size(), 64 * 512);
  uint32_t edits = 1 + (*rng)() % 8;
  for (uint32_t i = 0; i < edits; ++i) {
    size_t at = ((*rng)() % 4 ? (*rng)() % hot : (*rng)() % image->size());
    switch ((*rng)() % 4) {
      case 0: (*image)[at] ^= static_cast<uint8_t>(1u << ((*rng)() % 8)); break;
      case 1: (*image)[at] = static_cast<uint8_t>((*rng)()); break;
      case 2: (*image)[at] = (*rng)() % 2 ? 0x00 : 0xFF; break;
      default: {
        static const uint16_t interesting[] = {0, 1, 2, 0xFF7, 0xFF8, 0xFFF, 0xFFF7, 0xFFFF, 0x8000, 512};
        uint16_t v = interesting[(*rng)() % 10];
        if (at + 1 < image->size()) memcpy(image->data() + at, &v, 2);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  FuzzOptions options;
  std::vector<FuzzInput> corpus;
  if (!ParseFuzzOptions("fat_volume_fuzz", argc, argv, 2000, kMaxImage, &options, &corpus)) return 2;
  if (corpus.empty()) {
    corpus.push_back(SeedVolume(600, 2, 1, 16));     // FAT12, one sector per cluster
    corpus.push_back(SeedVolume(9000, 36, 2, 64));   // FAT16 near the smallest size
  }
  for (const auto& input : corpus) Exercise(input.data(), input.size());
  std::mt19937 rng(options.seed);
  for (uint64_t i = 0; i < options.runs; ++i) {
    std::vector<uint8_t> image = corpus[rng() % corpus.size()];
    Mutate(&image, &rng);
    Exercise(image.data(), image.size());
  }
  printf("fat_volume_fuzz: %zu corpus inputs and %llu mutations ran clean\n", corpus.size(),
         static_cast<unsigned long long>(options.runs));
  return 0;
}
#endif
