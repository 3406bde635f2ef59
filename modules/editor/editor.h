// The text editor module: the text as lines, the screen, the key loop and the file.
#ifndef MODULES_EDITOR_EDITOR_H
#define MODULES_EDITOR_EDITOR_H
#include "haldrune.h"

// How a line ends; the last line of the text ends with nothing.
enum LineEnd : uint8_t { kEndNone = 0, kEndLf = 1, kEndCrLf = 2 };

struct Line {
  char* text;  // not NUL-terminated
  uint32_t length;
  uint32_t capacity;
  LineEnd end;
};

// The text being edited and the cursor within it (line, byte offset in the line).
struct Buffer {
  Line* lines;
  uint32_t count;
  uint32_t capacity;
  uint32_t row;
  uint32_t column;
  uint32_t want_x;       // display column the cursor keeps on vertical moves
  LineEnd new_end;       // what Enter ends a line with: the first end found in the file
  bool changed;
  bool overwrite;
};

// buffer.cpp. Every function that may allocate answers false when memory runs out, leaving the
// text as it was.
bool BufferInit(Buffer* b);
void BufferFree(Buffer* b);
// Appends raw file bytes; a trailing CR is held back until the next call or BufferFinishLoad.
bool BufferAppendBytes(Buffer* b, const char* data, uint32_t length);
bool BufferFinishLoad(Buffer* b);
uint32_t BufferByteSize(const Buffer* b);  // the size the text takes in a file
bool BufferInsert(Buffer* b, char c);      // typed character (overwrite mode replaces)
bool BufferNewLine(Buffer* b);
bool BufferBackspace(Buffer* b);
bool BufferDelete(Buffer* b);
void BufferMove(Buffer* b, uint32_t key, uint32_t page_rows);
uint32_t DisplayColumn(const Line* line, uint32_t column);  // tabs expanded
uint32_t ColumnAtDisplay(const Line* line, uint32_t x);

// file.cpp. The file is read whole or not at all, and saved whole: a power cut leaves the old or the
// new file. NAME.$$$ is the temporary file of earlier saves, taken up or dropped on load.
enum LoadResult { kLoaded, kLoadedNew, kLoadNoMemory, kLoadError };
LoadResult EditorLoad(Buffer* b, const char* name);
// nullptr when saved, else what went wrong (the file on disk is then the old one, or see the text).
const char* EditorSave(Buffer* b, const char* name);
void TempName(const char* name, char* temp, uint32_t size);  // NAME.EXT -> NAME.$$$

// view.cpp: a shadow of the screen, so that a redraw writes only the cells that changed.
enum { kMaxColumns = 80, kMaxRows = 50 };
struct View {
  uint32_t columns, rows;  // whole screen; the last row is the status line
  uint32_t top, left;      // first line and display column shown
  char cells[kMaxRows][kMaxColumns];
  uint8_t inverse[kMaxRows][kMaxColumns];
  bool known;              // the shadow matches the screen
  bool terminal_inverse;   // the attribute the last redraw left the terminal in
  const char* name;
  char message[kMaxColumns + 1];  // shown on the status line until the next key
  bool asking_quit;               // the status line asks whether to drop the changes
};
void ViewInit(View* v, const char* name);
void ViewDraw(View* v, const Buffer* b);
void ViewMessage(View* v, const char* text);

// keys.cpp
enum KeyResult { kKeyGoOn, kKeyQuit };
KeyResult EditorKey(Buffer* b, View* v, uint32_t key);
uint32_t EditorRun(const char* name);  // the key loop until quit; 0 on a normal end

#endif
