// The registry in memory: sections of key=value pairs in the order they were first added, looked up
// without regard to ASCII letter case.
#include "loader/base/errors.h"
#include "loader/config/registry_internal.h"
#include "loader/base/lib.h"
#include "loader/memory/memory.h"

namespace {
Registry g_registry;

bool SectionNameEquals(const char* stored, const char* wanted) {
  // Stored names are cut to REGISTRY_SECTION_MAX; a longer wanted name is cut the same way.
  for (uint32_t i = 0; i < REGISTRY_SECTION_MAX; ++i) {
    char x = AsciiLower(stored[i]);
    if (x != AsciiLower(wanted[i])) return false;
    if (x == 0) return true;
  }
  return true;
}

RegistrySection* FindSection(const char* name) {
  for (RegistrySection* s = g_registry.sections; s; s = s->next) {
    if (SectionNameEquals(s->name, name)) return s;
  }
  return nullptr;
}

uint32_t NameHash(const char* name) {
  uint32_t h = 2166136261u;
  for (; *name; ++name) h = (h ^ static_cast<uint8_t>(AsciiLower(*name))) * 16777619u;
  return h;
}

RegistryKey* FindKey(RegistrySection* section, const char* name, RegistryKey** previous) {
  uint32_t hash = NameHash(name);
  RegistryKey* before = nullptr;
  for (RegistryKey* k = section->keys; k; before = k, k = k->next) {
    if (k->hash == hash && StrCaseCompare(k->name, name) == 0) {
      *previous = before;
      return k;
    }
  }
  return nullptr;
}

// One kernel-pool block per node, its texts behind it, within the registry's memory budget.
void* NodeAlloc(uint32_t size) {
  if (g_registry.memory_used + size + POOL_BLOCK_OVERHEAD > REGISTRY_MEMORY_LIMIT) return nullptr;
  void* node = PoolAlloc(KernelPool(), size);
  if (node) g_registry.memory_used += PoolBlockSize(KernelPool(), node) + POOL_BLOCK_OVERHEAD;
  return node;
}

void NodeFree(void* node) {
  g_registry.memory_used -= PoolBlockSize(KernelPool(), node) + POOL_BLOCK_OVERHEAD;
  PoolFree(KernelPool(), node);
}

RegistrySection* NewSection(const char* name) {
  uint32_t length = 0;
  while (length < REGISTRY_SECTION_MAX && name[length]) ++length;
  RegistrySection* s = static_cast<RegistrySection*>(NodeAlloc(sizeof(RegistrySection) + length + 1));
  if (!s) return nullptr;
  s->next = nullptr;
  s->keys = s->last_key = nullptr;
  s->name = reinterpret_cast<char*>(s + 1);
  memcpy(s->name, name, length);
  s->name[length] = 0;
  if (g_registry.last_section) {
    g_registry.last_section->next = s;
  } else {
    g_registry.sections = s;
  }
  g_registry.last_section = s;
  return s;
}

RegistryKey* NewKey(const char* name, const char* value) {
  uint32_t name_length = strlen(name);
  uint32_t value_length = strlen(value);
  RegistryKey* k = static_cast<RegistryKey*>(NodeAlloc(sizeof(RegistryKey) + name_length + value_length + 2));
  if (!k) return nullptr;
  k->next = nullptr;
  k->hash = NameHash(name);
  k->name = reinterpret_cast<char*>(k + 1);
  memcpy(k->name, name, name_length + 1);
  k->value = k->name + name_length + 1;
  memcpy(k->value, value, value_length + 1);
  return k;
}

bool Contains(const char* text, char c, uint32_t limit) {
  for (uint32_t i = 0; i < limit && text[i]; ++i) {
    if (text[i] == c) return true;
  }
  return false;
}

// Only texts that read back from the written form as they were stored: a line feed, a key that a
// reader would take for a header or cut at "=", or a line longer than a read piece would corrupt the
// file at the next write-back.
bool Storable(const char* section, const char* key, const char* value) {
  if (Contains(section, '\n', REGISTRY_SECTION_MAX) || Contains(section, ']', REGISTRY_SECTION_MAX)) return false;
  if (key[0] == ' ' || key[0] == '\t' || key[0] == '[') return false;
  uint32_t key_length = strlen(key);
  uint32_t value_length = strlen(value);
  if (Contains(key, '\n', key_length) || Contains(key, '=', key_length)) return false;
  if (Contains(value, '\n', value_length) || (value_length && value[value_length - 1] == '\r')) return false;
  return key_length + 1 + value_length <= REGISTRY_LINE_MAX;
}

bool TextEquals(const char* a, const char* b) {
  uint32_t n = strlen(a);
  return strlen(b) == n && memcmp(a, b, n) == 0;
}

bool Emit(RegistrySink sink, void* context, const char* text) { return sink(context, text, strlen(text)); }
}  // namespace

