// The key loop: editing keys go to the buffer, Ctrl+S save, Ctrl+Q quit (asking first when the text
// changed). The serial console decodes only the arrow keys, and a terminal may take Ctrl+S and Ctrl+Q
// for flow control, so every other key has a Ctrl letter as well (Ctrl+G lists them).
#include "editor.h"

namespace {
constexpr uint32_t kCtrlQ = 0x11, kCtrlS = 0x13, kCtrlW = 0x17, kCtrlX = 0x18, kCtrlG = 0x07, kF2 = 0x10C, kF3 = 0x10D;
constexpr uint32_t kInsert = 0x109, kDelete = 0x10A;

uint32_t Alias(uint32_t key) {
  switch (key) {
    case 0x01: return 0x107;  // Ctrl+A Home
    case 0x05: return 0x108;  // Ctrl+E End
    case 0x12: return 0x105;  // Ctrl+R Page Up
    case 0x03: return 0x106;  // Ctrl+C Page Down
    case 0x04: return kDelete;  // Ctrl+D
    case 0x16: return kInsert;  // Ctrl+V
    case kCtrlW: case kF2: return kCtrlS;
    case kCtrlX: case kF3: return kCtrlQ;
    default: return key;
  }
}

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
  key = Alias(key);
  bool ok = true;
  uint32_t page = v->rows > 2 ? v->rows - 2 : 1;
  switch (key) {
    case kCtrlG:
      ViewMessage(v, "^A Home ^E End ^R PgUp ^C PgDn ^D Del ^V Ins ^W/^S Save ^X/^Q Quit");
      return kKeyGoOn;
    case kCtrlS:
      Save(b, v);
      return kKeyGoOn;
    case kCtrlQ:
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
  ConsoleInvMode(0);  // a redraw may leave the terminal in inverse
  ConsoleDisableCursor();
  ConsoleClear();
  return 0;
}
