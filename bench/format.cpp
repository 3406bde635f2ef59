// Quick format of a blank hard disk over the simulated INT 13h disk: write calls against one call per
// track of the sectors written, and the time of the whole format against mkfs.fat making a volume of
// the same size on the host in the same run.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <algorithm>
#include <set>
#include <string>
#include <vector>
#include "bench/host.h"
#include "loader/base/handles.h"
#include "loader/memory/memory.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/platform/sim/simtest.h"
#include "loader/storage/fat_internal.h"

namespace {
const uint8_t kBootDrive = 0x80;
const uint8_t kTarget = 0x81;
const uint32_t kPoolStart = 0x01000000;
const uint32_t kPoolLength = 0x04000000;
const int kRounds = 20;

std::string g_root, g_build, g_dir;

[[noreturn]] void Fail(const std::string& why) {
  fprintf(stderr, "bench_format: %s (last error %u)\n", why.c_str(), GetLastError());
  exit(1);
}

void MustRun(const std::vector<std::string>& argv) {
  std::string why;
  if (!RunLogged(argv, g_dir + "/cmd.log", &why)) Fail(why);
}

std::string Blank(uint32_t mib) {
  std::string path = g_dir + "/target.img";
  // Removing the old file first matters: truncate to an unchanged size would keep the previous
  // format, while a new file reads as zeros throughout.
  unlink(path.c_str());
  // The shift is done in 64 bits, as 4096 MiB and more would overflow 32.
  MustRun({"truncate", "-s", std::to_string(uint64_t(mib) << 20), path});
  return path;
}

// Both images must be attached before DiskProbe, and StorageInit gets the boot drive, not the
// target.
void Start(const std::string& boot, const std::string& target) {
  StorageReset();
  HandleListInit();
  if (!PoolInit(KernelPool(), kPoolStart, kPoolLength)) Fail("PoolInit failed");
  SimDiskDetachAll();
  if (!SimDiskAttachFile(kBootDrive, boot) || !SimDiskAttachFile(kTarget, target)) Fail("cannot attach the images");
  SimDiskResetDevices();
  DiskProbe();
  StorageInit(kBootDrive);
}

// Calls one per track of every run of consecutive sectors written would need.
uint32_t TrackFloor(const std::set<uint32_t>& sectors, uint32_t spt) {
  uint32_t calls = 0;
  uint32_t previous = 0;
  // Without this flag a first sector of 1 would pass for the successor of the initial previous = 0
  // and go uncounted.
  bool first = true;
  for (uint32_t lba : sectors) {
    // A call starts at each gap and at each track boundary. With 63 sectors per track, sectors 60
    // to 130 need three calls, starting at 60, 63 and 126. The set is sorted and free of
    // duplicates, so a sector written twice counts once here.
    if (first || lba != previous + 1 || lba % spt == 0) ++calls;
    previous = lba;
    first = false;
  }
  return calls;
}

void Measure(const std::string& boot, uint32_t mib) {
  std::string target = Blank(mib);
  Start(boot, target);
  // v is still used after the later Start calls, so the record VolumeOf returns for this drive has
  // to stay in place.
  const Volume* v = VolumeOf(kTarget);
  uint32_t spt = v->geometry.sectors_per_track, heads = v->geometry.heads;
  SimDiskResetCounters();
  if (!FAT_QuickFormat(kTarget)) Fail("FAT_QuickFormat failed");
  std::set<uint32_t> written;
  uint32_t calls = 0;
  for (const SimDiskTransfer& x : SimDiskTransfers()) {
    // Service 0x03 is the INT 13h sector write; reads and transfers of the boot drive are left
    // out.
    if (x.drive != kTarget || x.service != 0x03) continue;
    ++calls;
    // Sectors count from 1, cylinders and heads from 0. With 16 heads and 63 sectors, cylinder 1,
    // head 2, sector 1 is (16 + 2) x 63 = 1134.
    uint32_t lba = (x.cylinder * heads + x.head) * spt + x.sector - 1;
    for (uint32_t i = 0; i < x.count; ++i) written.insert(lba + i);
  }
  uint32_t floor = TrackFloor(written, spt);
  // A FAT boot sector uses the 16-bit total when it fits and otherwise leaves it zero for the
  // 32-bit one. It is read after the format, which gives the blank disk its volume.
  uint32_t total = v->boot.total_sectors16 ? v->boot.total_sectors16 : v->boot.total_sectors32;
  printf("%4u MiB disk: %u sectors written in %u INT 13h write calls, one per track would be %u: %.3fx\n", mib,
         static_cast<unsigned>(written.size()), calls, floor, static_cast<double>(calls) / floor);

  // Whole format, fresh blank disk each round; mkfs.fat writes the same size of volume at the same
  // offset with the same cluster size and root directory.
  std::vector<double> ours, theirs, spawn;
  for (int round = 0; round < kRounds; ++round) {
    // Times starting a program that does nothing, to estimate how much of the mkfs.fat time is
    // process start.
    double s0 = Now();
    MustRun({"true"});
    spawn.push_back(Now() - s0);
    target = Blank(mib);
    // Attaching and probing the new disk stay outside the timed span.
    Start(boot, target);
    double t0 = Now();
    if (!FAT_QuickFormat(kTarget)) Fail("FAT_QuickFormat failed");
    ours.push_back(Now() - t0);
    target = Blank(mib);
    std::string start = std::to_string(spt);
    t0 = Now();
    // The volume starts one track into the disk, hence spt as both hidden sectors and offset.
    // mkfs.fat takes the size in 1 KiB blocks, so the sector total is halved.
    MustRun({"mkfs.fat", "-F", "16", "-R", "1", "-a", "-s", std::to_string(v->boot.sectors_per_cluster), "-r", "512",
             "-h", start, "--offset", start, "-g", std::to_string(heads) + "/" + std::to_string(spt), target,
             std::to_string(total / 2)});
    theirs.push_back(Now() - t0);
  }
  std::sort(ours.begin(), ours.end());
  std::sort(theirs.begin(), theirs.end());
  std::sort(spawn.begin(), spawn.end());
  double a = ours[ours.size() / 2], b = theirs[theirs.size() / 2], c = spawn[spawn.size() / 2];
  // With 2 ms here, 5 ms for mkfs.fat and 1 ms for process start the ratios are 0.40 and 0.50. If
  // the start seems to take as long as mkfs.fat itself, the second ratio is printed as 0.
  printf("%4u MiB disk: whole format %.3f ms in the simulator, mkfs.fat on the host %.3f ms: ratio %.2f; "
         "without mkfs.fat's process start (%.3f ms) %.2f (medians of %d)\n",
         mib, a * 1e3, b * 1e3, a / b, c * 1e3, b > c ? a / (b - c) : 0.0, kRounds);
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  // Cuts two path components off argv[0], so out/bench/bench_format gives out; the program has to
  // be started by such a path.
  g_build = self.substr(0, self.rfind('/'));
  g_build = g_build.substr(0, g_build.rfind('/'));  // <build>/bench/bench_format
  g_root = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/bench/"));
  g_dir = MakeScratchDir("bench_format");
  if (g_dir.empty()) Fail("no scratch directory");
  SimInit();
  std::string boot = g_dir + "/boot.img";
  MustRun({g_root + "/tools/mkimage", "--no-loader", "--build", g_build, "--size", "16", boot});
  // 64 MiB is measured first on every run; arguments add further sizes in MiB.
  std::vector<uint32_t> sizes = {64};
  for (int i = 1; i < argc; ++i) sizes.push_back(static_cast<uint32_t>(atoi(argv[i])));
  for (uint32_t mib : sizes) Measure(boot, mib);
  MustRun({"rm", "-rf", g_dir});
  return 0;
}
