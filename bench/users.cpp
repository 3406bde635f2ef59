// The user database with 10,000 users in passwd on a simulated FAT16 disk: lookups of random names
// through the hash index against a scan of the list, loading passwd against reading it with
// FAT_ReadS alone, and the INT 13h calls of 1,000 protection checks while passwd stays unchanged.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench/host.h"
#include "loader/base/handles.h"
#include "loader/memory/memory.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/platform/sim/simtest.h"
#include "loader/storage/disk.h"
#include "loader/storage/storage.h"
#include "loader/users/users_internal.h"

namespace {
constexpr uint32_t kUsers = 10000;
constexpr uint32_t kPoolStart = 0x01000000;
constexpr uint32_t kPoolLength = 0x04000000;
std::string g_dir;

[[noreturn]] void Fail(const std::string& why) {
  fprintf(stderr, "bench_users: %s (last error %u)\n", why.c_str(), GetLastError());
  exit(1);
}

std::string Name(uint32_t i) { return "user" + std::to_string(i * 7919u % 1000003u); }

void Mount(uint8_t drive, const std::string& image) {
  UsersReset();
  StorageReset();
  HandleListInit();
  SimDiskDetachAll();
  SimDiskResetDevices();
  if (!SimDiskAttachFile(drive, image)) Fail("cannot attach " + image);
  DiskProbe();
  StorageInit(drive);
}

// A fresh FAT volume (hard disk: 16 MiB FAT16 superfloppy; diskette: 1.44 MB) holding passwd.
void MakeDisk(uint8_t drive, const std::string& passwd) {
  std::string image = g_dir + (drive < 0x80 ? "/floppy.img" : "/disk.img");
  unlink(image.c_str());
  std::vector<std::string> mkfs = {"mkfs.fat", "-C", image};
  if (drive < 0x80) mkfs.insert(mkfs.end(), {"-f", "2", "-r", "224", "1440"});
  else mkfs.insert(mkfs.end(), {"-F", "16", "-R", "1", "-a", "-g", "16/63", "16384"});
  // An ordinary user's PATH lacks sbin.
  if (access("/usr/sbin/mkfs.fat", X_OK) == 0) mkfs[0] = "/usr/sbin/mkfs.fat";
  if (Run(mkfs) != 0) Fail("mkfs.fat failed");
  Mount(drive, image);
  HandleHeader* h = FAT_Open(FAT_DEFAULT_DRIVE, "passwd", FAT_OPEN_WRITE | FAT_OPEN_ALWAYS);
  if (!h || FAT_Write(h, passwd.data(), static_cast<uint32_t>(passwd.size())) != passwd.size() || !FAT_Close(h)) {
    Fail("cannot write passwd");
  }
}

double Best(int rounds, const std::function<double()>& run) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) best = std::min(best, run());
  return best;
}

uint32_t AllInt13Calls(uint8_t drive) {
  uint32_t n = 0;
  for (int service = 0; service < 256; ++service) n += SimDiskCalls(drive, static_cast<uint8_t>(service));
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  // "bench_users load" repeats the load alone, for profiling.
  bool load_only = argc > 1 && strcmp(argv[1], "load") == 0;
  int rounds = load_only ? 300 : argc > 2 && strcmp(argv[1], "--rounds") == 0 ? atoi(argv[2]) : 5;
  g_dir = MakeScratchDir("bench_users");
  if (g_dir.empty()) Fail("no scratch directory");
  SimInit();
  PoolInit(KernelPool(), kPoolStart, kPoolLength);

  std::string passwd;
  const std::string digest = "0a1b0123456789abcdef0123456789abcdef";
  for (uint32_t i = 0; i < kUsers; ++i) {
    passwd += Name(i) + ":" + std::to_string(1000 + i) + ":MD5:" + (i % 2 ? digest : "") + ":staff;web\n";
  }
  passwd += "administrator:0:MD5:" + digest + ":\n";
  MakeDisk(0x80, passwd);
  printf("bench_users: %u users, passwd %zu bytes, best of %d rounds\n", kUsers + 1, passwd.size(), rounds);

  // Loading passwd (open, lines, entries, index) against FAT_ReadS over the same file alone.
  char line[USERS_LINE_READ];
  double read_only = Best(rounds, [&] {
    double t = Now();
    HandleHeader* h = FAT_Open(FAT_DEFAULT_DRIVE, "passwd", FAT_OPEN_READ);
    uint32_t lines = 0;
    while (FAT_ReadS(h, line, sizeof(line)) > 0) ++lines;
    FAT_Close(h);
    t = Now() - t;
    if (lines != kUsers + 1) Fail("FAT_ReadS saw " + std::to_string(lines) + " lines");
    return t;
  });
  double load = Best(rounds, [&] {
    UsersReset();
    double t = Now();
    UserRecord r;
    int found = User_Find(&r, sizeof(r), "administrator");
    t = Now() - t;
    if (!found || Users().list.count != kUsers + 1) Fail("the load lost users");
    return t;
  });
  if (load_only) return 0;
  printf("load of passwd: %.3f ms, FAT_ReadS alone %.3f ms, ratio %.2f (goal <= 1.3)\n", load * 1e3,
         read_only * 1e3, load / read_only);

  // Random names: through the index, then with the index taken away so that lookups scan the list.
  std::mt19937 rng(1);
  std::vector<std::string> names;
  for (int i = 0; i < 200000; ++i) names.push_back(Name(rng() % kUsers));
  UserRecord r;
  if (!User_Find(&r, sizeof(r), names[0].c_str())) Fail("lookup failed");
  double indexed = Best(rounds, [&] {
    double t = Now();
    for (const std::string& n : names) {
      if (!User_Find(&r, sizeof(r), n.c_str())) Fail("lookup failed");
    }
    return (Now() - t) / names.size();
  });
  UserEntry** table = Users().buckets;
  Users().buckets = nullptr;
  const size_t scans = 4000;
  double scanned = Best(rounds, [&] {
    double t = Now();
    for (size_t i = 0; i < scans; ++i) {
      if (!User_Find(&r, sizeof(r), names[i].c_str())) Fail("lookup failed");
    }
    return (Now() - t) / scans;
  });
  Users().buckets = table;
  printf("lookup of a random name: index %.0f ns, list scan %.0f ns, ratio %.0f\n", indexed * 1e9, scanned * 1e9,
         scanned / indexed);

  // Protection checks while passwd stays as it is: one poll of the watch each.
  for (uint8_t drive : {static_cast<uint8_t>(0x80), static_cast<uint8_t>(0x00)}) {
    if (drive == 0x00) MakeDisk(0x00, "administrator:0:MD5:" + digest + ":\n");
    if (User_SecurityEnabled() != 1) Fail("protection is off");
    SimDiskResetCounters();
    double t = Now();
    for (int i = 0; i < 1000; ++i) {
      if (User_SecurityEnabled() != 1) Fail("protection is off");
    }
    t = Now() - t;
    printf("1000 protection checks, %s: %u INT 13h calls (%u change-line polls AH=16h), %u sectors read, %.1f us each\n",
           drive ? "hard disk" : "diskette", AllInt13Calls(drive), SimDiskCalls(drive, 0x16),
           static_cast<unsigned>(SimDiskSectorsRead(drive)), t * 1e6 / 1000);
  }
  UsersReset();
  Run({"rm", "-rf", g_dir});
  return 0;
}
