// Fuzz target of the editor: the input is a file and then key codes. Its first two bytes (little
// endian) give the file's length, the file follows (an input of fewer than two bytes leaves the file
// out); every later byte is a key, except:
//   0xE0-0xEF    the keys 0x101-0x110 (arrows, pages, Home, End, Insert, Delete, F1-F4, beyond);
//   0xF0 hi lo   the 16-bit key code hi lo;
//   0xF1 n k     the key k typed 4 n times (long lines).
// After every key the text must be what a model of the rules written here gives (as the bytes of
// the file: line ends included), the cursor where the rules put it, and the screen must show the
// lines as the rules render them, even though a redraw writes only the cells that changed. Every
// save, and a last one, must write exactly the buffer's bytes; reading them back gives the same
// lines with the same ends; the user pool gets every byte back.
// Seeds: tests/fuzz/corpus/editor_keys/.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "editor.h"
#include "loader/base/settings.h"
#include "loader/boot/settings.h"
#include "loader/console/console.h"
#include "loader/console/input.h"
#include "loader/memory/memory.h"
#include "loader/platform/platform.h"
#include "loader/platform/sim/sim_io.h"
#include "tests/fuzz/fuzz_console.h"
#include "tests/fuzz/fuzz_volume.h"
#include "tests/unit/machine.h"

namespace {

constexpr size_t kMaxInput = 32u << 10;
constexpr size_t kMaxKeys = 8u << 10;  // every key redraws and checks the whole screen
constexpr char kName[] = "TEST.CFG";
constexpr uint32_t kUp = 0x101, kDown = 0x102, kLeft = 0x103, kRight = 0x104, kPgUp = 0x105, kPgDn = 0x106,
                   kHome = 0x107, kEnd = 0x108, kIns = 0x109, kDel = 0x10A;

std::vector<uint8_t> g_volume;
const uint8_t* g_data;
size_t g_size;
Buffer g_buffer;
View g_view;

[[noreturn]] void Fail(const std::string& what) {
  fprintf(stderr, "editor_keys_fuzz: %s\n", what.c_str());
  std::string path = "/tmp/editor_keys_fuzz_failure_" + std::to_string(getpid());
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(g_data, 1, g_size, f);
    fclose(f);
    fprintf(stderr, "editor_keys_fuzz: input saved as %s\n", path.c_str());
  }
  abort();
}

std::vector<uint32_t> DecodeKeys(const uint8_t* p, size_t n) {
  std::vector<uint32_t> keys;
  for (size_t i = 0; i < n && keys.size() < kMaxKeys; ++i) {
    if (p[i] >= 0xE0 && p[i] <= 0xEF) {
      keys.push_back(0x101u + (p[i] - 0xE0u));
    } else if ((p[i] == 0xF0 || p[i] == 0xF1) && i + 2 < n) {
      if (p[i] == 0xF0) {
        keys.push_back(uint32_t(p[i + 1]) << 8 | p[i + 2]);
      } else {
        for (uint32_t k = 4u * p[i + 1]; k; --k) keys.push_back(p[i + 2]);
      }
      i += 2;
    } else {
      keys.push_back(p[i]);
    }
  }
  return keys;
}

const char* EndBytes(LineEnd end) { return end == kEndCrLf ? "\r\n" : end == kEndLf ? "\n" : ""; }

std::string Text(const Buffer& b) {
  std::string s;
  for (uint32_t i = 0; i < b.count; ++i) {
    s.append(b.lines[i].text ? b.lines[i].text : "", b.lines[i].length);
    s += EndBytes(b.lines[i].end);
  }
  return s;
}

std::string LineText(const Buffer& b, uint32_t row) {
  return std::string(b.lines[row].text ? b.lines[row].text : "", b.lines[row].length);
}

