// Fuzz target of the element scanner: the input is the content of an element file (core.cfg).
//
// Each input is scanned for several element names through the 511-byte window and, as a reference,
// by a plain scan over the whole input; both must find the same elements and attributes. One input
// in eight (chosen by a hash of its bytes) is also read from a file on a FAT volume, and the loader's
// two element readers run over it; no file may stay open.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/fuzz/fuzz_volume.h"
#include "tests/fuzz/fuzz_input.h"
#include "loader/base/handles.h"
#include "loader/boot/settings.h"
#include "loader/config/config.h"
#include "loader/memory/memory.h"
#include "loader/platform/sim/sim_disk.h"
#include "loader/platform/sim/simtest.h"
#include "loader/storage/storage.h"

namespace {

constexpr uint32_t kPoolStart = 0x01000000;
constexpr uint32_t kPoolLength = 0x02000000;
constexpr size_t kMaxInput = 1u << 20;
constexpr size_t kMaxFileInput = 256u << 10;
constexpr size_t kMaxAttributes = 20000;
std::vector<uint8_t> g_volume;

using Attributes = std::vector<std::pair<std::string, std::string>>;

// libFuzzer keeps the input that aborts.
[[noreturn]] void Fail(const char* what, const char* element) {
  fprintf(stderr, "elements_fuzz: %s (element '%s')\n", what, element);
  abort();
}

bool IsSpace(uint8_t c) { return c == ' ' || c == '\r' || c == '\n'; }
bool IsNameChar(uint8_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The scanner's rules over the whole input at once, without a window.
struct Flat {
  const uint8_t* d;
  size_t n;
  size_t pos;
  uint8_t Peek() const { return pos < n ? d[pos] : 0; }
  uint8_t Get() {
    uint8_t c = Peek();
    if (c) ++pos;
    return c;
  }
  bool Find(const char* name) {
    size_t length = strnlen(name, 63);
    bool after_open = false;
    for (;;) {
      uint8_t c = Peek();
      if (!c) return false;
      if (after_open && !IsSpace(c)) {
        if (n - pos < length + 1) return false;
        if (memcmp(d + pos, name, length) == 0) {
          pos += length;
          return true;
        }
      }
      Get();
      if (!IsSpace(c)) after_open = c == '<';
    }
  }
  bool Attribute(std::string* name, std::string* value) {
    name->clear();
    value->clear();
    while (IsSpace(Peek())) Get();
    while (IsNameChar(Peek())) {
      if (name->size() == 127) return false;
      *name += static_cast<char>(Get());
    }
    if (name->empty()) return false;
    while (IsSpace(Peek())) Get();
    if (Get() != '=') return false;
    while (IsSpace(Peek())) Get();
    if (Get() != '"') return false;
    for (;;) {
      uint8_t c = Get();
      if (c == 0) return false;
      if (c == '"') return true;
      if (value->size() == 127) return false;
      *value += static_cast<char>(c);
    }
  }
};

bool ReferenceScan(const std::vector<uint8_t>& data, const char* element, Attributes* out) {
  Flat f{data.data(), data.size(), 0};
  out->clear();
  if (!f.Find(element)) return false;
  std::string name, value;
  while (out->size() < kMaxAttributes && f.Attribute(&name, &value)) out->push_back({name, value});
  return true;
}

bool ReaderScan(SectionReader* r, const char* element, Attributes* out) {
  out->clear();
  if (!FindElement(r, element)) return false;
  char name[128], value[128];
  while (out->size() < kMaxAttributes && ReadAttribute(r, name, sizeof(name), value, sizeof(value))) {
    if (strlen(name) == 0 || strlen(name) > 127 || strlen(value) > 127) Fail("attribute texts out of bounds", element);
    out->push_back({name, value});
  }
  return true;
}

void Exercise(const std::vector<uint8_t>& data, bool with_file) {
  if (data.size() > kMaxInput) return;
  // The element names: the loader's two, short ones, and one the input itself suggests.
  std::vector<std::string> elements = {"COMPortDevice", "Ostravel", "E", "", std::string(70, 'N')};
  for (size_t i = 0; i + 1 < data.size() && i < 4096; ++i) {
    if (data[i] != '<') continue;
    std::string name;
    for (size_t j = i + 1; j < data.size() && IsNameChar(data[j]) && name.size() < 70; ++j) name += static_cast<char>(data[j]);
    if (!name.empty()) {
      elements.push_back(name);
      break;
    }
  }
  if (with_file && data.size() <= kMaxFileInput) {
    MountFuzzVolume(g_volume);
    HandleHeader* h = FAT_Open(0x80, "core.cfg", 0x42);
    if (!h) Fail("cannot create the file", "");
    if (!data.empty() && FAT_Write(h, data.data(), static_cast<uint32_t>(data.size())) != data.size()) {
      Fail("short write", "");
    }
    if (!FAT_Close(h)) Fail("close failed", "");
  } else {
    with_file = false;
  }
  for (const std::string& element : elements) {
    Attributes expected, got;
    bool found = ReferenceScan(data, element.c_str(), &expected);
    SectionReader r;
    if (ReaderOpenText(data.data(), static_cast<uint32_t>(data.size()), &r) != !data.empty()) {
      Fail("open result", element.c_str());
    }
    if (ReaderScan(&r, element.c_str(), &got) != found || got != expected) Fail("window and reference differ", element.c_str());
    ReaderClose(&r);
    for (const auto& a : got) {
      uint32_t v;
      const ValueMap map[] = {{"COM1", 0}, {"19200", 1}, {nullptr, 9}};
      if (!MapValue(map, a.second.c_str(), true, &v)) Fail("map with a default failed", element.c_str());
    }
    if (!with_file) continue;
    if (ReaderOpen("core.cfg", &r) != !data.empty()) Fail("file open result", element.c_str());
    if (ReaderScan(&r, element.c_str(), &got) != found || got != expected) Fail("file and reference differ", element.c_str());
    ReaderClose(&r);
  }
  if (with_file) {
    ReadComPortDevice("core.cfg");
    ReadHwModel("core.cfg");
    if (SystemHandles().count != 0) Fail("a file stayed open", "");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SimInit();
  PoolInit(KernelPool(), kPoolStart, kPoolLength);
  if (!MakeFuzzVolume("elements_fuzz", &g_volume)) {
    fprintf(stderr, "elements_fuzz: mkfs.fat failed\n");
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> input(data, data + size);
  Exercise(input, FuzzHash(data, size) % 8 == 0);
  return 0;
}
