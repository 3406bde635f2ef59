// The key loop: editing keys go to the buffer, Ctrl+S / F2 save, Ctrl+Q / F3 quit (asking first
// when the text changed).
#include "editor.h"

namespace {
constexpr uint32_t kCtrlQ = 0x11, kCtrlS = 0x13, kF2 = 0x10C, kF3 = 0x10D;
constexpr uint32_t kInsert = 0x109, kDelete = 0x10A;

void Save(Buffer* b, View* v) {
  const char* error = EditorSave(b, v->name);
  ViewMessage(v, error ? error : "Saved");
}
}  // namespace

KeyResult EditorKey(Buffer* b, View* v, uint32_t key) {
  v->message[0] = 0;
  if (v->asking_quit) {
    v->asking_quit = false;
    if (key == 'y' || key == 'Y') {
      Save(b, v);
      return b->changed ? kKeyGoOn : kKeyQuit;
    }
    if (key == 'n' || key == 'N') return kKeyQuit;
    return kKeyGoOn;
  }
  bool ok = true;
  uint32_t page = v->rows > 2 ? v->rows - 2 : 1;
  switch (key) {
    case kCtrlS:
    case kF2:
      Save(b, v);
      return kKeyGoOn;
    case kCtrlQ:
    case kF3:
      if (!b->changed) return kKeyQuit;
      v->asking_quit = true;
      ViewMessage(v, "Text changed. Save it? Y: save and quit, N: quit without saving, other: go on");
      return kKeyGoOn;
    case 0x0D:
      ok = BufferNewLine(b);
      break;
    case 0x08:
    case 0x7F:  // what most serial terminals send for Backspace
      ok = BufferBackspace(b);
      break;
    case kDelete:
      ok = BufferDelete(b);
      break;
    case kInsert:
      b->overwrite = !b->overwrite;
      break;
    default:
      if (key == 0x09 || (key >= 0x20 && key <= 0x7E)) {
        ok = BufferInsert(b, static_cast<char>(key));
      } else {
        BufferMove(b, key, page);
      }
  }
  if (!ok) ViewMessage(v, "Out of memory: the key was not applied");
  return kKeyGoOn;
}

uint32_t EditorRun(const char* name) {
  static Buffer buffer;
  static View view;
  if (!BufferInit(&buffer)) {
    ConsoleTextOut("editor: out of memory\r\n");
    return 1;
  }
  LoadResult loaded = EditorLoad(&buffer, name);
  if (loaded == kLoadNoMemory || loaded == kLoadError) {
    BufferFree(&buffer);
    ConsoleTextOut(loaded == kLoadNoMemory ? "editor: the file does not fit in memory, not opened: "
                                           : "editor: cannot read the file: ");
    ConsoleTextOut(name);
    ConsoleTextOut("\r\nPress a key.\r\n");
    ConsoleWaitKey();
    return 1;
  }
  ViewInit(&view, name);
  if (loaded == kLoadedNew) ViewMessage(&view, "New file");
  for (;;) {
    ViewDraw(&view, &buffer);
    if (EditorKey(&buffer, &view, ConsoleWaitKey()) == kKeyQuit) break;
  }
  BufferFree(&buffer);
  ConsoleDisableCursor();
  ConsoleClear();
  return 0;
}