// Display column of byte column in a line: a tab goes to the next multiple of 8.
uint32_t Display(const std::string& line, uint32_t column) {
  uint32_t x = 0;
  for (uint32_t i = 0; i < column && i < line.size(); ++i) x = line[i] == '\t' ? (x / 8 + 1) * 8 : x + 1;
  return x;
}

// The byte column a vertical move lands on: the last one whose character starts at or before x.
uint32_t ColumnFor(const std::string& line, uint32_t x) {
  uint32_t column = 0;
  while (column < line.size() && Display(line, column + 1) <= x) ++column;
  return column;
}

// Offset in the file's bytes of the cursor.
size_t Offset(const Buffer& b) {
  size_t at = 0;
  for (uint32_t i = 0; i < b.row; ++i) at += b.lines[i].length + b.lines[i].end;
  return at + b.column;
}

void CheckShape(const Buffer& b) {
  if (b.count < 1 || b.row >= b.count || b.column > b.lines[b.row].length) Fail("cursor outside the text");
  for (uint32_t i = 0; i < b.count; ++i) {
    const Line& l = b.lines[i];
    if (l.length > l.capacity || (l.length && !l.text)) Fail("a line's length beyond its block");
    if ((i + 1 == b.count) != (l.end == kEndNone)) Fail("only the last line ends with nothing");
    if (l.length && memchr(l.text, '\n', l.length)) Fail("a line feed inside a line");
  }
}

// What the rules render for one text row: display columns left .. left + columns - 1, tabs as
// blanks, bytes outside 0x20-0x7E as '?', trailing blanks dropped as the screen reader does.
std::string Rendered(const View& v, const std::string& line) {
  std::string row(v.columns, ' ');
  uint32_t x = 0;
  for (char c : line) {
    const uint32_t next = c == '\t' ? (x / 8 + 1) * 8 : x + 1;
    for (; x < next; ++x) {
      const unsigned char u = static_cast<unsigned char>(c);
      if (x >= v.left && x < v.left + v.columns) row[x - v.left] = c == '\t' ? ' ' : (u < 0x20 || u > 0x7E ? '?' : c);
    }
  }
  while (!row.empty() && row.back() == ' ') row.pop_back();
  return row;
}

void CheckScreen(const View& v, const Buffer& b) {
  const uint32_t x = Display(LineText(b, b.row), b.column);
  if (b.row < v.top || b.row >= v.top + v.rows - 1 || x < v.left || x >= v.left + v.columns)
    Fail("the cursor is off the screen");
  const std::string screen = SimScreenText();
  size_t at = 0;
  for (uint32_t row = 0; row + 1 < v.rows; ++row) {
    size_t end = screen.find('\n', at);
    if (end == std::string::npos) end = screen.size();
    const std::string shown = screen.substr(at, end - at);
    at = end + 1;
    const uint32_t index = v.top + row;
    if (shown != Rendered(v, index < b.count ? LineText(b, index) : std::string()))
      Fail("screen row " + std::to_string(row) + " shows other text than the line");
  }
  SimUartTakeTransmitted(0);
}

bool ReadFile(std::string* out) {
  out->clear();
  HandleHeader* h = FAT_Open(FAT_DEFAULT_DRIVE, kName, FAT_OPEN_READ);
  if (!h) return false;
  char chunk[4096];
  for (uint32_t n; (n = FAT_Read(h, chunk, sizeof(chunk))) > 0;) out->append(chunk, n);
  FAT_Close(h);
  return true;
}

void CheckSaved(const Buffer& b, const char* when) {
  std::string file;
  if (!ReadFile(&file) || file != Text(b)) Fail(std::string("the file differs from the buffer after ") + when);
  if (b.changed) Fail("still marked changed after a save");
}

// The model's expectation for one key, from the state before it.
struct Expect {
  std::string text;
  uint32_t row, column;
  bool save = false, quit = false;
  bool vertical = false;  // the display column wanted stays; after other moves and edits it follows
  bool follows = false;   // the cursor
};

