// PeLdr_Load: a PE image read front to back from its container, laid out in the user pool,
// relocated, bound by name against the loaded modules and entered in the module table.
#include "loader/base/errors.h"
#include "loader/base/lib.h"
#include "loader/memory/memory.h"
#include "loader/modules/modules_internal.h"

namespace {

constexpr uint32_t kDosHeaderSize = 64;
constexpr uint32_t kPeHeaderSize = 248;
constexpr uint32_t kSectionSize = 40;
constexpr uint32_t kOptionalHeaderSize = 224;
constexpr uint32_t kDirImports = 1, kDirRelocations = 5;
constexpr uint32_t kImportDescriptorSize = 20;

struct LoadState {
  ImageReader* reader = nullptr;
  ModuleRecord* slot = nullptr;
  uint8_t* image = nullptr;
  uint8_t* sections = nullptr;
};

// The next n bytes of the image; a short read is a malformed image (41), a stream error stays 43.
bool ReadExact(ImageReader* reader, void* buffer, uint32_t n) {
  uint32_t got;
  if (!ImageReaderRead(reader, buffer, n, &got)) return false;
  if (got != n) {
    SetLastError(ERR_BAD_FORMAT);
    return false;
  }
  return true;
}

bool SkipTo(ImageReader* reader, uint32_t offset) {
  const uint32_t at = ReaderPosition(reader);
  if (offset < at) {
    SetLastError(ERR_BAD_FORMAT);
    return false;
  }
  const uint32_t before = GetLastError();
  SetLastError(0);
  if (ImageReaderSkip(reader, offset - at)) {
    SetLastError(before);
    return true;
  }
  if (GetLastError() == 0) SetLastError(ERR_BAD_FORMAT);
  return false;
}

ModuleRecord* Fail(LoadState* s, uint32_t error) {
  if (error) SetLastError(error);
  if (s->slot) {
    FreeStringTables(s->slot);
    ReturnFreeSlot(s->slot);
  }
  if (s->reader) ImageReaderClose(s->reader);
  PoolFree(UserPool(), s->image);
  PoolFree(LowPool(), s->sections);
  return nullptr;
}

// A NUL-terminated text at rva inside the image.
const char* ImageText(const uint8_t* image, uint32_t size, uint32_t rva) {
  if (rva >= size) return nullptr;
  for (uint32_t i = rva; i < size; ++i) {
    if (image[i] == 0) return reinterpret_cast<const char*>(image + rva);
  }
  return nullptr;
}

}  // namespace

bool ApplyRelocations(uint8_t* actual, uint32_t image_size, uint32_t rva, uint32_t size, uint32_t preferred) {
  if (size < 9) return false;
  const uint32_t base = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(actual));
  if (base == preferred) return true;
  if (!InRange(rva, size, image_size)) return false;
  const uint32_t delta = base - preferred;
  uint32_t remaining = size;
  const uint8_t* block = actual + rva;
  for (;;) {
    if (remaining < 8) return false;
    const uint32_t va = Le32(block), block_size = Le32(block + 4);
    if (block_size < 8 || block_size > remaining) return false;
    for (uint32_t i = 0; i < (block_size - 8) / 2; ++i) {
      const uint16_t entry = Le16(block + 8 + 2 * i);
      const uint32_t type = entry >> 12;
      const uint64_t target = static_cast<uint64_t>(va) + (entry & 0xFFFu);
      if (type == 0) continue;
      const uint32_t width = type == 3 ? 4 : 2;
      if (type > 3 || target + width > image_size) return false;
      uint8_t* p = actual + target;
      if (type == 1) PutLe16(p, static_cast<uint16_t>(Le16(p) + (delta >> 16)));
      else if (type == 2) PutLe16(p, static_cast<uint16_t>(Le16(p) + delta));
      else PutLe32(p, Le32(p) + delta);
    }
    remaining -= block_size;
    block += block_size;
    // The walk ends with the directory or at a block whose page is 0.
    if (remaining == 0 || (remaining >= 4 && Le32(block) == 0)) return true;
  }
}

bool BindImports(ModuleRecord* record, uint32_t rva, uint32_t size) {
  if (size < kImportDescriptorSize) return false;
  uint8_t* image = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(record->image_base));
  const uint32_t image_size = record->image_size;
  uint32_t at = rva;
  for (uint32_t remaining = size; remaining >= kImportDescriptorSize;
       remaining -= kImportDescriptorSize, at += kImportDescriptorSize) {
    if (!InRange(at, kImportDescriptorSize, image_size)) return false;
    const uint8_t* d = image + at;
    const uint32_t lookup = Le32(d);
    if (lookup == 0) break;
    const char* module_name = ImageText(image, image_size, Le32(d + 12));
    ModuleRecord* from = module_name ? PeLdr_FindModule(module_name) : nullptr;
    if (!from) return false;
    const uint32_t addresses = Le32(d + 16);
    for (uint32_t i = 0;; ++i) {
      const uint64_t entry_at = static_cast<uint64_t>(lookup) + 4ull * i;
      const uint64_t slot_at = static_cast<uint64_t>(addresses) + 4ull * i;
      if (entry_at + 4 > image_size) return false;
      const uint32_t entry = Le32(image + entry_at);
      if (entry == 0) break;
      if (entry & 0x80000000u) continue;  // by ordinal: neither bound nor refused
      if (slot_at + 4 > image_size) return false;
      const char* symbol = entry <= 0xFFFFFFFDu ? ImageText(image, image_size, entry + 2) : nullptr;
      if (!symbol) return false;
      bool bad = false;
      const uint32_t address = FindExport(from, symbol, &bad);
      if (address == 0 || bad) return false;
      PutLe32(image + slot_at, address);
    }
  }
  return true;
}

