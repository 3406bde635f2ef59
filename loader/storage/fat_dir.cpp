// The root directory: scanning, lookup by name, writing entries, 8.3 names and time stamps.
#include "loader/base/lib.h"
#include "loader/platform/platform.h"
#include "loader/storage/fat_internal.h"

namespace {

// Walks the fixed-size root directory in chunks of up to 4096 bytes through one shared buffer, and
// turns names between text and the space-padded on-disk form. Lookups run as a visitor over the
// walk, so they share its stop at the free end. Creating a file only reserves a slot and a cluster
// here, while an update rewrites the one sector that holds the entry. Whatever puts single sectors
// into the buffer must first drop the held-chunk tag, or a later lookup would take that sector for
// the chunk it remembers.
constexpr uint8_t kFreeEnd = 0x00;
constexpr uint8_t kDeleted = 0xE5;
constexpr uint32_t kChunkBytes = 4096;

// Root directory sectors pass through here; nothing that runs while one is held reads into it.
uint8_t g_chunk[kChunkBytes];

// The hard-disk root chunk g_chunk holds, kept while no volume was written or mounted since: start-up
// and every module start look up several files in a row. A diskette can change under the loader,
// so its directory is always read.
struct ChunkTag {
  bool valid;
  uint8_t drive;
  uint32_t lba, count, epoch;
};
ChunkTag g_held;

// A hit needs the same drive, start, length and volume epoch. The tag is cleared before the read
// because a failed transfer may leave the buffer partly overwritten, and for drives below 0x80 it
// is stored as not valid, so the next call reads again.
bool ReadRootChunk(const Volume* v, uint32_t lba, uint32_t count) {
  const ChunkTag& h = g_held;
  if (h.valid && h.drive == v->drive && h.lba == lba && h.count == count && h.epoch == VolumeEpoch()) return true;
  g_held.valid = false;
  if (!VolumeIO(v, false, lba, count, g_chunk)) return false;
  g_held = ChunkTag{v->drive >= 0x80, v->drive, lba, count, VolumeEpoch()};
  return true;
}

// Long-name parts drop out too, since their attributes include the hidden and label bits.
// Directories pass, and the free-end mark is not tested here, so callers check it first.
bool Listed(const FatDirEntry& e) {
  return e.name[0] != kDeleted && (e.attributes & (FAT_ATTR_HIDDEN | FAT_ATTR_VOLUME_LABEL)) == 0;
}

bool NameCharAllowed(char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  for (const char* s = "#$%&'()-_~@"; *s; ++s) {
    if (*s == c) return true;
  }
  return false;
}

uint32_t RootSectors(const Volume* v) { return v->data_lba - v->root_lba; }

}  // namespace

// Start with after = -1, then pass back each result to go on from the slot behind it. The free end
// stops the scan even if count reaches further, as slots behind it hold no entries.
int32_t DirScan(const FatDirEntry* entries, uint32_t count, int32_t after) {
  for (uint32_t i = after < 0 ? 0 : static_cast<uint32_t>(after) + 1; i < count; ++i) {
    if (entries[i].name[0] == kFreeEnd) return -1;
    if (Listed(entries[i])) return static_cast<int32_t>(i);
  }
  return -1;
}

// "boot.cfg" becomes "BOOT    CFG", and "a." gives the same bytes as "a". A second dot, a leading
// dot, a ninth base character or a fourth extension character is refused rather than cut off.
// After a refusal name11 may be half filled.
bool NameTo83(const char* text, uint8_t* name11) {
  if (!text || !text[0] || text[0] == '.') return false;
  memset(name11, ' ', 11);
  uint32_t base = 0, ext = 0;
  bool in_ext = false;
  for (const char* p = text; *p; ++p) {
    char c = *p;
    if (c == '.') {
      if (in_ext) return false;
      in_ext = true;
      continue;
    }
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!NameCharAllowed(c)) return false;
    if (in_ext) {
      if (ext == 3) return false;
      name11[8 + ext++] = static_cast<uint8_t>(c);
    } else {
      if (base == 8) return false;
      name11[base++] = static_cast<uint8_t>(c);
    }
  }
  return true;
}

// The longest result is 8 + 1 + 3 characters and the terminator, hence 13 bytes. The dot appears
// only when there is an extension.
void Name83ToText(const uint8_t* name11, char* text13) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < 8 && name11[i] != ' '; ++i) text13[n++] = static_cast<char>(name11[i]);
  if (name11[8] != ' ') {
    text13[n++] = '.';
    for (uint32_t i = 8; i < 11 && name11[i] != ' '; ++i) text13[n++] = static_cast<char>(name11[i]);
  }
  text13[n] = 0;
}

