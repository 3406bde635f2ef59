// Shared by the certificate fuzz targets: the boot menu's file functions bound to the simulator's FAT
// functions, a fresh volume and user pool per input, the certificate menu run over a key script,
// and certdb.dat's bytes as the format gives them.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "certdb.h"
#include "loader/base/settings.h"
#include "loader/boot/settings.h"
#include "loader/console/console.h"
#include "loader/memory/memory.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/sim_io.h"
#include "tests/fuzz/fuzz_console.h"
#include "tests/fuzz/fuzz_keys.h"
#include "tests/fuzz/fuzz_volume.h"
#include "tests/unit/com1.h"
#include "tests/unit/machine.h"
#include "tests/unit/menu/certdb_bytes.h"
#include "tests/unit/menu/fake_host.h"

struct CertFuzzState {
  const char* target = "";
  const uint8_t* data = nullptr;
  size_t size = 0;
  std::vector<uint8_t> volume;
};

inline CertFuzzState& CertFuzz() {
  static CertFuzzState state;
  return state;
}

// Ends the run with the input kept beside the libFuzzer artifact.
[[noreturn]] inline void CertFuzzFail(const std::string& what) {
  const CertFuzzState& s = CertFuzz();
  fprintf(stderr, "%s_fuzz: %s\n", s.target, what.c_str());
  std::string path = std::string("/tmp/") + s.target + "_fuzz_failure_" + std::to_string(getpid());
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(s.data, 1, s.size, f);
    fclose(f);
    fprintf(stderr, "%s_fuzz: input saved as %s\n", s.target, path.c_str());
  }
  abort();
}

// At 115200 baud COM1 carries about 115 bytes a tick; the menu's echo of a key and its prompts
// must not outrun it, or the serial ring drops the oldest output, as it is meant to.
constexpr uint32_t kCertFuzzKeysPerTick = 48;

// Once per process: the machine, COM1 as the serial console, the menu's file functions.
inline void CertFuzzSetup(const char* target) {
  CertFuzzState& s = CertFuzz();
  if (*s.target) return;
  s.target = target;
  if (!StartFuzzConsole()) CertFuzzFail("no console on COM1");
  Host() = FakeHost();
  Host().exports = {{"FAT_Open", Address(&FAT_Open)},   {"FAT_Delete", Address(&FAT_Delete)},
                    {"FAT_Rename", Address(&FAT_Rename)}, {"FAT_Close", Address(&FAT_Close)},
                    {"FAT_Read", Address(&FAT_Read)},   {"FAT_ReadS", Address(&FAT_ReadS)},
                    {"FAT_Write", Address(&FAT_Write)}, {"FAT_Seek", Address(&FAT_Seek)},
                    {"FAT_Tell", Address(&FAT_Tell)},   {"FAT_AtEOF", Address(&FAT_AtEOF)},
                    {"FAT_FileSize", Address(&FAT_FileSize)}};
  if (!BindFileFunctions()) CertFuzzFail("the file functions do not bind");
  if (!MakeFuzzVolume(target, &s.volume)) CertFuzzFail("mkfs.fat failed");
}

// Per input: the volume as mkfs.fat made it and an empty user pool.
inline void CertFuzzStart(const uint8_t* data, size_t size) {
  CertFuzz().data = data;
  CertFuzz().size = size;
  MountFuzzVolume(CertFuzz().volume);
  PoolInit(UserPool(), 0x02000000, 0x02000000);
}

inline bool CertFuzzReadFile(const char* name, std::string* out) {
  out->clear();
  HandleHeader* h = FAT_Open(FAT_DEFAULT_DRIVE, name, FAT_OPEN_READ);
  if (!h) return false;
  char chunk[4096];
  for (uint32_t n; (n = FAT_Read(h, chunk, sizeof(chunk))) > 0;) out->append(chunk, n);
  FAT_Close(h);
  return true;
}

// certdb.dat's bytes, or "<missing>".
inline std::string CertFuzzFile() {
  std::string bytes;
  return CertFuzzReadFile(CERTDB_FILE, &bytes) ? bytes : std::string("<missing>");
}

inline std::vector<uint32_t> KeyCodes(const std::string& text) {
  std::vector<uint32_t> keys;
  for (char c : text) keys.push_back(uint8_t(c));
  return keys;
}

// The certificate menu over a key script that must end it and be taken whole; what it sent to COM1,
// with the terminal's next-line sequence shown as a line feed. It must give the user pool back.
inline std::string CertFuzzMenu(const std::vector<uint32_t>& script) {
  SimUartTakeTransmitted(0);
  const uint32_t before = PoolFreeTotal(UserPool());
  FuzzKeysStart(script, KeyCodes("\r.\rn0"), 40, kCertFuzzKeysPerTick);
  CertMenu();
  if (!FuzzKeysExactlyTaken()) CertFuzzFail("the menu did not take exactly its keys");
  FuzzKeysStop();
  if (PoolFreeTotal(UserPool()) != before) CertFuzzFail("the menu kept user pool memory");
  if (SystemHandles().count != 0) CertFuzzFail("the menu left a handle open");
  return Com1Text();
}

inline bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

