// Builds PE images and module containers byte by byte for the module loader's tests.
#pragma once
#include <stdint.h>
#include <string>
#include <utility>
#include <vector>

namespace pe_test {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kAuto = 0xFFFFFFFFu;
constexpr uint32_t kDefaultBase = 0x10000000u;

void Put16(Bytes& b, size_t at, uint16_t v);
void Put32(Bytes& b, size_t at, uint32_t v);
uint32_t Get32(const uint8_t* p);
void Append16(Bytes& b, uint16_t v);
void Append32(Bytes& b, uint32_t v);
void AppendText(Bytes& b, const std::string& text);  // with its NUL
void AlignTo(Bytes& b, size_t alignment);

struct Section {
  std::string name;
  uint32_t va = 0;
  uint32_t virtual_size = 0;  // 0: the data's size
  Bytes data;
  uint32_t raw_at = kAuto;    // kAuto: after the previous section's data; 0: no data in the file
  uint32_t raw_size = kAuto;  // kAuto: the data's size rounded up to 0x200
};

// The fields PeLdr_Load reads, all settable, and the file layout.
struct PeSpec {
  uint32_t e_lfanew = 0x80;
  uint32_t signature = 0x00004550;
  uint16_t machine = 0x14C;
  uint16_t optional_size = 224;
  uint32_t image_base = kDefaultBase;
  uint32_t image_size = kAuto;  // kAuto: up to the end of the last section, page aligned
  uint32_t entry_rva = 0x1000;
  uint32_t stack_reserve = 0x10000;
  uint32_t dirs[16][2] = {};
  uint32_t headers_size = 0x400;  // where automatic section data starts
  std::vector<Section> sections;
};

Bytes BuildPe(const PeSpec& layout);

// Section contents whose inner RVAs depend on where the section goes.
struct Directory {
  Bytes data;
  uint32_t size;  // the data-directory size
};
// Names are put into the name table in the order given (sorted bytewise unless told otherwise).
Directory ExportDirectory(uint32_t va, const std::string& dll,
                          const std::vector<std::pair<std::string, uint32_t>>& exports, bool sort = true);
struct ImportModule {
  std::string dll;
  std::vector<std::string> names;  // "#N" imports ordinal N
};
// *iat receives the RVA of each import's address-table slot, module by module.
Directory ImportDirectory(uint32_t va, const std::vector<ImportModule>& modules, std::vector<uint32_t>* iat);
struct RelocBlock {
  uint32_t page;
  std::vector<uint16_t> entries;  // type << 12 | offset
  uint32_t size_override = 0;     // 0: 8 + 2 * entries
};
Bytes RelocDirectory(const std::vector<RelocBlock>& blocks);
struct StringBlock {
  uint32_t first_id;
  uint32_t language;
  std::vector<std::string> strings;
  uint32_t leading_zero_words = 0;
};
// A resource directory: type 6, one entry per block (level 2: first id; level 3: language), plus
// the other types given (each with one empty data entry) before or after it.
Directory ResourceDirectory(uint32_t va, const std::vector<StringBlock>& blocks,
                            const std::vector<uint32_t>& other_types = {});

// An image with a code page, optional exports/imports/strings and base relocations for the words
// listed (32-bit absolute addresses inside the data page, at preferred base + rva).
struct ModuleShape {
  uint32_t image_base = kDefaultBase;
  std::vector<std::pair<std::string, uint32_t>> exports;  // name, rva
  std::vector<ImportModule> imports;
  std::vector<StringBlock> strings;
  std::vector<uint32_t> absolute_words;  // rvas in the data page holding image_base + value
  bool relocations = true;
};
struct BuiltModule {
  Bytes image;
  PeSpec layout;
  std::vector<uint32_t> iat;
  uint32_t data_rva;
};
constexpr uint32_t kCodeRva = 0x1000;
constexpr uint32_t kDataRva = 0x2000;
BuiltModule BuildModule(const ModuleShape& shape);

// Containers.
struct Record {
  uint16_t type;
  Bytes value;
};
Record VersionRecord(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
Record RequirementRecord(const std::string& component, uint32_t version);
Bytes Compress(const Bytes& data, int level = 9);
Bytes ContainerHeader(const std::vector<Record>& records);
Bytes Container(const Bytes& image, const std::vector<Record>& records = {VersionRecord(2, 0, 12, 0)});

}  // namespace pe_test