bool DirNameMatches(const FatDirEntry* entry, const char* name) {
  if (!name) return false;
  uint8_t wanted[11];
  if (NameTo83(name, wanted)) {
    for (int i = 0; i < 11; ++i) {
      // Both sides are lowered because an entry on disk may hold lower-case letters, while wanted
      // holds capitals.
      if (AsciiLower(static_cast<char>(entry->name[i])) != AsciiLower(static_cast<char>(wanted[i]))) return false;
    }
    return true;
  }
  // Names this layer cannot write (other tools' characters) are still found by their text.
  char text[13];
  Name83ToText(entry->name, text);
  return StrCaseCompare(text, name) == 0;
}

DateStamp ClockStamp() {
  ClockTime t;
  if (!RtcRead(&t)) return DateStamp{false, 0, 0};
  // 15 March 2024 packs as (44 << 9) | (3 << 5) | 15 = 0x586F, and 13:45:30 as 0x6DAF; seconds are
  // kept in steps of two.
  return DateStamp{true, static_cast<uint16_t>(((t.year - 1980) << 9) | (t.month << 5) | t.day),
                   static_cast<uint16_t>((t.hour << 11) | (t.minute << 5) | (t.second / 2))};
}

// The drive must have a volume, as v is not tested. A visitor gets a reference into g_chunk, so it
// must copy what it keeps and must not start another directory read. Stopping early also returns
// true; false means a failed read.
bool DirVisit(uint8_t drive, DirVisitor visit, void* context, bool all) {
  Volume* v = VolumeOf(drive);
  uint32_t bps = v->boot.bytes_per_sector;
  uint32_t per_chunk = kChunkBytes / bps;
  uint32_t sectors = RootSectors(v);
  uint32_t entries_per_sector = bps / 32;
  for (uint32_t s = 0; s < sectors; s += per_chunk) {
    uint32_t n = sectors - s < per_chunk ? sectors - s : per_chunk;
    if (!ReadRootChunk(v, v->root_lba + s, n)) return false;
    const FatDirEntry* e = reinterpret_cast<const FatDirEntry*>(g_chunk);
    for (uint32_t i = 0; i < n * entries_per_sector; ++i) {
      if (e[i].name[0] == kFreeEnd) return true;
      bool shown = all ? e[i].name[0] != kDeleted : Listed(e[i]);
      // The index counts from the start of the directory: with 512-byte sectors, entry 3 of the
      // chunk at sector 8 is 8 * 16 + 3 = 131.
      if (shown && !visit(e[i], s * entries_per_sector + i, context)) return true;
    }
  }
  return true;
}

namespace {
struct LookupState {
  const char* name;
  FatDirEntry* entry;
  uint32_t* index;
  bool found;
  bool foreign;
};

// Keeps going after a match, since a later entry of the same name must still set foreign.
bool LookupVisit(const FatDirEntry& e, uint32_t index, void* context) {
  LookupState* state = static_cast<LookupState*>(context);
  if (DirEntryIsLongName(e) || !DirNameMatches(&e, state->name)) return true;
  // Tested before found is set below, so the first listed match does not count as its own
  // duplicate. A hidden match sets foreign without being found; a directory does both.
  if (!Listed(e) || DirEntryForeign(e) || state->found) state->foreign = true;
  if (Listed(e) && !state->found) {
    *state->entry = e;
    *state->index = index;
    state->found = true;
  }
  return true;
}
}  // namespace

bool DirEntryIsLongName(const FatDirEntry& e) { return (e.attributes & 0x3F) == FAT_ATTR_LONG_NAME; }
bool DirEntryForeign(const FatDirEntry& e) {
  return (e.attributes & (FAT_ATTR_HIDDEN | FAT_ATTR_VOLUME_LABEL | FAT_ATTR_DIRECTORY)) != 0;
}

// entry and index are written only for kFound, and foreign is left alone when the read fails.
Lookup DirLookup(uint8_t drive, const char* name, FatDirEntry* entry, uint32_t* index, bool* foreign) {
  LookupState state = {name, entry, index, false, false};
  if (!DirVisit(drive, LookupVisit, &state, true)) return Lookup::kFailed;
  if (foreign) *foreign = state.foreign || PendingCreate(drive, name);
  return state.found ? Lookup::kFound : Lookup::kMissing;
}

bool FindDirEntry(uint8_t drive, const char* name, FatDirEntry* entry, uint32_t* index) {
  if (!ResolveDrive(drive, &drive)) return false;
  if (!VolumeReady(drive)) {
    SetLastError(ERR_DISK_NOT_READY);
    return false;
  }
  Lookup found = DirLookup(drive, name, entry, index);
  if (found == Lookup::kMissing) SetLastError(ERR_NO_MORE_FILES);
  return found == Lookup::kFound;
}

