// The editor's side of the power-cut rows: its own load and save of a whole file.
#include "editor.h"
#include "tests/unit/storage/powercut_modules.h"

namespace storage_test {
namespace {
// Moves whole texts between byte vectors and the editor's line buffer, so that tests can compare
// exact bytes. Loading rebuilds the bytes from the lines: a CRLF line gets both characters, a last
// line without an end gets none.
std::vector<uint8_t> Text(const Buffer& b) {
  std::vector<uint8_t> s;
  for (uint32_t i = 0; i < b.count; ++i) {
    const Line& line = b.lines[i];
    s.insert(s.end(), line.text, line.text + line.length);
    if (line.end == kEndCrLf) s.push_back('\r');
    if (line.end != kEndNone) s.push_back('\n');
  }
  return s;
}
}  // namespace

const char* EditorReplaceText(const char* name, const std::vector<uint8_t>& text) {
  Buffer b;
  if (!BufferInit(&b)) return "no memory";
  const char* result = nullptr;
  LoadResult loaded = EditorLoad(&b, name);
  if (loaded != kLoaded && loaded != kLoadedNew) result = "the file did not load";
  if (!result) {
    // The old text was loaded only for what the load does to the files on disk; a fresh buffer
    // keeps its lines out of the new text.
    BufferFree(&b);
    if (!BufferInit(&b) || !BufferAppendBytes(&b, reinterpret_cast<const char*>(text.data()),
                                              static_cast<uint32_t>(text.size())) ||
        !BufferFinishLoad(&b)) {
      result = "no memory";
    }
  }
  if (!result) result = EditorSave(&b, name);
  BufferFree(&b);
  return result;
}

int EditorLoadText(const char* name, std::vector<uint8_t>* text) {
  Buffer b;
  text->clear();
  if (!BufferInit(&b)) return 2;
  LoadResult loaded = EditorLoad(&b, name);
  // A missing file also loads, as a new text, but leaves the vector empty and returns 1.
  if (loaded == kLoaded) *text = Text(b);
  BufferFree(&b);
  return loaded == kLoaded ? 0 : loaded == kLoadedNew ? 1 : 2;
}

}  // namespace storage_test
