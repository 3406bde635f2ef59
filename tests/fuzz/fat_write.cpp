// Fuzz target of writing to a damaged volume: the input is eight parameter bytes followed by the start
// of a disk (boot sector, FATs, root directory, data; the rest reads as zeros) on hard disk 0x80.
// The volume is mounted; files already on it may be appended to, renamed and deleted; then two new
// files are created, written and appended to, one may be renamed and one deleted; the FAT is flushed
// and the disk mounted again. What the loader reported as written must read back byte for byte under
// the files' last names, a rename or delete it reported as done must have happened, and no handle may
// stay open once every failed close has been given up.
//
// Parameters: 0-2 the sizes of the first write, the append and the second file (in 97-byte steps);
// 3 the flags below; 4-7 the seed of the written bytes.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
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
constexpr size_t kParameters = 8;
constexpr uint8_t kRenameFirst = 1, kDeleteSecond = 2, kTouchExisting = 4;

// libFuzzer keeps the input that aborts.
[[noreturn]] void Fail(const char* what, const char* name = "") {
  fprintf(stderr, "fat_write_fuzz: %s %s\n", what, name);
  abort();
}

// A close that fails (a write error on the damaged disk) keeps the handle; callers then give it up.
bool Close(HandleHeader* h) {
  if (FAT_Close(h)) return true;
  CloseHandle(h);
  return false;
}

void Mount(std::vector<uint8_t> disk) {
  StorageReset();  // gives its buffers back before the pool starts afresh
  PoolInit(KernelPool(), kPoolStart, kPoolLength);
  MountFuzzVolume(std::move(disk));
}

std::vector<uint8_t> Pattern(uint32_t seed, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    bytes[i] = static_cast<uint8_t>(seed >> 16);
  }
  return bytes;
}

// What a new file should hold once it is read back; valid when every step was reported done.
struct Expected {
  std::string name;
  std::vector<uint8_t> content;
  bool valid = false;
  bool deleted = false;
};

// Opens with the flags and writes the bytes; the file counts only if the open, the write of every
// byte and the close succeed. A short write (a full disk) still counts what was written.
bool WriteFile(const char* name, uint32_t flags, const std::vector<uint8_t>& bytes, Expected* e) {
  HandleHeader* h = FAT_Open(0x80, name, flags);
  if (!h) return false;
  uint32_t n = bytes.empty() ? 0 : FAT_Write(h, bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (n > bytes.size()) Fail("wrote more than asked", name);
  bool closed = Close(h);
  e->content.insert(e->content.end(), bytes.begin(), bytes.begin() + n);
  return closed;
}

void TouchExisting(const std::vector<std::string>& names, uint32_t seed) {
  if (names.size() > 0) {
    HandleHeader* h = FAT_Open(0x80, names[0].c_str(), FAT_OPEN_WRITE | FAT_OPEN_APPEND);
    if (h) {
      std::vector<uint8_t> more = Pattern(seed, 1000);
      FAT_Write(h, more.data(), static_cast<uint32_t>(more.size()));
      Close(h);
    }
  }
  if (names.size() > 1) FAT_Rename(0x80, names[1].c_str(), "OLDREN.TXT");
  if (names.size() > 2) FAT_Delete(0x80, names[2].c_str());
}

void Check(const Expected& e) {
  HandleHeader* h = FAT_Open(0x80, e.name.c_str(), FAT_OPEN_READ);
  if (e.deleted) {
    if (h) Fail("a deleted file is still there", e.name.c_str());
    return;
  }
  if (!h) Fail("a written file is missing", e.name.c_str());
  if (FAT_FileSize(h) != e.content.size()) Fail("size differs from what was written", e.name.c_str());
  std::vector<uint8_t> back(e.content.size() + 1);
  uint32_t n = FAT_Read(h, back.data(), static_cast<uint32_t>(back.size()));
  Close(h);
  back.resize(n);
  if (back != e.content) Fail("content differs from what was written", e.name.c_str());
}

void Exercise(const uint8_t* data, size_t size) {
  if (size < kParameters + 512) return;
  const uint8_t* p = data;
  const uint8_t flags = p[3];
  uint32_t seed;
  memcpy(&seed, p + 4, 4);
  SimClearRecords();
  Mount(FuzzDisk(data + kParameters, size - kParameters));

  std::vector<std::string> names;
  FindData d;
  if (HandleHeader* search = FAT_FindFirst(0x80, &d)) {
    do names.push_back(d.name);
    while (names.size() < 64 && FAT_FindNext(search, &d));
    Close(search);
  }
  if (flags & kTouchExisting) TouchExisting(names, seed);
  // Names the damaged directory already holds (perhaps twice) would make the checks ambiguous.
  bool own_names = true;
  for (const char* n : {"FZA.TXT", "FZB.BIN", "FZR.TXT"}) own_names = own_names && !FAT_FileExists(0x80, n, nullptr);

  Expected first, second;
  first.name = "FZA.TXT";
  second.name = "FZB.BIN";
  first.valid = WriteFile("FZA.TXT", FAT_OPEN_WRITE | FAT_OPEN_REPLACE | FAT_OPEN_ALWAYS,
                          Pattern(seed, p[0] * 97u), &first) &&
                WriteFile("FZA.TXT", FAT_OPEN_WRITE | FAT_OPEN_APPEND, Pattern(seed + 1, p[1] * 97u), &first);
  second.valid = WriteFile("FZB.BIN", FAT_OPEN_WRITE | FAT_OPEN_REPLACE | FAT_OPEN_ALWAYS,
                           Pattern(seed + 2, p[2] * 97u), &second);
  if ((flags & kRenameFirst) && first.valid && FAT_Rename(0x80, "FZA.TXT", "FZR.TXT")) {
    if (own_names && FAT_FileExists(0x80, "FZA.TXT", nullptr)) Fail("the old name stayed after a rename");
    first.name = "FZR.TXT";
  }
  if ((flags & kDeleteSecond) && second.valid && FAT_Delete(0x80, "FZB.BIN")) second.deleted = true;
  bool flushed = FatCacheFlush(0x80, true);
  if (SystemHandles().count != 0) Fail("handles left open");

  // The disk as the writes left it, mounted afresh.
  Mount(SimDiskPeek(0x80, 0, static_cast<uint32_t>(SimDiskSectors(0x80))));
  if (flushed && own_names) {
    if (first.valid) Check(first);
    if (second.valid) Check(second);
  }
  if (SystemHandles().count != 0) Fail("handles left open after reading back");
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