// text: the buffer's bytes before the key.
Expect Model(const Buffer& b, const View& v, uint32_t key, LineEnd new_end, const std::string& text) {
  Expect e{text, b.row, b.column};
  e.follows = true;
  const size_t p = Offset(b);
  const std::string line = LineText(b, b.row);
  if (v.asking_quit) {
    e.follows = false;
    if (key == 'y' || key == 'Y') e.save = e.quit = true;
    if (key == 'n' || key == 'N') e.quit = true;
    return e;
  }
  switch (key) {
    case 0x01: key = kHome; break;
    case 0x05: key = kEnd; break;
    case 0x12: key = kPgUp; break;
    case 0x03: key = kPgDn; break;
    case 0x04: key = kDel; break;
    case 0x16: key = kIns; break;
    default: break;
  }
  const uint32_t page = v.rows > 2 ? v.rows - 2 : 1;
  switch (key) {
    case 0x13: case 0x17: case 0x10C:
      e.save = true;
      e.follows = false;
      return e;
    case 0x11: case 0x18: case 0x10D:
      e.quit = !b.changed;
      e.follows = false;
      return e;
    case 0x07: case kIns:
      e.follows = false;
      return e;
    case 0x0D:
      e.text.insert(p, EndBytes(new_end));
      e.row = b.row + 1;
      e.column = 0;
      return e;
    case 0x08: case 0x7F:
      if (b.column > 0) {
        e.text.erase(p - 1, 1);
        e.column = b.column - 1;
      } else if (b.row > 0) {
        const uint32_t end = b.lines[b.row - 1].end;
        e.text.erase(p - end, end);
        e.row = b.row - 1;
        e.column = b.lines[b.row - 1].length;
      }
      return e;
    case kDel:
      if (b.column < line.size()) {
        e.text.erase(p, 1);
      } else if (b.row + 1 < b.count) {
        e.text.erase(p, b.lines[b.row].end);
      }
      return e;
    default:
      break;
  }
  if (key == 0x09 || (key >= 0x20 && key <= 0x7E)) {
    if (b.overwrite && b.column < line.size()) {
      e.text[p] = char(key);
    } else {
      e.text.insert(p, 1, char(key));
    }
    e.column = b.column + 1;
    return e;
  }
  uint32_t row = b.row;
  switch (key) {
    case kUp: row = row ? row - 1 : 0; break;
    case kDown: row = row + 1 < b.count ? row + 1 : row; break;
    case kPgUp: row = row > page ? row - page : 0; break;
    case kPgDn: row = row + page < b.count ? row + page : b.count - 1; break;
    case kLeft:
      if (b.column) {
        --e.column;
      } else if (b.row) {
        e.row = b.row - 1;
        e.column = b.lines[e.row].length;
      }
      return e;
    case kRight:
      if (b.column < line.size()) {
        ++e.column;
      } else if (b.row + 1 < b.count) {
        e.row = b.row + 1;
        e.column = 0;
      }
      return e;
    case kHome: e.column = 0; return e;
    case kEnd: e.column = uint32_t(line.size()); return e;
    default:  // a key without a meaning
      e.follows = false;
      return e;
  }
  e.follows = false;
  e.vertical = true;
  e.row = row;
  e.column = ColumnFor(LineText(b, row), b.want_x);
  return e;
}

void Setup() {
  static bool done = false;
  if (done) return;
  done = true;
  if (!StartFuzzConsole()) Fail("no console on COM1");
  if (!MakeFuzzVolume("editor_keys_fuzz", &g_volume)) Fail("mkfs.fat failed");
}

