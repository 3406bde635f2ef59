// Fuzz target of the diagnostic log's file side: the input is a dcon.bin (with a first byte that
// picks the disk's state: dcon.bin alone, a lone dcon.tmp, both, or little free space; and with bit 2
// set, the file is the rest of the input repeated past 256 KiB, so that a save must trim the front).
// The log starts over it, a reader lists everything, entries are logged and saved, and the result is
// read again. Nothing may crash or hang; readers show exactly the whole records before the first
// damaged one; after a save dcon.bin holds only whole records, ending with the new ones; no handle
// stays open.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "loader/base/handles.h"
#include "loader/log/log.h"
#include "loader/memory/memory.h"
#include "loader/platform/clock_internal.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/platform/sim/simtest.h"
#include "loader/storage/storage.h"

namespace {

constexpr uint32_t kPoolStart = 0x01000000;
constexpr uint32_t kPoolLength = 0x02000000;
constexpr size_t kMaxInput = 600 * 1024;
constexpr size_t kRepeatedSize = 270 * 1024;
constexpr uint32_t kSectors = 8192;  // a 4 MiB disk
// The FAT16 volume leaves out the last two cylinders of 16 x 63 sectors, which the BIOS keeps.
constexpr uint32_t kVolumeSectors = kSectors - 2 * 1008;
constexpr uint32_t kLineSize = 4096;

[[noreturn]] void Fail(const char* what, size_t a = 0, size_t b = 0) {
  fprintf(stderr, "dcon_fuzz: %s (%zu, %zu)\n", what, a, b);
  abort();
}

std::vector<uint8_t> BlankVolume() {
  std::vector<uint8_t> image(static_cast<size_t>(kSectors) * 512);
  FatBootSector b;
  memset(&b, 0, sizeof(b));
  b.jump[0] = 0xEB;
  b.jump[1] = 0x3C;
  b.jump[2] = 0x90;
  memcpy(b.oem_name, "DCONFUZZ", 8);
  b.bytes_per_sector = 512;
  b.sectors_per_cluster = 1;
  b.reserved_sectors = 1;
  b.fat_count = 2;
  b.root_entries = 512;
  b.total_sectors16 = kVolumeSectors;
  b.media = 0xF8;
  b.fat_size = 32;
  b.sectors_per_track = 63;
  b.heads = 16;
  memcpy(image.data(), &b, sizeof(b));
  image[510] = 0x55;
  image[511] = 0xAA;
  for (int i = 0; i < 2; ++i) {
    uint8_t* fat = image.data() + (1 + i * b.fat_size) * 512;
    fat[0] = 0xF8;
    fat[1] = fat[2] = fat[3] = 0xFF;
  }
  return image;
}

void Mount(const std::vector<uint8_t>& image) {
  StorageReset();
  HandleListInit();
  PoolInit(KernelPool(), kPoolStart, kPoolLength);
  SimDiskDetachAll();
  SimDiskResetDevices();
  SimDiskAttachImage(0x80, image);
  DiskProbe();
  StorageInit(0x80);
}

bool Put(const char* name, const uint8_t* data, size_t size) {
  HandleHeader* h = FAT_Open(0x80, name, FAT_OPEN_WRITE | FAT_OPEN_ALWAYS);
  if (!h) return false;
  uint32_t written = size ? FAT_Write(h, data, static_cast<uint32_t>(size)) : 0;
  return FAT_Close(h) && written == size;
}

bool Get(const char* name, std::vector<uint8_t>* data) {
  HandleHeader* h = FAT_Open(0x80, name, FAT_OPEN_READ);
  if (!h) return false;
  data->assign(FAT_FileSize(h), 0);
  uint32_t got = data->empty() ? 0 : FAT_Read(h, data->data(), static_cast<uint32_t>(data->size()));
  FAT_Close(h);
  return got == data->size();
}

uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// The whole records before the first damaged one, by the documented rules: a length that covers
// the 24-byte header and the name and stays inside the file, a name shorter than 32.
struct Parsed {
  std::vector<std::pair<size_t, size_t>> records;  // offset, length
  size_t whole = 0;                                 // bytes they cover
};
Parsed Parse(const std::vector<uint8_t>& d) {
  Parsed p;
  size_t at = 0;
  while (at < d.size()) {
    size_t left = d.size() - at;
    if (left < 24) break;
    uint32_t length = Be32(&d[at]);
    uint32_t n = d[at + 4];
    if (n >= 32 || length < 24 + n || length > left) break;
    p.records.push_back({at, length});
    at += length;
  }
  p.whole = at;
  return p;
}

// A reader over everything: the number of lines, each checked against its announced size.
size_t ReadAllLines(size_t bound) {
  uint32_t key = DCon_Open();
  if (!key) Fail("no reader");
  static char line[kLineSize];
  size_t lines = 0, rounds = 0;
  do {
    if (++rounds > bound) Fail("reader does not end", rounds, bound);
    uint32_t size = DCon_GetEntrySize(key);
    if (DCon_GetEntry(key, line, sizeof(line))) {
      if (strlen(line) >= sizeof(line)) Fail("line not terminated");
      if (strlen(line) > size) Fail("line longer than its size", strlen(line), size);
      ++lines;
    }
  } while (DCon_NextEntry(key));
  DCon_Close(key);
  return lines;
}

const std::vector<uint8_t>& Pristine() {
  static const std::vector<uint8_t> image = BlankVolume();
  return image;
}

void Exercise(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return;
  static bool machine = false;
  if (!machine) {
    SimInit();
    PlatformInit();
    machine = true;
  }
  uint8_t mode = data[0] & 3;
  std::vector<uint8_t> file(data + 1, data + size);
  if ((data[0] & 4) && !file.empty()) {
    while (file.size() < kRepeatedSize) file.insert(file.end(), data + 1, data + size);
  }
  SimClearRecords();
  Mount(Pristine());
  if (mode == 3) {
    // Little free space: a file that leaves 300 KiB once dcon.bin is written.
    uint64_t free = static_cast<uint64_t>(FAT_GetFreeSectors(0x80)) * 512;
    uint64_t keep = file.size() + 4096 + 300 * 1024;
    std::vector<uint8_t> filler(free > keep ? free - keep : 0, 0xF1);
    if (!Put("filler.bin", filler.data(), filler.size())) Fail("cannot write the filler");
  }
  if (mode != 1 && !Put("dcon.bin", file.data(), file.size())) Fail("cannot write the input");
  if (mode == 1 || mode == 2) {
    if (!Put("dcon.tmp", file.data(), file.size() / 2)) Fail("cannot write dcon.tmp");
  }
  ClockReset();
  SimSetRtc({2009, 5, 20, 12, 0, 0, 4});
  ClockInit();
  if (!DConInit()) Fail("log does not start");

  // After the start-up mend dcon.bin is the input (a lone dcon.tmp became it), dcon.tmp is gone.
  std::vector<uint8_t> start, tmp;
  if (!Get("dcon.bin", &start)) Fail("dcon.bin missing after start-up");
  if (Get("dcon.tmp", &tmp)) Fail("dcon.tmp left after start-up");
  std::vector<uint8_t> expected(file.begin(), mode == 1 ? file.begin() + file.size() / 2 : file.end());
  if (start != expected) Fail("start-up changed dcon.bin", start.size(), expected.size());

  Parsed before = Parse(start);
  size_t bound = start.size() / 24 + 8;
  size_t lines = ReadAllLines(bound);
  if (lines != before.records.size()) Fail("reader lines differ from whole records", lines, before.records.size());

  uint32_t system = DCon_RegisterSysName("System");
  const int kNew = 1 + data[size - 1] % 6;
  for (int i = 0; i < kNew; ++i) {
    std::string text = "fuzz entry " + std::to_string(i) + std::string(static_cast<size_t>(data[i % size]) * 3, 'e');
    if (!DCon_Log(system, 2, 0, text.c_str())) Fail("log refused an entry");
  }
  if (ReadAllLines(bound + kNew) != before.records.size() + kNew) Fail("memory entries missing");
  DCon_Flush(0);

  std::vector<uint8_t> after;
  if (!Get("dcon.bin", &after)) Fail("dcon.bin missing after the save");
  if (Get("dcon.tmp", &tmp)) Fail("dcon.tmp left after the save");
  if (after == start) {
    // Nothing saved: only for want of room (the damaged end of a big file cannot be cut off through
    // dcon.tmp), and then the entries wait in memory.
    if (mode != 3 || before.whole == start.size()) Fail("nothing saved", mode, before.whole);
    if (ReadAllLines(bound + kNew) != before.records.size() + kNew) Fail("waiting entries missing");
    DCon_WipeAll();
    if (SystemHandles().count != 0) Fail("handles left open", SystemHandles().count);
    return;
  }
  Parsed saved = Parse(after);
  if (saved.whole != after.size()) Fail("the save left damage", saved.whole, after.size());
  if (saved.records.size() < static_cast<size_t>(kNew)) Fail("new records missing", saved.records.size(), kNew);
  for (int i = 0; i < kNew; ++i) {
    const auto& r = saved.records[saved.records.size() - kNew + i];
    std::string text(after.begin() + r.first + 30, after.begin() + r.first + r.second);
    if (text.rfind("fuzz entry " + std::to_string(i), 0) != 0) Fail("new record out of order", i);
  }
  // Old records kept are a tail of the whole ones, byte for byte.
  size_t kept = after.size();
  for (int i = 0; i < kNew; ++i) kept -= saved.records[saved.records.size() - 1 - i].second;
  if (kept > before.whole || (kept && memcmp(after.data(), start.data() + before.whole - kept, kept) != 0))
    Fail("old records changed", kept, before.whole);
  if (ReadAllLines(saved.records.size() + 8) != saved.records.size()) Fail("saved records not read back");

  DCon_WipeAll();
  if (Get("dcon.bin", &after)) Fail("dcon.bin survived the wipe");
  if (SystemHandles().count != 0) Fail("handles left open", SystemHandles().count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Exercise(data, size);
  return 0;
}

