// A 4 MiB file on a FAT16 hard-disk image through FAT_Open/FAT_Read/FAT_Write over the simulated
// INT 13h disk: BIOS read calls against one call per track, and throughput against mtools (mcopy)
// extracting and inserting the same file on the same image in the same run.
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
#include "loader/platform/sim/sim_disk.h"
#include "loader/platform/sim/simtest.h"
#include "loader/storage/fat_internal.h"


namespace {
// For each layout, builds a disk image holding one file, attaches it to the simulated drive,
// counts BIOS calls for reading and writing the file, then times both directions against mtools.
// Restart comes before each measured run of the FAT functions, so they work from a freshly mounted
// volume. CallCounts writes back the same content it read, and Timings relies on that for its
// first comparison. The bytes read by either side are compared with what the image should hold,
// and a mismatch ends the process through Fail.
const uint8_t kDrive = 0x80;
const char kName[] = "DATA.BIN";
const uint32_t kFileBytes = 4u << 20;
const uint32_t kChunk = 32u << 10;  // what a caller hands FAT_Read and FAT_Write at a time
const uint32_t kPoolStart = 0x01000000;
const uint32_t kPoolLength = 0x04000000;

struct Layout {
  const char* what;
  uint32_t size_mib;
  uint32_t sectors_per_cluster;  // 0: what tools/mkimage's mkfs.fat chooses
};
const Layout kLayouts[] = {
    {"tools/mkimage default", 64, 0},
    {"mkimage partition, one-sector clusters", 32, 1},
};

std::string g_root;   // source tree (for tools/mkimage)
std::string g_build;  // build tree (dist/ with the boot sectors mkimage installs)
std::string g_dir;    // scratch directory

// Leaves the scratch directory in place, since only the end of main removes it.
[[noreturn]] void Fail(const std::string& why) {
  fprintf(stderr, "bench_storage: %s (last error %u)\n", why.c_str(), GetLastError());
  exit(1);
}

void MustRun(const std::vector<std::string>& argv) {
  std::string why;
  if (!RunLogged(argv, g_dir + "/cmd.log", &why)) Fail(why);
}

// partition_lba counts 512-byte sectors, while the offset in target counts bytes: a partition at
// sector 63 gives disk.img@@32256.
struct Image {
  std::string path;
  std::string target;  // mtools' name of the volume: path@@offset
  uint32_t partition_lba;
  uint32_t partition_sectors;
};

// tools/mkimage's hard disk holding DATA.BIN; with sectors_per_cluster set, its partition is
// formatted again with mkimage's parameters and that cluster size.
Image MakeImage(const Layout& layout, const std::vector<uint8_t>& content) {
  Image im;
  im.path = g_dir + "/disk.img";
  std::string host = g_dir + "/" + kName;
  if (!WriteHostFile(host, content)) Fail("cannot write " + host);
  MustRun({g_root + "/tools/mkimage", "--no-loader", "--build", g_build, "--size", std::to_string(layout.size_mib),
           im.path, host});
  std::ifstream f(im.path, std::ios::binary);
  std::vector<uint8_t> mbr(512);
  f.read(reinterpret_cast<char*>(mbr.data()), 512);
  // The first partition entry starts at byte 446 of the MBR; its start sector and sector count are
  // little-endian words at offsets 8 and 12 within it.
  im.partition_lba = Le32(mbr, 446 + 8);
  im.partition_sectors = Le32(mbr, 446 + 12);
  // The 64-bit product avoids wrapping, which a 32-bit one would do from sector 8388608 on.
  im.target = im.path + "@@" + std::to_string(uint64_t(im.partition_lba) * 512);
  if (layout.sectors_per_cluster) {
    std::vector<uint8_t> boot(512);
    f.seekg(static_cast<std::streamoff>(im.partition_lba) * 512);
    f.read(reinterpret_cast<char*>(boot.data()), 512);
    // Heads and sectors per track come from the boot sector mkimage wrote. They have to be read
    // before mkfs.fat replaces that sector, and are handed back to it through -g.
    unsigned heads = boot[26] | boot[27] << 8, per_track = boot[24] | boot[25] << 8;
    std::string start = std::to_string(im.partition_lba);
    // mkfs.fat takes the volume size in 1 KiB blocks, hence the sector count halved, but --offset
    // in sectors: 65536 sectors become 32768 blocks.
    MustRun({"mkfs.fat", "-F", "16", "-M", "0xf8", "-D", "0x80", "-a", "-R", "1", "-h", start, "-g",
             std::to_string(heads) + "/" + std::to_string(per_track), "-s", std::to_string(layout.sectors_per_cluster),
             "-n", "HALDRUNE", "--invariant", "--offset", start, im.path, std::to_string(im.partition_sectors / 2)});
    // Formatting emptied the volume, so the file has to be copied in again.
    MustRun({"mcopy", "-i", im.target, host, std::string("::") + kName});
  }
  return im;
}

// Forgets volumes and handles and mounts the attached disk again (a restart of the storage layer),
// so that each run reads FAT and directory from the image as mtools does.
void Restart() {
  // Handles and volume pointers obtained before this call must not be used after it, because the
  // handle list and the kernel pool start afresh. The disk stays attached. Callers keep this
  // outside their clocks.
  StorageReset();
  HandleListInit();
  if (!PoolInit(KernelPool(), kPoolStart, kPoolLength)) Fail("PoolInit failed");
  SimDiskResetDevices();
  DiskProbe();
  StorageInit(kDrive);
  if (!VolumeReady(kDrive)) Fail("the image does not mount");
}

// Sizes *out to the whole file and returns how many bytes arrived. A read of 0 ends the loop
// early, so the caller has to compare the result with out->size().
uint32_t ReadBody(HandleHeader* h, std::vector<uint8_t>* out) {
  out->assign(FAT_FileSize(h), 0);
  uint32_t done = 0;
  while (done < out->size()) {
    uint32_t n = FAT_Read(h, out->data() + done, std::min<uint32_t>(kChunk, static_cast<uint32_t>(out->size()) - done));
    if (n == 0) break;
    done += n;
  }
  return done;
}

void ReadOurs(std::vector<uint8_t>* out) {
  HandleHeader* h = FAT_Open(kDrive, kName, FAT_OPEN_READ);
  if (!h) Fail("FAT_Open for reading failed");
  uint32_t got = ReadBody(h, out);
  // FAT_Close is evaluated first, so the handle is closed even when the read came up short.
  if (!FAT_Close(h) || got != out->size()) Fail("FAT_Read came up short");
}

// The close is part of what callers time and count, and its failure is treated like a short write.
void WriteOurs(const std::vector<uint8_t>& data) {
  HandleHeader* h = FAT_Open(kDrive, kName, FAT_OPEN_WRITE | FAT_OPEN_REPLACE | FAT_OPEN_ALWAYS);
  if (!h) Fail("FAT_Open for writing failed");
  uint32_t done = 0;
  while (done < data.size()) {
    uint32_t n = FAT_Write(h, data.data() + done, std::min<uint32_t>(kChunk, static_cast<uint32_t>(data.size()) - done));
    if (n == 0) break;
    done += n;
  }
  if (!FAT_Close(h) || done != data.size()) Fail("FAT_Write came up short");
}

void Expect(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, const char* who) {
  if (got != want) Fail(std::string(who) + " returned other bytes than the file holds");
}

// BIOS transfers since the last counter reset, sorted by the region of the volume they touch.
struct Tally {
  // A transfer is counted once, in the region where it starts, even if it runs on into the next.
  // boot takes everything below the FAT, including sectors ahead of the partition.
  uint32_t boot = 0, fat = 0, dir = 0, data = 0;  // calls
  uint32_t data_sectors = 0, max_sectors = 0, crossing = 0;
};

// Looks at one INT 13h service, 0x02 for reads or 0x03 for writes. The volume must be mounted,
// since its geometry and region starts are used here.
Tally Count(uint8_t service) {
  const Volume* v = VolumeOf(kDrive);
  uint32_t spt = v->geometry.sectors_per_track, heads = v->geometry.heads;
  Tally t;
  for (const SimDiskTransfer& x : SimDiskTransfers()) {
    if (x.drive != kDrive || x.service != service) continue;
    // BIOS sectors count from 1. With 16 heads and 63 sectors per track, cylinder 1, head 0,
    // sector 1 is LBA 1008.
    uint32_t lba = (x.cylinder * heads + x.head) * spt + x.sector - 1;
    if (lba >= v->data_lba) {
      ++t.data;
      t.data_sectors += x.count;
    } else if (lba >= v->root_lba) {
      ++t.dir;
    } else if (lba >= v->fat_lba) {
      ++t.fat;
    } else {
      ++t.boot;
    }
    t.max_sectors = std::max<uint32_t>(t.max_sectors, x.count);
    // With 63 sectors per track, 4 sectors from sector 60 end exactly at the track's end and do
    // not count; 5 sectors do.
    if (x.sector - 1u + x.count > spt) ++t.crossing;
  }
  return t;
}

std::string Regions(const Tally& t) {
  char text[128];
  snprintf(text, sizeof(text), "%u boot, %u FAT, %u directory, %u data", t.boot, t.fat, t.dir, t.data);
  return text;
}

// Tracks that the file's clusters occupy, when its chain is contiguous (0 otherwise).
uint32_t TracksSpanned(uint32_t clusters) {
  FatDirEntry e;
  if (!FAT_FileExists(kDrive, kName, &e)) Fail("the file is not in the directory");
  const Volume* v = VolumeOf(kDrive);
  // Follows clusters - 1 links: for three clusters from 10 it checks 10 to 11 and 11 to 12. What
  // the last entry holds is not examined.
  for (uint32_t k = e.first_cluster; k + 1 < e.first_cluster + clusters; ++k) {
    if (FatGet(v, k) != k + 1) return 0;
  }
  uint32_t spc = v->boot.sectors_per_cluster, spt = v->geometry.sectors_per_track;
  // Cluster numbers start at 2, so cluster 2 is the first one in the data area.
  uint32_t first = v->data_lba + (e.first_cluster - 2) * spc;
  uint32_t last = first + clusters * spc - 1;
  // The result can exceed the floor when the file starts inside a track: at 63 per track, sectors
  // 100 to 200 touch tracks 1 to 3, although 101 sectors would fit on two.
  return last / spt - first / spt + 1;
}

void CallCounts(const std::vector<uint8_t>& content) {
  Restart();
  const Volume* v = VolumeOf(kDrive);
  uint32_t spc = v->boot.sectors_per_cluster, spt = v->geometry.sectors_per_track;
  uint32_t cluster_bytes = spc * v->boot.bytes_per_sector;
  uint32_t clusters = (kFileBytes + cluster_bytes - 1) / cluster_bytes;
  uint32_t sectors = clusters * spc;
  // Fewest calls if each moved a full track, rounded up. With 512-byte clusters and 63 sectors per
  // track, 4 MiB is 8192 sectors and the floor is 131.
  uint32_t floor = (sectors + spt - 1) / spt;

  // Drops the transfers made while mounting. The loader's own counter is not reset, so it is read
  // before and after each phase and subtracted.
  SimDiskResetCounters();
  uint32_t loader_before = DiskBiosReadCalls();
  HandleHeader* h = FAT_Open(kDrive, kName, FAT_OPEN_READ);
  if (!h) Fail("FAT_Open for reading failed");
  printf("  volume: %u sectors/cluster, %u sectors/track, data area at track offset %u; file buffer %u sectors\n",
         spc, spt, v->data_lba % spt, AsFile(h)->buffer_capacity);
  // The open has to be tallied before the reset that follows, so that its directory and FAT reads
  // stay apart from those of FAT_Read.
  Tally open = Count(0x02);
  SimDiskResetCounters();
  uint32_t loader_mid = DiskBiosReadCalls();
  std::vector<uint8_t> got;
  uint32_t n = ReadBody(h, &got);
  Tally read = Count(0x02);
  uint32_t loader_after = DiskBiosReadCalls();
  if (!FAT_Close(h) || n != content.size()) Fail("FAT_Read came up short");
  Expect(got, content, "FAT_Read");
  uint32_t read_calls = read.boot + read.fat + read.dir + read.data;
  // Two separate counts of the same reads have to agree for both phases, otherwise the figures
  // printed below would mean nothing.
  if (loader_after - loader_mid != read_calls || loader_mid - loader_before != open.boot + open.fat + open.dir + open.data)
    Fail("DiskBiosReadCalls disagrees with the simulated disk's count");

  double mib = kFileBytes / double(1 << 20);
  printf("  BIOS reads: FAT_Open %u (%s), FAT_Read %u (%s)\n", loader_mid - loader_before, Regions(open).c_str(),
         read_calls, Regions(read).c_str());
  printf("  file data: %u calls = %.2f per MiB; floor %u (%u sectors / %u per track) = %.2f per MiB; "
         "ratio %.2f (goal 1.00-1.05)\n",
         read.data, read.data / mib, floor, sectors, spt, floor / mib, read.data / double(floor));
  uint32_t spanned = TracksSpanned(clusters);
  if (spanned == 0) printf("  the file's chain is not contiguous\n");
  else printf("  the file lies on %u tracks\n", spanned);
  printf("  largest call %u sectors, %u calls cross a track, %u sectors read for %u\n",
         read.max_sectors, read.crossing, read.data_sectors, sectors);

  // Writing the same amount, for comparison (the FAT and directory go out at close).
  Restart();
  SimDiskResetCounters();
  WriteOurs(content);
  // Only write calls are tallied, so reads that FAT_Write needs on the way do not show in this
  // line.
  Tally written = Count(0x03);
  printf("  BIOS writes of FAT_Write and FAT_Close: %s; data calls/floor %.2f\n", Regions(written).c_str(),
         written.data / double(floor));
}

// Keeps the shortest time added; the huge initial value gives way to the first one. A best time of
// 0.02 s for the 4 MiB file is 200 MiB/s.
struct Best {
  double seconds = 1e30;
  void Add(double t) { seconds = std::min(seconds, t); }
  double MiBs() const { return kFileBytes / double(1 << 20) / seconds; }
};

// Copies from the partition's first sector to the end of the disk, because fsck.fat is given a
// file that starts with the volume. With -n it checks without changing anything.
void Fsck(const Image& im) {
  std::string part = g_dir + "/part.img";
  MustRun({"dd", "if=" + im.path, "of=" + part, "bs=512", "skip=" + std::to_string(im.partition_lba), "status=none"});
  MustRun({"fsck.fat", "-n", part});
}

// expected follows what the image holds. In each round both sides read it, then FAT_Write replaces
// it and mcopy reads that back, then mcopy replaces it and FAT_Read reads that back.
void Timings(const Image& im, const std::vector<uint8_t>& content, int rounds) {
  std::string out = g_dir + "/out.bin", in = g_dir + "/in.bin";
  std::vector<std::string> extract = {"mcopy", "-n", "-o", "-i", im.target, std::string("::") + kName, out};
  std::vector<std::string> insert = {"mcopy", "-o", "-i", im.target, in, std::string("::") + kName};
  std::vector<std::string> list = {"mdir", "-b", "-i", im.target, "::"};
  Best ours_read, mtools_read, ours_write, mtools_write, mtools_start;
  std::vector<uint8_t> expected = content, got;
  for (int r = 0; r < rounds; ++r) {
    // Reading: alternately first, so neither side always finds the host's caches warmer.
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (r % 2 == 0)) {
        // Mounting happens before the clock starts, whereas the mcopy time includes starting the
        // process and opening the volume.
        Restart();
        double t0 = Now();
        ReadOurs(&got);
        ours_read.Add(Now() - t0);
        Expect(got, expected, "FAT_Read");
      } else {
        // Removes the previous extraction, so old bytes cannot be mistaken for this run's result.
        unlink(out.c_str());
        double t0 = Now();
        if (Run(extract) != 0) Fail("mcopy extract failed");
        mtools_read.Add(Now() - t0);
        Expect(ReadHostFile(out), expected, "mcopy");
      }
    }
    // mdir transfers no file data, so its time indicates how much of an mcopy run goes into
    // starting up and reading the directory.
    double t1 = Now();
    if (Run(list) != 0) Fail("mdir failed");
    mtools_start.Add(Now() - t1);
    // Writing new content each time; the other tool reads it back.
    std::vector<uint8_t> ours = Pattern(kFileBytes, 100 + 2 * r), theirs = Pattern(kFileBytes, 101 + 2 * r);
    Restart();
    double t0 = Now();
    WriteOurs(ours);
    ours_write.Add(Now() - t0);
    unlink(out.c_str());
    if (Run(extract) != 0) Fail("mcopy extract failed");
    Expect(ReadHostFile(out), ours, "mcopy after FAT_Write");
    // Comparing the file's bytes does not cover the rest of the volume, so its FAT and directory
    // are checked as well.
    Fsck(im);

