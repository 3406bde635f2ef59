// Subsystem 3: configuration files. The registry that holds one settings file (fwldr.cfg and files of
// the same form) in memory and writes it back through registry.tmp, and the forward-only scanner of
// the element files core.cfg and device.cfg.
#pragma once
#include <stdint.h>
#include "loader/base/handles.h"
#include "sdk/haldrune/config.h"

#define REGISTRY_NAME_MAX 12      // the longest 8.3 name
// The temporary file of earlier write-backs; removed when found beside a file being saved.
#define REGISTRY_TEMP_NAME "registry.tmp"
#define REGISTRY_LINE_MAX 1088    // longer physical lines are read in pieces of this size
#define REGISTRY_SECTION_MAX 32   // longer section names are cut
// Node memory the registry may hold in the kernel pool; beyond it a store fails as if the pool were
// exhausted, so that a hostile settings file cannot starve the loader.
#define REGISTRY_MEMORY_LIMIT (256u * 1024u)


// RegistryOpen with the file's content given in memory (RegistryOpen itself parses through this):
// discards the loaded registry, remembers the name and parses length bytes of text. 0 when the name
// is null or memory ran out (what was parsed stays loaded).
int RegistryLoadText(const char* name, const char* text, uint32_t length);
// The written form of the loaded registry: at most size - 1 bytes and a terminator (nothing for size
// 0); returns the length of the whole form.
uint32_t RegistryFormatText(char* buffer, uint32_t size);

// Forward-only element scanner. A 512-byte window holds up to 511 bytes of the source followed by
// zero bytes; the source is a file on the default drive or a text in memory.
struct SectionReader {
  HandleHeader* file;
  const uint8_t* text;  // in-memory source when file is null
  uint32_t text_left;
  char file_name[24];
  char element_name[64];
  uint8_t window[512];
  uint32_t count;
  uint32_t position;
};

bool ReaderOpen(const char* name, SectionReader* reader);
bool ReaderOpenText(const void* text, uint32_t length, SectionReader* reader);
bool ReaderClose(SectionReader* reader);
bool FindElement(SectionReader* reader, const char* name);
bool ReadAttribute(SectionReader* reader, char* name, uint32_t name_size, char* value, uint32_t value_size);

// Rows (text, value), ended by a row whose text is null; that row's value is the default.
struct ValueMap {
  const char* text;
  uint32_t value;
};
bool MapValue(const ValueMap* map, const char* text, bool default_allowed, uint32_t* value);
