// The registry's text form: the line parser shared by files and in-memory texts, and the written form.
#include "loader/config/registry_internal.h"
#include "loader/base/lib.h"

namespace {
struct Parser {
  char line[REGISTRY_LINE_MAX + 1];
  uint32_t length;
  char section[REGISTRY_SECTION_MAX + 1];
  bool failed;
};
Parser g_parser;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// One physical line, or one piece of a longer one, with its line feed if it had one.
bool ParseLine(char* line, uint32_t length) {
  // A zero byte ends the line's text.
  uint32_t n = 0;
  while (n < length && line[n]) ++n;
  if (n && line[n - 1] == '\n') --n;
  line[n] = 0;
  uint32_t start = 0;
  while (start < n && IsBlank(line[start])) ++start;
  if (start < n && line[start] == '[') {
    uint32_t end = start + 1;
    while (end < n && line[end] != ']') ++end;
    if (end == n) return true;  // a header without "]"
    uint32_t name_length = end - start - 1;
    if (name_length > REGISTRY_SECTION_MAX) name_length = REGISTRY_SECTION_MAX;
    memcpy(g_parser.section, line + start + 1, name_length);
    g_parser.section[name_length] = 0;
    return true;
  }
  uint32_t equals = start;
  while (equals < n && line[equals] != '=') ++equals;
  if (equals == n) return true;  // comments and empty lines
  while (n > equals + 1 && line[n - 1] == '\r') --n;
  line[n] = 0;
  line[equals] = 0;
  return RegistrySetString(g_parser.section, line + start, line + equals + 1) != 0;
}

bool FlushLine() {
  bool ok = ParseLine(g_parser.line, g_parser.length);
  g_parser.length = 0;
  if (!ok) g_parser.failed = true;
  return ok;
}

struct TextSink {
  char* buffer;
  uint32_t size;
  uint32_t length;
};

bool ToText(void* context, const char* data, uint32_t length) {
  TextSink* t = static_cast<TextSink*>(context);
  for (uint32_t i = 0; i < length; ++i, ++t->length) {
    if (t->length + 1 < t->size) t->buffer[t->length] = data[i];
  }
  return true;
}
}  // namespace

void RegistryParseBegin() {
  g_parser.length = 0;
  g_parser.section[0] = 0;
  g_parser.failed = false;
}

bool RegistryParseBytes(const char* data, uint32_t length) {
  for (uint32_t i = 0; i < length && !g_parser.failed; ++i) {
    g_parser.line[g_parser.length++] = data[i];
    if (data[i] == '\n' || g_parser.length == REGISTRY_LINE_MAX) FlushLine();
  }
  return !g_parser.failed;
}

bool RegistryParseEnd() {
  if (!g_parser.failed && g_parser.length) FlushLine();
  return !g_parser.failed;
}

int RegistryLoadText(const char* name, const char* text, uint32_t length) {
  if (!name) return 0;
  Registry& r = TheRegistry();
  RegistryDiscard();
  StrCopyBounded(r.file_name, name, sizeof(r.file_name));
  RegistryParseBegin();
  bool ok = (!text || RegistryParseBytes(text, length)) && RegistryParseEnd();
  r.dirty = false;
  r.read_error = 0;
  return ok ? 1 : 0;
}

uint32_t RegistryFormatText(char* buffer, uint32_t size) {
  TextSink sink = {buffer, size, 0};
  RegistryWrite(ToText, &sink);
  if (size) buffer[sink.length < size ? sink.length : size - 1] = 0;
  return sink.length;
}