ModuleRecord* PeLdr_Load(const char* name, const LoadOptions* options) {
  LoadState s;
  s.slot = TakeFreeSlot();
  if (!s.slot) {
    SetLastError(ERR_OUT_OF_RESOURCES);
    return nullptr;
  }
  s.reader = ImageReaderOpen(name, options);
  if (!s.reader) return Fail(&s, 0);

  uint8_t dos[kDosHeaderSize];
  if (!ReadExact(s.reader, dos, sizeof(dos))) return Fail(&s, 0);
  const uint32_t pe_at = Le32(dos + 0x3C);
  if (Le16(dos) != 0x5A4D || pe_at < ReaderPosition(s.reader)) return Fail(&s, ERR_BAD_FORMAT);
  uint8_t pe[kPeHeaderSize];
  if (!SkipTo(s.reader, pe_at) || !ReadExact(s.reader, pe, sizeof(pe))) return Fail(&s, 0);
  const uint16_t machine = Le16(pe + 4);
  if (Le32(pe) != 0x00004550u || (machine != 0x14C && machine != 0x14D) || Le16(pe + 20) < kOptionalHeaderSize)
    return Fail(&s, ERR_BAD_FORMAT);
  const uint32_t section_count = Le16(pe + 6);
  const uint32_t entry_rva = Le32(pe + 40), preferred = Le32(pe + 52);
  const uint32_t image_size = Le32(pe + 80), stack_size = Le32(pe + 96);
  if (image_size == 0) return Fail(&s, ERR_BAD_FORMAT);

  // Zeroed, so that gaps between sections hold nothing of an earlier module.
  s.image = static_cast<uint8_t*>(PoolCalloc(UserPool(), 1, image_size));
  if (section_count) s.sections = static_cast<uint8_t*>(PoolAlloc(LowPool(), section_count * kSectionSize));
  if (!s.image || (section_count && !s.sections)) return Fail(&s, ERR_OUT_OF_MEMORY);
  const uint32_t table_at = pe_at + kPeHeaderSize;
  if (ReaderPosition(s.reader) > table_at) return Fail(&s, ERR_BAD_FORMAT);
  if (!SkipTo(s.reader, table_at) || !ReadExact(s.reader, s.sections, section_count * kSectionSize))
    return Fail(&s, 0);

  for (uint32_t i = 0; i < section_count; ++i) {
    const uint8_t* sec = s.sections + i * kSectionSize;
    const uint32_t virtual_size = Le32(sec + 8), va = Le32(sec + 12);
    const uint32_t raw_size = Le32(sec + 16), raw_at = Le32(sec + 20);
    if (!InRange(va, raw_size, image_size)) return Fail(&s, ERR_BAD_FORMAT);
    if (raw_at != 0) {
      if (!SkipTo(s.reader, raw_at) || !ReadExact(s.reader, s.image + va, raw_size)) return Fail(&s, 0);
    }
    if (virtual_size > raw_size) {
      if (!InRange(va, virtual_size, image_size)) return Fail(&s, ERR_BAD_FORMAT);
      memset(s.image + va + raw_size, 0, virtual_size - raw_size);
    }
    if (memcmp(sec, ".rsrc\0\0\0", 8) == 0) {
      const uint32_t extent = virtual_size > raw_size ? virtual_size : raw_size;
      RecordStringTables(s.slot, s.image, image_size, va, extent);
    }
  }

  const uint8_t* dirs = pe + 120;
  const uint32_t reloc_rva = Le32(dirs + 8 * kDirRelocations);
  const uint32_t image_addr = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s.image));
  if (reloc_rva != 0) {
    if (!ApplyRelocations(s.image, image_size, reloc_rva, Le32(dirs + 8 * kDirRelocations + 4), preferred))
      return Fail(&s, ERR_BAD_FORMAT);
  } else if (image_addr != preferred) {
    return Fail(&s, ERR_BAD_FORMAT);
  }

  ModuleRecord* r = s.slot;
  r->image_base = image_addr;
  r->image_size = image_size;
  r->entry_rva = entry_rva;
  r->stack_size = stack_size;
  for (uint32_t i = 0; i < 16; ++i) {
    r->data_directories[i].rva = Le32(dirs + 8 * i);
    r->data_directories[i].size = Le32(dirs + 8 * i + 4);
  }
  StrCopyBounded(r->name, name, sizeof(r->name));
  const uint32_t import_rva = r->data_directories[kDirImports].rva;
  if (import_rva != 0 && !BindImports(r, import_rva, r->data_directories[kDirImports].size))
    return Fail(&s, ERR_UNRESOLVED_IMPORT);

  StrCopyBounded(r->container_version, ImageReaderVersion(s.reader), sizeof(r->container_version));
  ImageReaderClose(s.reader);
  PoolFree(LowPool(), s.sections);
  AddLoadedModule(r);
  return r;
}
