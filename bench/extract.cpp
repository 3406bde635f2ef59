// The start-up factory reset's extractor: a 4 MiB factory.def of 40 files (made by GNU tar) unpacked
// into the root directory of a 64 MiB FAT16 image through the simulated INT 13h disk, against mcopy
// writing the same 40 files into a same-size image, in the same run.
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <algorithm>
#include <string>
#include <vector>
#include "bench/host.h"
#include "loader/archive/archive.h"
#include "loader/base/handles.h"
#include "loader/memory/memory.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/platform/sim/simtest.h"
#include "loader/storage/storage.h"

namespace {
const uint8_t kDrive = 0x80;
const uint32_t kFiles = 40;
const uint32_t kTotalBytes = 4u << 20;
// The pool covers 16 to 80 MiB and is laid out anew by each ExtractOnce.
const uint32_t kPoolStart = 0x01000000;
const uint32_t kPoolLength = 0x04000000;
std::string g_root, g_build, g_dir;
uint64_t g_sectors_written = 0, g_sectors_read = 0;  // by the last extraction

[[noreturn]] void Fail(const std::string& why) {
  fprintf(stderr, "bench_extract: %s\n", why.c_str());
  exit(1);
}

void MustRun(const std::vector<std::string>& argv) {
  std::string why;
  if (!RunLogged(argv, g_dir + "/cmd.log", &why)) Fail(why);
}

// 40 files of 52 to 157 KiB that add up to 4 MiB, and their names.
std::vector<std::string> MakeFiles() {
  std::vector<std::string> names;
  uint32_t left = kTotalBytes;
  for (uint32_t i = 0; i < kFiles; ++i) {
    // The average is 104857 bytes, so sizes start at 52428 and grow by 2731 per file up to 156206
    // for file 38. The last file takes what is left, 125941 bytes, to make the total exact.
    uint32_t size = i + 1 == kFiles ? left : kTotalBytes / kFiles / 2 + (i * 2731u % (kTotalBytes / kFiles));
    // Keeps the unsigned remainder from wrapping below zero should the constants be changed.
    size = std::min(size, left);
    left -= size;
    // Names such as file00.bin fit the 8.3 form, so they need no long-name entries on the FAT
    // volume.
    char name[16];
    snprintf(name, sizeof(name), "file%02u.bin", i);
    if (!WriteHostFile(g_dir + "/src/" + name, Pattern(size, i + 1))) Fail("cannot write a source file");
    names.push_back(name);
  }
  return names;
}

// mtools' name of the volume of an image from tools/mkimage: image@@offset of its partition.
std::string MtoolsTarget(const std::string& image) {
  // The first partition entry lies at byte 446 of the boot record and its start sector 8 bytes
  // into it. A start sector of 63 gives the offset 32256; the 64-bit product also holds offsets
  // past 4 GiB.
  std::vector<uint8_t> mbr(512);
  std::ifstream f(image, std::ios::binary);
  f.read(reinterpret_cast<char*>(mbr.data()), 512);
  return image + "@@" + std::to_string(uint64_t(Le32(mbr, 446 + 8)) * 512);
}

// A 64 MiB hard-disk image from tools/mkimage holding the files given.
void MakeImage(const std::string& path, const std::vector<std::string>& files) {
  std::vector<std::string> argv = {g_root + "/tools/mkimage", "--no-loader", "--build", g_build, "--size", "64", path};
  argv.insert(argv.end(), files.begin(), files.end());
  MustRun(argv);
}

// Works on a fresh copy of the base image, so each round creates the files anew instead of
// overwriting those of the round before. The copy of the last round stays in g_dir for Verify.
double ExtractOnce(const std::string& base) {
  std::string work = g_dir + "/ours.img";
  MustRun({"cp", base, work});
  // The old storage state is dropped before the handle list and the pool are set up again.
  StorageReset();
  HandleListInit();
  if (!PoolInit(KernelPool(), kPoolStart, kPoolLength)) Fail("PoolInit failed");
  SimDiskDetachAll();
  if (!SimDiskAttachFile(kDrive, work)) Fail("cannot attach the image");
  SimDiskResetDevices();
  DiskProbe();
  StorageInit(kDrive);
  // Reset after the mount, so that its sectors are left out of the counts.
  SimDiskResetCounters();
  double start = Now();
  if (!ExtractArchive("factory.def", "", nullptr)) Fail("the extraction failed");
  double seconds = Now() - start;
  // The counters are read before the drive is detached.
  g_sectors_written = SimDiskSectorsWritten(kDrive);
  g_sectors_read = SimDiskSectorsRead(kDrive);
  StorageReset();
  SimDiskDetachAll();
  return seconds;
}

// Copying the image and finding its partition are not timed; starting the mcopy process is. One
// process writes all the files, so that start is paid once.
double McopyOnce(const std::string& base, const std::vector<std::string>& files) {
  std::string work = g_dir + "/mtools.img";
  MustRun({"cp", base, work});
  std::vector<std::string> argv = {"mcopy", "-i", MtoolsTarget(work)};
  argv.insert(argv.end(), files.begin(), files.end());
  // mcopy takes its target last; "::" is the root directory of the image given with -i.
  argv.push_back("::");
  double start = Now();
  MustRun(argv);
  return Now() - start;
}

// Reads the files back with mtools rather than the loader's own FAT code, so a mistake shared by
// its reader and writer would still show. Comparing whole vectors catches a wrong length too.
void Verify(const std::string& image, const std::vector<std::string>& names) {
  std::string target = MtoolsTarget(image);
  for (const std::string& n : names) {
    std::string out = g_dir + "/check.bin";
    MustRun({"mcopy", "-n", "-i", target, "::" + n, out});
    if (ReadHostFile(out) != ReadHostFile(g_dir + "/src/" + n)) Fail(n + " differs after the extraction");
  }
}

}  // namespace

