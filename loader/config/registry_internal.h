// The registry's in-memory model, shared by its parser, its writer and its file half.
#pragma once
#include <stdint.h>
#include "loader/config/config.h"

struct RegistryKey {
  RegistryKey* next;
  uint32_t hash;  // of the name without letter case, so that most mismatches cost one comparison
  char* name;
  char* value;
};

struct RegistrySection {
  RegistrySection* next;
  RegistryKey* keys;
  RegistryKey* last_key;
  char* name;
};

struct Registry {
  char file_name[REGISTRY_NAME_MAX + 1];
  RegistrySection* sections;
  RegistrySection* last_section;
  bool dirty;
  uint32_t read_error;  // the file could not be read whole: it is never written back from here
  uint32_t memory_used;  // kernel-pool bytes held by the nodes
};

Registry& TheRegistry();
// Frees every node; the name stays, dirty is cleared.
void RegistryDiscard();

// The parser behind RegistryOpen and RegistryLoadText: bytes in any pieces, then the end. Both
// answer false once a store failed (memory); further bytes are ignored then.
void RegistryParseBegin();
bool RegistryParseBytes(const char* data, uint32_t length);
bool RegistryParseEnd();

// Sends the written form to sink in order; stops and answers false at the first refusal.
typedef bool (*RegistrySink)(void* context, const char* data, uint32_t length);
bool RegistryWrite(RegistrySink sink, void* context);
