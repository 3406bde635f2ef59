// String resources: the string blocks of a module's ".rsrc" section and their lookup by id.
#include "loader/console/console.h"
#include "loader/base/lib.h"
#include "loader/memory/memory.h"
#include "loader/modules/modules_internal.h"

namespace {

constexpr uint32_t kStringType = 6;
constexpr uint32_t kMaxDepth = 5;
// A hostile directory can point back at itself; this bounds the work of one walk.
constexpr uint32_t kMaxEntries = 4096;

struct Walk {
  ModuleRecord* module;
  uint8_t* image;
  uint32_t image_size;
  uint8_t* section;
  uint32_t section_size;
  uint32_t ids[kMaxDepth + 1];
  uint32_t visited;
};

// Records one string block; false ends the walk of the directory holding the entry.
bool RecordBlock(Walk* w, uint32_t entry_offset) {
  if (!InRange(entry_offset, 16, w->section_size)) return false;
  const uint8_t* entry = w->section + entry_offset;
  const uint32_t rva = Le32(entry);
  uint32_t size = Le32(entry + 4);
  if (size == 0 || !InRange(rva, size, w->image_size)) return false;
  uint8_t* data = w->image + rva;
  while (size > 0 && *data == 0) {
    ++data;
    --size;
  }
  StringTableSlot* slot = nullptr;
  for (StringTableSlot& s : w->module->string_tables) {
    if (!s.used) {
      slot = &s;
      break;
    }
  }
  if (!slot) {
    ConsoleTextOut("\r\nError: Out of Resourcespace!\r\n");
    return false;
  }
  slot->language = w->ids[3];
  slot->first_id = w->ids[2];
  if (size < 2 || Le16(data) == 0) return false;
  // Strings of 2 + 2n bytes back to back, up to an empty one; only strings wholly inside count.
  uint32_t count = 0, at = 0;
  while (InRange(at, 2, size)) {
    const uint32_t bytes = 2 + 2 * static_cast<uint32_t>(Le16(data + at));
    if (!InRange(at, bytes, size)) break;
    ++count;
    at += bytes;
    if (!InRange(at, 2, size) || Le16(data + at) == 0) break;
  }
  if (count == 0) return false;
  StringEntry* entries = static_cast<StringEntry*>(PoolAlloc(UserPool(), count * sizeof(StringEntry)));
  if (!entries) {
    ConsoleTextOut("\r\nError: Out of Memory!\r\n");
    return false;
  }
  at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    entries[i].converted = 0;
    entries[i].text = reinterpret_cast<char*>(data + at);
    at += 2 + 2 * static_cast<uint32_t>(Le16(data + at));
  }
  slot->count = count;
  slot->entries = entries;
  slot->used = 1;
  return true;
}

void WalkDirectory(Walk* w, uint32_t offset, uint32_t level) {
  if (!InRange(offset, 16, w->section_size)) return;
  const uint8_t* dir = w->section + offset;
  const uint32_t named = Le16(dir + 12), ids = Le16(dir + 14);
  for (uint32_t i = 0; i < ids; ++i) {
    if (++w->visited > kMaxEntries) return;
    const uint32_t at = offset + 16 + (named + i) * 8;
    if (!InRange(at, 8, w->section_size)) return;
    const uint32_t id = Le32(w->section + at), target = Le32(w->section + at + 4);
    if (id & 0x80000000u) continue;
    // Other resource types (icons, dialogs) sort before the strings; they are passed over.
    if (level == 1 && id != kStringType) continue;
    w->ids[level] = id;
    if (target & 0x80000000u) {
      if (level < kMaxDepth) WalkDirectory(w, target & 0x7FFFFFFFu, level + 1);
    } else if (!RecordBlock(w, target)) {
      return;
    }
  }
}

}  // namespace

void FreeStringTables(ModuleRecord* module) {
  for (StringTableSlot& s : module->string_tables) {
    if (s.used) PoolFree(UserPool(), s.entries);
    s = StringTableSlot{};
  }
}

void RecordStringTables(ModuleRecord* module, uint8_t* image, uint32_t image_size, uint32_t section_rva,
                        uint32_t section_size) {
  FreeStringTables(module);
  if (!InRange(section_rva, section_size, image_size)) return;
  Walk w{};
  w.module = module;
  w.image = image;
  w.image_size = image_size;
  w.section = image + section_rva;
  w.section_size = section_size;
  WalkDirectory(&w, 0, 1);
}

const char* Rsrc_IdToStr(ModuleRecord* module, uint32_t id, uint32_t language) {
  if (!IsModuleHandle(module)) return nullptr;
  for (StringTableSlot& s : module->string_tables) {
    if (!s.used || s.language != language) continue;
    if (id < s.first_id || id - s.first_id >= s.count) return nullptr;
    StringEntry& e = s.entries[id - s.first_id];
    if (!e.converted) {
      uint8_t* p = reinterpret_cast<uint8_t*>(e.text);
      const uint32_t n = Le16(p);
      for (uint32_t i = 0; i < n; ++i) p[i] = p[2 + 2 * i];
      p[n] = 0;
      e.converted = 1;
    }
    return e.text;
  }
  return nullptr;
}