Registry& TheRegistry() { return g_registry; }

void RegistryDiscard() {
  RegistrySection* s = g_registry.sections;
  while (s) {
    RegistryKey* k = s->keys;
    while (k) {
      RegistryKey* next_key = k->next;
      NodeFree(k);
      k = next_key;
    }
    RegistrySection* next_section = s->next;
    NodeFree(s);
    s = next_section;
  }
  g_registry.sections = g_registry.last_section = nullptr;
  g_registry.dirty = false;
}

bool RegistryWrite(RegistrySink sink, void* context) {
  for (RegistrySection* s = g_registry.sections; s; s = s->next) {
    if (s != g_registry.sections && !Emit(sink, context, "\r\n")) return false;
    if (!Emit(sink, context, "[") || !Emit(sink, context, s->name) || !Emit(sink, context, "]\r\n")) return false;
    for (RegistryKey* k = s->keys; k; k = k->next) {
      if (!Emit(sink, context, k->name) || !Emit(sink, context, "=") || !Emit(sink, context, k->value) ||
          !Emit(sink, context, "\r\n"))
        return false;
    }
  }
  return true;
}

int RegistryGetString(char* buffer, uint32_t size, const char* section, const char* key, const char* default_value) {
  if (!buffer || !section || !key) return 0;
  const char* text = default_value;
  if (RegistrySection* s = FindSection(section)) {
    RegistryKey* previous;
    if (RegistryKey* k = FindKey(s, key, &previous)) text = k->value;
  }
  if (!text) return 0;
  StrCopyBounded(buffer, text, size & 0xFFFFu);
  return 1;
}

int32_t RegistryGetLong(const char* section, const char* key, int32_t default_value) {
  if (!section || !key) return 0;
  char text[11];
  if (!RegistryGetString(text, sizeof(text), section, key, nullptr)) return default_value;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  return static_cast<int32_t>(value);
}

int RegistrySetString(const char* section, const char* key, const char* value) {
  if (!section || !key || !value) return 0;
  if (!Storable(section, key, value)) {
    SetLastError(ERR_INVALID_PARAMETER);
    return 0;
  }
  RegistrySection* s = FindSection(section);
  if (!s) s = NewSection(section);
  if (!s) {
    SetLastError(ERR_OUT_OF_MEMORY);
    return 0;
  }
  RegistryKey* previous = nullptr;
  RegistryKey* old = FindKey(s, key, &previous);
  if (old && TextEquals(old->value, value)) return 1;
  RegistryKey* k = NewKey(key, value);
  if (!k) {
    SetLastError(ERR_OUT_OF_MEMORY);
    return 0;
  }
  if (old) {
    k->next = old->next;
    if (previous) {
      previous->next = k;
    } else {
      s->keys = k;
    }
    if (s->last_key == old) s->last_key = k;
    NodeFree(old);
  } else {
    if (s->last_key) {
      s->last_key->next = k;
    } else {
      s->keys = k;
    }
    s->last_key = k;
  }
  g_registry.dirty = true;
  return 1;
}

int RegistrySetLong(const char* section, const char* key, int32_t value) {
  if (!section || !key) return 0;
  char digits[11];
  char* p = digits + sizeof(digits) - 1;
  *p = 0;
  uint32_t v = static_cast<uint32_t>(value);
  do {
    *--p = static_cast<char>('0' + v % 10u);
    v /= 10u;
  } while (v);
  return RegistrySetString(section, key, p);
}
