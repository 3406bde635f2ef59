// Shared by the fuzz drivers that work on files: one FAT16 volume made by mkfs.fat, mounted afresh
// as drive 0x80 of the simulated PC before each input.
#pragma once
#include <stdlib.h>
#include <unistd.h>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "loader/base/handles.h"
#include "loader/platform/sim/sim_disk.h"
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

inline void MountFuzzVolume(const std::vector<uint8_t>& volume) {
  StorageReset();
  HandleListInit();
  SimDiskDetachAll();
  SimDiskResetDevices();
  SimDiskAttachImage(0x80, volume);
  DiskProbe();
  StorageInit(0x80);
}
