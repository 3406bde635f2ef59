// Shared by the fuzz targets that work on files: one FAT16 volume made by mkfs.fat, mounted afresh
// as drive 0x80 of the simulated PC before each input; or a disk made from the input itself.
#pragma once
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>
#include "loader/base/handles.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/platform/sim/simtest.h"
#include "loader/storage/disk.h"
#include "loader/storage/storage.h"

// A 6 MiB FAT16 superfloppy on an 8 MiB disk, in the layout the loader mounts (one reserved sector).
inline bool MakeFuzzVolume(const char* name, std::vector<uint8_t>* volume) {
  std::string path = std::string("/tmp/") + name + "_" + std::to_string(getpid()) + ".img";
  unlink(path.c_str());
  std::string command = "mkfs.fat -C -F 16 -s 2 -R 1 -a -g 16/63 " + path + " 6144 >/dev/null 2>&1";
  bool ok = system(command.c_str()) == 0;
  if (ok) {
    std::ifstream f(path, std::ios::binary);
    volume->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  unlink(path.c_str());
  // The disk is larger than the volume: the BIOS keeps the last cylinder for itself.
  ok = ok && volume->size() == 6144u * 1024u;
  volume->resize(8192u * 1024u);
  return ok;
}

inline void MountFuzzVolume(std::vector<uint8_t> volume) {
  SimClearRecords();
  StorageReset();
  HandleListInit();
  SimDiskDetachAll();
  SimDiskResetDevices();
  SimDiskAttachImage(0x80, std::move(volume));
  DiskProbe();
  StorageInit(0x80);
}

// Gives the disk back before the input ends: libFuzzer counts a block kept from one input to the next
// as a possible leak and runs the input again with the leak checker.
inline void UnmountFuzzVolume() {
  StorageReset();
  HandleListInit();
  SimDiskDetachAll();
}

// A disk from a fuzz input: the input is the start of the disk and the rest reads as zeros, so seeds
// keep only the sectors that hold something. The disk reaches two cylinders past the volume the
// boot sector (or the furthest partition) announces, as a BIOS disk does, but never past 8 MiB.
inline std::vector<uint8_t> FuzzDisk(const uint8_t* data, size_t size) {
  constexpr uint64_t kMaxSectors = 16384, kSpare = 2 * 16 * 63;
  uint64_t sectors = (size + 511) / 512;
  if (size >= 512) {
    uint16_t total16;
    uint32_t total32;
    memcpy(&total16, data + 19, 2);
    memcpy(&total32, data + 32, 4);
    sectors = std::max<uint64_t>(sectors, (total16 ? total16 : total32) + kSpare);
    for (int i = 0; i < 4; ++i) {
      uint32_t lba, count;
      memcpy(&lba, data + 446 + 16 * i + 8, 4);
      memcpy(&count, data + 446 + 16 * i + 12, 4);
      sectors = std::max<uint64_t>(sectors, uint64_t(lba) + count + kSpare);
    }
  }
  sectors = std::min(sectors, kMaxSectors);
  std::vector<uint8_t> disk(sectors * 512, 0);
  memcpy(disk.data(), data, std::min<size_t>(size, disk.size()));
  return disk;
}
