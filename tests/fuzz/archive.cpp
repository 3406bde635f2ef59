// Fuzz target of the loader's tar extractor: the input is factory.def on a fresh volume that already
// holds two files. Nothing may crash; no handle stays open; no directory and no temporary file is
// left; the result and every file written must be what a plain reading of the archive says (the
// members before the first refused or cut one arrive, byte for byte, under their names; the rest of
// the volume is untouched).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "loader/archive/archive.h"
#include "loader/base/handles.h"
#include "loader/memory/memory.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/simtest.h"
#include "loader/storage/storage.h"
#include "tests/fuzz/fuzz_volume.h"

namespace {
constexpr size_t kMaxInput = 1u << 20;
constexpr uint32_t kPoolStart = 0x01000000;
constexpr uint32_t kPoolLength = 0x02000000;
typedef std::map<std::string, std::vector<uint8_t>> Files;  // by upper-case name

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
  fprintf(stderr, "archive_fuzz: %s %s\n", what, detail.c_str());
  abort();
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

bool Put(const char* name, const uint8_t* data, size_t size) {
  HandleHeader* h = FAT_Open(0x80, name, FAT_OPEN_WRITE | FAT_OPEN_ALWAYS);
  if (!h) return false;
  uint32_t written = size ? FAT_Write(h, data, static_cast<uint32_t>(size)) : 0;
  return FAT_Close(h) && written == size;
}

Files ReadRoot() {
  Files files;
  FindData d;
  HandleHeader* search = FAT_FindFirst(0x80, &d);
  if (!search) return files;
  do {
    if (d.entry.attributes & 0x10) Fail("a directory appeared:", d.name);
    HandleHeader* h = FAT_Open(0x80, d.name, FAT_OPEN_READ);
    if (!h) Fail("cannot open", d.name);
    std::vector<uint8_t> data(FAT_FileSize(h));
    if (!data.empty() && FAT_Read(h, data.data(), static_cast<uint32_t>(data.size())) != data.size())
      Fail("cannot read", d.name);
    FAT_Close(h);
    files[Upper(d.name)] = data;
  } while (FAT_FindNext(search, &d));
  FAT_Close(search);
  return files;
}

// The archive as the extractor must read it: whole 512-byte headers at block boundaries, octal sizes,
// regular members named by a plain 8.3 name without a ustar prefix (only the member named only, in
// any letter case, when only is given). Fills the files written before the end or the first fault
// and answers whether the end came first.
bool Model(const uint8_t* tar, size_t total, const char* only, Files* written, uint32_t* taken) {
  size_t pos = 0;
  for (;;) {
    pos = (pos + 511) / 512 * 512;
    if (pos >= total) return true;
    if (total - pos < 512) return false;
    const uint8_t* h = tar + pos;
    pos += 512;
    uint64_t size = 0;
    size_t i = 0;
    while (i < 12 && h[124 + i] == ' ') ++i;
    for (; i < 12 && h[124 + i] >= '0' && h[124 + i] <= '7'; ++i) size = size * 8 + (h[124 + i] - '0');
    if (size == 0) continue;
    if (size > total - pos) return false;
    size_t n = 0;
    while (n < 100 && h[n]) ++n;
    std::string name(reinterpret_cast<const char*>(h), n);
    if ((h[156] == 0 || h[156] == '0') && (!only || Upper(name) == Upper(only))) {
      uint8_t name11[11];
      bool prefix = memcmp(h + 257, "ustar\0", 6) == 0 && h[345] != 0;
      if (prefix || n > 12 || !NameTo83(name.c_str(), name11)) return false;
      char stored[13];  // the name as the directory holds it ("a." is "A")
      Name83ToText(name11, stored);
      if (std::string(stored) == "EXTRACT.TMP") return false;
      (*written)[stored].assign(tar + pos, tar + pos + size);
      ++*taken;
    }
    pos += static_cast<size_t>(size);
  }
}

const std::vector<uint8_t>& Pristine() {
  static std::vector<uint8_t> volume;
  if (volume.empty() && !MakeFuzzVolume("archive_fuzz", &volume)) Fail("mkfs.fat failed");
  return volume;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  static bool machine = false;
  if (!machine) {
    SimInit();
    PlatformInit();
    machine = true;
  }
  StorageReset();  // gives its buffers back before the pool starts afresh
  PoolInit(KernelPool(), kPoolStart, kPoolLength);  // the FAT layer's buffers
  MountFuzzVolume(Pristine());
  static const uint8_t kKeep[] = "kept as it was\r\n";
  if (!Put("keep.txt", kKeep, sizeof(kKeep) - 1) || !Put("core.cfg", kKeep, 4) || !Put("factory.def", data, size))
    Fail("cannot prepare the volume");
  Files expected = ReadRoot();
  Files written;
  uint32_t taken = 0;
  const bool whole = Model(data, size, nullptr, &written, &taken);
  for (const auto& f : written) expected[f.first] = f.second;

  const bool result = ExtractArchive("factory.def", "", nullptr);
  if (result != whole) Fail(whole ? "a sound archive failed" : "a faulty archive succeeded");
  if (SystemHandles().count != 0) Fail("a handle stayed open");
  Files now = ReadRoot();
  if (now.count("EXTRACT.TMP")) Fail("the temporary file stayed");
  if (now != expected) {
    std::string names;
    for (const auto& f : now) names += f.first + (expected.count(f.first) && expected[f.first] == f.second ? " " : "* ");
    Fail("the volume differs from the archive's reading:", names);
  }
  // With a name list only that member is taken: its answer needs it extracted and the archive read
  // to its end, and nothing else changes.
  const char* const core[] = {"core.cfg", nullptr};
  Files core_written;
  uint32_t core_taken = 0;
  const bool core_whole = Model(data, size, "core.cfg", &core_written, &core_taken);
  if (ExtractArchive("factory.def", "", core) != (core_whole && core_taken == 1))
    Fail("the name list's answer is wrong");
  if (SystemHandles().count != 0) Fail("a handle stayed open after the name list");
  for (const auto& f : core_written) expected[f.first] = f.second;
  if (ReadRoot() != expected) Fail("the name list changed more than core.cfg");
  return 0;
}