    if (!WriteHostFile(in, theirs)) Fail("cannot write " + in);
    t0 = Now();
    if (Run(insert) != 0) Fail("mcopy insert failed");
    mtools_write.Add(Now() - t0);
    // mcopy changed the image behind the mounted volume, so FAT and directory data read earlier no
    // longer apply.
    Restart();
    ReadOurs(&got);
    Expect(got, theirs, "FAT_Read after mcopy");
    // The next round starts by reading, and the image now holds what mcopy inserted.
    expected = theirs;
  }
  printf("  read : ours %7.1f MiB/s, mcopy %7.1f MiB/s, ours/mcopy %.2f (best of %d)\n", ours_read.MiBs(),
         mtools_read.MiBs(), ours_read.MiBs() / mtools_read.MiBs(), rounds);
  printf("  write: ours %7.1f MiB/s, mcopy %7.1f MiB/s, ours/mcopy %.2f (best of %d)\n", ours_write.MiBs(),
         mtools_write.MiBs(), ours_write.MiBs() / mtools_write.MiBs(), rounds);
  printf("  (an mtools run that only lists the directory takes %.2f ms; ours read %.2f ms, mcopy %.2f ms)\n",
         mtools_start.seconds * 1e3, ours_read.seconds * 1e3, mtools_read.seconds * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  BenchSetup setup;
  if (!ParseBenchSetup(argc, argv, 5, &setup)) return 2;
  const int rounds = setup.rounds;
  g_root = setup.root;
  g_build = setup.build;
  // Set before the first child process starts, since mtools gets these settings through the
  // inherited environment.
  setenv("MTOOLS_SKIP_CHECK", "1", 1);
  setenv("MTOOLS_NO_VFAT", "1", 1);
  g_dir = MakeScratchDir("bench_storage");
  if (g_dir.empty()) Fail("no scratch directory");

  SimInit();
  SimDiskDetachAll();
  HandleListInit();
  std::vector<uint8_t> content = Pattern(kFileBytes, 1);
  printf("bench_storage: a %u MiB file read in %u KiB calls and written back, drive 0x80 through the "
         "simulated INT 13h\n",
         kFileBytes >> 20, kChunk >> 10);
  for (const Layout& layout : kLayouts) {
    Image im = MakeImage(layout, content);
    // Attached only once MakeImage has finished, because the host tools rewrite the file directly.
    if (!SimDiskAttachFile(kDrive, im.path)) Fail("cannot attach " + im.path);
    printf("%s: %u MiB FAT16 disk\n", layout.what, layout.size_mib);
    CallCounts(content);
    Timings(im, content, rounds);
    // Volumes are forgotten before their disk goes away, and the disk is detached before the next
    // layout builds its image at the same path.
    StorageReset();
    SimDiskDetach(kDrive);
  }
  MustRun({"rm", "-rf", g_dir});
  return 0;
}
