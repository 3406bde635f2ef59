#include "tests/unit/modules/pe_builder.h"

#include <bzlib.h>
#include <string.h>

#include <algorithm>
#include <stdexcept>

namespace pe_test {

void Put16(Bytes& b, size_t at, uint16_t v) {
  if (b.size() < at + 2) b.resize(at + 2);
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}

void Put32(Bytes& b, size_t at, uint32_t v) {
  if (b.size() < at + 4) b.resize(at + 4);
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void Append16(Bytes& b, uint16_t v) { Put16(b, b.size(), v); }
void Append32(Bytes& b, uint32_t v) { Put32(b, b.size(), v); }

void AppendText(Bytes& b, const std::string& text) {
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
}

void AlignTo(Bytes& b, size_t alignment) { b.resize((b.size() + alignment - 1) / alignment * alignment); }

namespace {
uint32_t RoundUp(uint32_t v, uint32_t a) { return (v + a - 1) / a * a; }
}  // namespace

Bytes BuildPe(const PeSpec& layout) {
  Bytes file(layout.headers_size, 0);
  file[0] = 'M';
  file[1] = 'Z';
  Put32(file, 0x3C, layout.e_lfanew);
  const size_t pe = layout.e_lfanew;
  Put32(file, pe, layout.signature);
  Put16(file, pe + 4, layout.machine);
  Put16(file, pe + 6, static_cast<uint16_t>(layout.sections.size()));
  Put16(file, pe + 20, layout.optional_size);
  Put16(file, pe + 22, 0x2102);  // executable, 32-bit, DLL
  Put16(file, pe + 24, 0x10B);
  Put32(file, pe + 40, layout.entry_rva);
  Put32(file, pe + 52, layout.image_base);
  Put32(file, pe + 56, 0x1000);
  Put32(file, pe + 60, 0x200);
  uint32_t image_size = layout.image_size;
  if (image_size == kAuto) {
    image_size = 0;
    for (const Section& s : layout.sections) {
      uint32_t extent = std::max<uint32_t>(s.virtual_size, static_cast<uint32_t>(s.data.size()));
      image_size = std::max(image_size, RoundUp(s.va + std::max<uint32_t>(extent, 1), 0x1000));
    }
    if (image_size == 0) image_size = 0x1000;
  }
  Put32(file, pe + 80, image_size);
  Put32(file, pe + 84, layout.headers_size);
  Put32(file, pe + 96, layout.stack_reserve);
  Put32(file, pe + 116, 16);
  for (int i = 0; i < 16; ++i) {
    Put32(file, pe + 120 + 8 * i, layout.dirs[i][0]);
    Put32(file, pe + 124 + 8 * i, layout.dirs[i][1]);
  }
  size_t table = pe + 248;
  size_t next = std::max<size_t>(layout.headers_size, table + 40 * layout.sections.size());
  next = RoundUp(static_cast<uint32_t>(next), 0x200);
  if (file.size() < next) file.resize(next);
  for (size_t i = 0; i < layout.sections.size(); ++i) {
    const Section& s = layout.sections[i];
    const size_t at = table + 40 * i;
    if (file.size() < at + 40) file.resize(at + 40);
    memset(&file[at], 0, 40);
    memcpy(&file[at], s.name.data(), std::min<size_t>(8, s.name.size()));
    const uint32_t raw_size = s.raw_size == kAuto ? RoundUp(static_cast<uint32_t>(s.data.size()), 0x200) : s.raw_size;
    const uint32_t raw_at = s.raw_at == kAuto ? static_cast<uint32_t>(next) : s.raw_at;
    Put32(file, at + 8, s.virtual_size ? s.virtual_size : static_cast<uint32_t>(s.data.size()));
    Put32(file, at + 12, s.va);
    Put32(file, at + 16, raw_size);
    Put32(file, at + 20, raw_at);
    if (raw_at != 0) {
      if (file.size() < raw_at + static_cast<size_t>(raw_size)) file.resize(raw_at + static_cast<size_t>(raw_size));
      std::copy(s.data.begin(), s.data.begin() + std::min<size_t>(s.data.size(), raw_size), file.begin() + raw_at);
      if (s.raw_at == kAuto) next = raw_at + static_cast<size_t>(raw_size);
    }
  }
  return file;
}

Directory ExportDirectory(uint32_t va, const std::string& dll,
                          const std::vector<std::pair<std::string, uint32_t>>& exports, bool sort) {
  std::vector<std::pair<std::string, uint32_t>> list = exports;
  if (sort) std::sort(list.begin(), list.end());  // std::string orders by unsigned bytes
  const uint32_t n = static_cast<uint32_t>(list.size());
  Bytes d(40, 0);
  const uint32_t functions = va + 40, names = functions + 4 * n, ordinals = names + 4 * n;
  uint32_t strings = ordinals + 2 * n;
  Put32(d, 12, strings);  // the DLL name comes first among the strings
  Put32(d, 16, 1);
  Put32(d, 20, n);
  Put32(d, 24, n);
  Put32(d, 28, functions);
  Put32(d, 32, names);
  Put32(d, 36, ordinals);
  Bytes text;
  AppendText(text, dll);
  std::vector<uint32_t> name_rvas;
  for (const auto& e : list) {
    name_rvas.push_back(strings + static_cast<uint32_t>(text.size()));
    AppendText(text, e.first);
  }
  // Function i is export i in reverse, so that the ordinal table matters.
  for (uint32_t i = 0; i < n; ++i) Append32(d, list[n - 1 - i].second);
  for (uint32_t i = 0; i < n; ++i) Append32(d, name_rvas[i]);
  for (uint32_t i = 0; i < n; ++i) Append16(d, static_cast<uint16_t>(n - 1 - i));
  d.insert(d.end(), text.begin(), text.end());
  return {d, static_cast<uint32_t>(d.size())};
}

Directory ImportDirectory(uint32_t va, const std::vector<ImportModule>& modules, std::vector<uint32_t>* iat) {
  // Descriptors, then per module a lookup table and an address table, then names.
  const uint32_t descriptors = static_cast<uint32_t>(20 * (modules.size() + 1));
  uint32_t tables = 0;
  for (const ImportModule& m : modules) tables += static_cast<uint32_t>(8 * (m.names.size() + 1));
  Bytes d(descriptors + tables, 0);
  uint32_t table_at = descriptors;
  Bytes text;
  const uint32_t text_base = va + descriptors + tables;
  for (size_t i = 0; i < modules.size(); ++i) {
    const ImportModule& m = modules[i];
    const uint32_t count = static_cast<uint32_t>(m.names.size() + 1);
    const uint32_t lookup = table_at, address = table_at + 4 * count;
    Put32(d, 20 * i, va + lookup);
    Put32(d, 20 * i + 12, text_base + static_cast<uint32_t>(text.size()));
    AppendText(text, m.dll);
    Put32(d, 20 * i + 16, va + address);
    for (size_t k = 0; k < m.names.size(); ++k) {
      uint32_t entry;
      if (!m.names[k].empty() && m.names[k][0] == '#') {
        entry = 0x80000000u | static_cast<uint32_t>(std::stoul(m.names[k].substr(1)));
      } else {
        AlignTo(text, 2);
        entry = text_base + static_cast<uint32_t>(text.size());
        Append16(text, static_cast<uint16_t>(k));
        AppendText(text, m.names[k]);
      }
      Put32(d, lookup + 4 * k, entry);
      Put32(d, address + 4 * k, entry);
      if (iat) iat->push_back(va + address + static_cast<uint32_t>(4 * k));
    }
    table_at += 8 * count;
  }
  d.insert(d.end(), text.begin(), text.end());
  return {d, descriptors};
}

Bytes RelocDirectory(const std::vector<RelocBlock>& blocks) {
  Bytes d;
  for (const RelocBlock& b : blocks) {
    Append32(d, b.page);
    Append32(d, b.size_override ? b.size_override : static_cast<uint32_t>(8 + 2 * b.entries.size()));
    for (uint16_t e : b.entries) Append16(d, e);
  }
  return d;
}

Directory ResourceDirectory(uint32_t va, const std::vector<StringBlock>& blocks,
                            const std::vector<uint32_t>& other_types) {
  std::vector<uint32_t> types = other_types;
  types.push_back(6);
  std::sort(types.begin(), types.end());
  // Directory tree first, data entries after it, string data last.
  Bytes tree;
  auto directory = [&tree](uint32_t ids) {
    const uint32_t at = static_cast<uint32_t>(tree.size());
    tree.resize(at + 16 + 8 * ids, 0);
    Put16(tree, at + 14, static_cast<uint16_t>(ids));
    return at;
  };
  struct Pending {
    uint32_t entry_at;  // data entry offset in the tree
    Bytes data;
  };
  std::vector<Pending> pending;
  const uint32_t root = directory(static_cast<uint32_t>(types.size()));
  for (size_t t = 0; t < types.size(); ++t) {
    const bool strings = types[t] == 6;
    const uint32_t n = strings ? static_cast<uint32_t>(blocks.size()) : 1;
    const uint32_t level2 = directory(n);
    Put32(tree, root + 16 + 8 * t, types[t]);
    Put32(tree, root + 20 + 8 * t, 0x80000000u | level2);
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t level3 = directory(1);
      Put32(tree, level2 + 16 + 8 * i, strings ? blocks[i].first_id : 1);
      Put32(tree, level2 + 20 + 8 * i, 0x80000000u | level3);
      const uint32_t entry_at = static_cast<uint32_t>(tree.size());
      tree.resize(entry_at + 16, 0);
      Put32(tree, level3 + 16, strings ? blocks[i].language : 0);
      Put32(tree, level3 + 20, entry_at);
      Bytes data;
      if (strings) {
        for (uint32_t z = 0; z < blocks[i].leading_zero_words; ++z) Append16(data, 0);
        for (const std::string& s : blocks[i].strings) {
          Append16(data, static_cast<uint16_t>(s.size()));
          for (unsigned char c : s) Append16(data, c);
        }
        Append16(data, 0);
      } else {
        data = {'I', 'C', 'O', 'N'};
      }
      pending.push_back({entry_at, data});
    }
  }
  Bytes d = tree;
  for (Pending& p : pending) {
    AlignTo(d, 4);
    Put32(d, p.entry_at, va + static_cast<uint32_t>(d.size()));
    Put32(d, p.entry_at + 4, static_cast<uint32_t>(p.data.size()));
    d.insert(d.end(), p.data.begin(), p.data.end());
  }
  return {d, static_cast<uint32_t>(d.size())};
}

BuiltModule BuildModule(const ModuleShape& shape) {
  BuiltModule m;
  PeSpec& layout = m.layout;
  layout.image_base = shape.image_base;
  layout.entry_rva = kCodeRva;
  Section code{".text", kCodeRva, 0, Bytes{0xB8, 0x2A, 0, 0, 0, 0xC3}};  // mov eax, 42; ret
  layout.sections.push_back(code);
  Section data{".data", kDataRva, 0x100, Bytes(0x100, 0)};
  for (uint32_t rva : shape.absolute_words) Put32(data.data, rva - kDataRva, shape.image_base + rva);
  layout.sections.push_back(data);
  m.data_rva = kDataRva;
  uint32_t va = 0x3000;
  if (!shape.exports.empty()) {
    Directory d = ExportDirectory(va, "module.lmd", shape.exports);
    layout.dirs[0][0] = va;
    layout.dirs[0][1] = d.size;
    layout.sections.push_back({".edata", va, 0, d.data});
    va += RoundUp(static_cast<uint32_t>(d.data.size()), 0x1000);
  }
  if (!shape.imports.empty()) {
    Directory d = ImportDirectory(va, shape.imports, &m.iat);
    layout.dirs[1][0] = va;
    layout.dirs[1][1] = d.size;
    layout.sections.push_back({".idata", va, 0, d.data});
    va += RoundUp(static_cast<uint32_t>(d.data.size()), 0x1000);
  }
  if (!shape.strings.empty()) {
    Directory d = ResourceDirectory(va, shape.strings);
    layout.dirs[2][0] = va;
    layout.dirs[2][1] = d.size;
    layout.sections.push_back({".rsrc", va, 0, d.data});
    va += RoundUp(static_cast<uint32_t>(d.data.size()), 0x1000);
  }
  if (shape.relocations) {
    RelocBlock block{kDataRva, {}};
    for (uint32_t rva : shape.absolute_words) block.entries.push_back(static_cast<uint16_t>(0x3000 | (rva - kDataRva)));
    if (block.entries.size() % 2) block.entries.push_back(0);
    Bytes d = RelocDirectory({block});
    if (d.size() < 12) d.resize(12, 0);  // an empty block list still needs a directory of 9+ bytes
    layout.dirs[5][0] = va;
    layout.dirs[5][1] = static_cast<uint32_t>(d.size());
    layout.sections.push_back({".reloc", va, 0, d});
  }
  m.image = BuildPe(layout);
  return m;
}

Record VersionRecord(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {0x8002, {a, b, c, d}}; }

Record RequirementRecord(const std::string& component, uint32_t version) {
  Record r{0x8004, {}};
  AppendText(r.value, component);
  Append32(r.value, version);
  return r;
}

Bytes Compress(const Bytes& data, int level) {
  unsigned int size = static_cast<unsigned int>(data.size() + data.size() / 100 + 600);
  Bytes out(size);
  Bytes in = data;
  in.reserve(1);  // a real buffer even for an empty image
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size, reinterpret_cast<char*>(in.data()),
                               static_cast<unsigned int>(in.size()), level, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2 compression failed");
  out.resize(size);
  return out;
}

Bytes ContainerHeader(const std::vector<Record>& records) {
  Bytes h = {0x00, 0x0E, 0x0F, 0x0C, 0, 0, 0, 1, 0, 0, 0, 0};
  for (const Record& r : records) {
    h.push_back(static_cast<uint8_t>(r.type >> 8));
    h.push_back(static_cast<uint8_t>(r.type));
    h.push_back(static_cast<uint8_t>(r.value.size() >> 8));
    h.push_back(static_cast<uint8_t>(r.value.size()));
    h.insert(h.end(), r.value.begin(), r.value.end());
  }
  const uint32_t length = static_cast<uint32_t>(h.size());
  for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  return h;
}

Bytes Container(const Bytes& image, const std::vector<Record>& records) {
  Bytes c = ContainerHeader(records);
  Bytes z = Compress(image);
  c.insert(c.end(), z.begin(), z.end());
  return c;
}

}  // namespace pe_test