void Exercise(const std::string* file, const std::vector<uint32_t>& keys) {
  Buffer& b = g_buffer;
  View& v = g_view;
  if (!BufferInit(&b)) Fail("no memory for the buffer");
  const LoadResult loaded = EditorLoad(&b, kName);
  if (loaded != (file ? kLoaded : kLoadedNew)) Fail("the file does not load");
  if (file && (Text(b) != *file || BufferByteSize(&b) != file->size())) Fail("the loaded text differs from the file");
  LineEnd new_end = kEndCrLf;  // Enter ends a line as the file's first line does
  if (file && file->find('\n') != std::string::npos) {
    const size_t lf = file->find('\n');
    new_end = lf && (*file)[lf - 1] == '\r' ? kEndCrLf : kEndLf;
  }
  CheckShape(b);
  ViewInit(&v, kName);
  ViewDraw(&v, &b);
  CheckScreen(v, b);
  std::string before = Text(b);
  for (uint32_t key : keys) {
    const Expect e = Model(b, v, key, new_end, before);
    const uint32_t want_x = b.want_x;
    const KeyResult result = EditorKey(&b, &v, key);
    if (strstr(v.message, "Out of memory")) Fail("out of memory");
    CheckShape(b);
    std::string after = Text(b);
    if (after != e.text) Fail("the text differs from the model");
    if (after != before && !b.changed) Fail("a change is not marked");
    before.swap(after);
    if (b.row != e.row || b.column != e.column) Fail("the cursor differs from the model");
    if (e.vertical && b.want_x != want_x) Fail("a vertical move lost the display column");
    if (e.follows && b.want_x != Display(LineText(b, b.row), b.column))
      Fail("the display column wanted is stale after key " + std::to_string(key) + ": " + std::to_string(b.want_x) +
           " for column " + std::to_string(b.column) + " at display " +
           std::to_string(Display(LineText(b, b.row), b.column)));
    if (e.save) {
      if (strcmp(v.message, "Saved") != 0) Fail("a save failed");
      CheckSaved(b, "a save key");
    }
    if ((result == kKeyQuit) != e.quit) Fail("quit differs from the model");
    if (result == kKeyQuit) break;
    ViewDraw(&v, &b);
    CheckScreen(v, b);
  }
  // A last save, and the file read back as a new text: the same bytes, lines and ends.
  if (EditorSave(&b, kName) != nullptr) Fail("the last save failed");
  CheckSaved(b, "the last save");
  Buffer again;
  if (!BufferInit(&again) || EditorLoad(&again, kName) != kLoaded) Fail("the saved file does not load");
  if (again.count != b.count || Text(again) != Text(b)) Fail("the saved file reads back differently");
  for (uint32_t i = 0; i < b.count; ++i) {
    const Line& l = b.lines[i];
    const bool cr = l.end == kEndLf && l.length && l.text[l.length - 1] == '\r';  // "\r" then LF reads as CR LF
    if (again.lines[i].end != (cr ? kEndCrLf : l.end) || again.lines[i].length != l.length - cr)
      Fail("a line end is not kept");
  }
  BufferFree(&again);
  BufferFree(&b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  g_data = data;
  g_size = size;
  Setup();
  MountFuzzVolume(g_volume);
  PoolInit(UserPool(), 0x02000000, 0x02000000);
  const uint32_t pool_free = PoolFreeTotal(UserPool());
  std::string file;
  const bool present = size >= 2;
  size_t keys_at = size;
  if (present) {
    const size_t length = std::min<size_t>(data[0] | data[1] << 8, size - 2);
    file.assign(reinterpret_cast<const char*>(data + 2), length);
    keys_at = 2 + length;
    HandleHeader* h = FAT_Open(FAT_DEFAULT_DRIVE, kName, FAT_OPEN_WRITE | FAT_OPEN_ALWAYS);
    if (!h || (length && FAT_Write(h, file.data(), uint32_t(length)) != length) || !FAT_Close(h))
      Fail("cannot write the file");
  }
  Exercise(present ? &file : nullptr, DecodeKeys(data + keys_at, size - keys_at));
  if (PoolFreeTotal(UserPool()) != pool_free) Fail("the editor kept user pool memory");
  if (SystemHandles().count != 0) Fail("a handle stayed open");
  UnmountFuzzVolume();
  return 0;
}