int main(int argc, char** argv) {
  BenchSetup setup;
  if (!ParseBenchSetup(argc, argv, 20, &setup)) return 2;
  const int rounds = setup.rounds;
  g_root = setup.root;
  g_build = setup.build;
  // Set before the first mtools call, since child processes inherit this environment. The second
  // variable stops mcopy from writing long-name entries.
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  setenv("MTOOLS_NO_VFAT", "1", 1);
  g_dir = MakeScratchDir("bench_extract");
  if (g_dir.empty()) Fail("no scratch directory");
  MustRun({"mkdir", g_dir + "/src"});
  SimInit();
  std::vector<std::string> names = MakeFiles();
  // With -C the archive holds bare names without a folder, so the files land in the root
  // directory, where Verify looks for them.
  std::vector<std::string> tar = {"tar", "--format=ustar", "-cf", g_dir + "/factory.def", "-C", g_dir + "/src"};
  tar.insert(tar.end(), names.begin(), names.end());
  MustRun(tar);
  // Both images hold factory.def, so both start from the same free space and layout.
  std::string ours = g_dir + "/ours_base.img", theirs = g_dir + "/mtools_base.img";
  MakeImage(ours, {g_dir + "/factory.def"});
  MakeImage(theirs, {g_dir + "/factory.def"});
  std::vector<std::string> paths;
  for (const std::string& n : names) paths.push_back(g_dir + "/src/" + n);
  // Start values far above any real time in seconds, so the first round replaces both.
  double best_ours = 1e9, best_mcopy = 1e9;
  for (int r = 0; r < rounds; ++r) {
    best_ours = std::min(best_ours, ExtractOnce(ours));
    best_mcopy = std::min(best_mcopy, McopyOnce(theirs, paths));
  }
  // Checks the last round only, as each round replaces ours.img.
  Verify(g_dir + "/ours.img", names);
  printf("bench_extract: %u files, %u MiB, 64 MiB FAT16 image\n", kFiles, kTotalBytes >> 20);
  printf("  ExtractArchive %.1f ms, mcopy %.1f ms, ours/mcopy %.2f (best of %d)\n", best_ours * 1e3,
         best_mcopy * 1e3, best_ours / best_mcopy, rounds);
  // The contents alone make 8192 sectors; the counts beside them show what reading the archive and
  // updating the FAT and directory add.
  printf("  one extraction reads %llu and writes %llu sectors (the files alone are %u)\n",
         static_cast<unsigned long long>(g_sectors_read), static_cast<unsigned long long>(g_sectors_written),
         kTotalBytes / 512);
  MustRun({"rm", "-rf", g_dir});
  return 0;
}
