// Fuzz target of the FAT layer: the input is the start of a disk (boot sector, FATs, root directory,
// data; the rest reads as zeros) on hard disk 0x80. It is mounted and every read, search, write,
// rename, delete, copy and compare operation runs over it, then boot-code installation and a format;
// nothing may crash, hang or leave a handle open once every failed close has been given up.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "loader/base/handles.h"
#include "loader/memory/memory.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/platform/sim/simtest.h"
#include "loader/storage/storage.h"
#include "tests/fuzz/fuzz_volume.h"

namespace {

constexpr uint32_t kPoolStart = 0x01000000;
constexpr uint32_t kPoolLength = 0x02000000;
uint8_t g_io[64 * 1024];

void Start() {
  SimClearRecords();
  StorageReset();
  HandleListInit();
  SimDiskDetachAll();
  SimDiskResetDevices();
  PoolInit(KernelPool(), kPoolStart, kPoolLength);
}

// A close that fails (a write error on the damaged disk) keeps the handle; callers then give it up.
void Close(HandleHeader* h) {
  if (!FAT_Close(h)) CloseHandle(h);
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
  Close(h);
}

void Exercise(const uint8_t* data, size_t size) {
  if (size < 512) return;
  Start();
  SimDiskAttachImage(0x80, FuzzDisk(data, size));
  DiskProbe();
  StorageInit(0x80);

  std::vector<std::string> names;
  FindData d;
  HandleHeader* search = FAT_FindFirst(0x80, &d);
  if (search) {
    do names.push_back(d.name);
    while (names.size() < 600 && FAT_FindNext(search, &d));
    Close(search);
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
    Close(h);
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
      Close(h);
    }
  }
  for (size_t i = 1; i < names.size() && i < 8; ++i) FAT_Delete(0x80, names[i].c_str());
  h = FAT_Open(0x80, "FUZZ.TXT", 0x70);
  if (h) Close(h);
  FAT_Delete(0x80, "FUZZ.TXT");
  // A file of the volume as boot code over the boot sector the partition table names, then a format
  // that takes its boot code from the (fuzzed) boot sector of this default drive.
  if (!names.empty()) FAT_InstallBootSector(0x80, 0x80, "RENAMED");
  FAT_QuickFormat(0x80);
  if (SystemHandles().count != 0) {
    fprintf(stderr, "fat_volume_fuzz: %u handles left open\n", SystemHandles().count);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SimInit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Exercise(data, size);
  return 0;
}