// With *index >= 0 the entry replaces that slot on disk. With a negative one a slot is chosen and
// a one-cluster chain allocated in the FAT cache; entry and *index are filled in for the caller.
bool WriteDirEntry(uint8_t drive, FatDirEntry* entry, int32_t* index) {
  Volume* v = VolumeOf(drive);
  if (!v || !v->mounted) {
    SetLastError(ERR_DISK_NOT_READY);
    return false;
  }
  uint32_t bps = v->boot.bytes_per_sector;
  uint32_t per_sector = bps / 32;
  FatDirEntry* slots = reinterpret_cast<FatDirEntry*>(g_chunk);
  g_held.valid = false;  // single sectors pass through g_chunk from here on
  if (*index >= 0) {
    uint32_t at = static_cast<uint32_t>(*index);
    if (at >= v->boot.root_entries) {
      SetLastError(ERR_INVALID_PARAMS);
      return false;
    }
    // Entries share a sector, so it is read, patched and written back: with 16 per sector, index
    // 35 is slot 3 of sector 2.
    uint32_t lba = v->root_lba + at / per_sector;
    if (!VolumeIO(v, false, lba, 1, g_chunk)) return false;
    NotifyFileChanged(drive, entry->name);
    slots[at % per_sector] = *entry;
    return VolumeIO(v, true, lba, 1, g_chunk);
  }
  // Settle the FAT cache first, so that no re-mount moves the directory while a sector is held.
  if (!FatCacheLoad(drive, false)) return false;
  for (uint32_t s = 0; s < RootSectors(v); ++s) {
    if (!VolumeIO(v, false, v->root_lba + s, 1, g_chunk)) return false;
    for (uint32_t i = 0; i < per_sector; ++i) {
      if (slots[i].name[0] != kFreeEnd && slots[i].name[0] != kDeleted) continue;
      uint32_t at = s * per_sector + i;
      // A slot held by a file being created looks deleted on disk, so only this test keeps two new
      // files from sharing it.
      if (SlotReserved(drive, at)) continue;
      uint16_t cluster = AllocateCluster(drive, FatEndOfChain(v));
      if (!cluster) {
        SetLastError(ERR_OUT_OF_DISKSPACE);
        return false;
      }
      entry->size = 0;
      entry->first_cluster = cluster;
      // The entry reaches the disk at close, whole, so that a cut never leaves an empty file under
      // the name. Until then the slot is marked deleted: the free end of the directory stays behind
      // any entry that is written meanwhile.
      if (slots[i].name[0] == kFreeEnd) {
        memset(&slots[i], 0, sizeof(slots[i]));
        slots[i].name[0] = kDeleted;
        if (!VolumeIO(v, true, v->root_lba + s, 1, g_chunk)) {
          // Gives the cluster back, as no entry will ever name it.
          FatSet(v, cluster, 0);
          return false;
        }
      }
      *index = static_cast<int32_t>(at);
      return true;
    }
  }
  SetLastError(ERR_ROOT_DIR_FULL);
  return false;
}

namespace {
// Rotates the sum right by one bit before adding each byte, modulo 256: 'A' gives 0x41, then 'B'
// gives 0xA0 + 0x42 = 0xE2.
uint8_t LongNameChecksum(const uint8_t* name11) {
  uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  return sum;
}
}  // namespace

bool DirDropLongName(uint8_t drive, uint32_t index, const uint8_t* name11) {
  Volume* v = VolumeOf(drive);
  uint32_t per_sector = v->boot.bytes_per_sector / 32;
  FatDirEntry* slots = reinterpret_cast<FatDirEntry*>(g_chunk);
  g_held.valid = false;
  uint8_t sum = LongNameChecksum(name11);
  // The parts lie just before the entry, last part first; a sector at a time, backwards.
  uint32_t at = index;
  // With 16 slots per sector and parts at 14 to 16 before entry 17, sector 1 is written with slot
  // 16 deleted, then sector 0 with 15 and 14.
  while (at > 0) {
    uint32_t sector = (at - 1) / per_sector;
    uint32_t lba = v->root_lba + sector;
    if (!VolumeIO(v, false, lba, 1, g_chunk)) return false;
    bool changed = false, more = true;
    while (at > 0 && (at - 1) / per_sector == sector) {
      FatDirEntry& e = slots[(at - 1) % per_sector];
      const uint8_t* raw = reinterpret_cast<const uint8_t*>(&e);
      // The checksum ties a part to this short name; parts left over from another entry end the
      // walk untouched.
      if (e.name[0] == kDeleted || !DirEntryIsLongName(e) || raw[13] != sum) {
        more = false;
        break;
      }
      // Bit 0x40 marks the part farthest from the entry. It must be read before the deleted mark
      // overwrites the same byte.
      bool first_part = raw[0] & 0x40;
      e.name[0] = kDeleted;
      changed = true;
      --at;
      if (first_part) {
        more = false;
        break;
      }
    }
    if (changed && !VolumeIO(v, true, lba, 1, g_chunk)) return false;
    if (!more) break;
  }
  return true;
}
