// Test shell of the text-window runs (installed as twintest.lmd): it plays the window script in
// TWIN.SCR on a cleared screen and waits for a key at each "k" line, so that the test can read the
// screen and the serial terminal after every refresh. The result of every call goes to TWIN.LOG;
// then it deletes itself so that the shell loop ends.
//
// One command a line, fields split by single blanks, N a window name 0-15, text the rest of the line
// with \n for a line feed and \xHH for any byte:
//   c N FLAGS TOP LEFT HEIGHT WIDTH   create        d N   delete          o N   CloseHandle
//   p N TEXT                          print         m N ROW COLUMN TEXT    print at
//   v N ROW COLUMN                    cursor move   a N ATTRIBUTE      change attribute
//   x N  clear   l N ROW  clear line   u N  clear current line   z N  resize   r N  refresh
//   i  TWindowInit   k  wait for a key   w COLUMN ROW TEXT  console text there   # a comment
#include "haldrune.h"
#include "../common/print.h"

namespace {

constexpr uint32_t kNames = 16;
HandleHeader* g_window[kNames];
char g_log[4096];
uint32_t g_logged = 0;

void Log(int result) {
  if (g_logged < sizeof(g_log) - 1) g_log[g_logged++] = result ? '1' : '0';
}

const char* Field(const char* p, uint32_t* value) {
  *value = ParseUnsigned(p);
  while (*p && *p != ' ') ++p;
  return *p ? p + 1 : p;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The escapes of the rest of a line, in place.
char* Unescape(char* text) {
  char* out = text;
  for (const char* p = text; *p; ++p) {
    if (p[0] == '\\' && p[1] == 'n') {
      *out++ = '\n';
      ++p;
    } else if (p[0] == '\\' && p[1] == 'x' && HexDigit(p[2]) >= 0 && HexDigit(p[3]) >= 0) {
      *out++ = (char)(HexDigit(p[2]) * 16 + HexDigit(p[3]));
      p += 3;
    } else {
      *out++ = *p;
    }
  }
  *out = 0;
  return text;
}

void Run(char* line) {
  char op = line[0];
  if (op == 0 || op == '#') return;
  if (op == 'i') return TWindowInit();
  if (op == 'k') {
    ConsoleWaitKey();
    return;
  }
  uint32_t name, a, b, c, d, e;
  char* p = (char*)Field(line[1] ? line + 2 : line + 1, &name);  // a command without fields reads 0
  if (op == 'w') {  // console text over the windows: name is the column
    p = (char*)Field(p, &a);
    ConsoleMoveXY(name, a);
    return ConsoleTextOut(Unescape(p));
  }
  HandleHeader*& w = g_window[name % kNames];
  switch (op) {
    case 'c':
      p = (char*)Field(Field(Field(Field(p, &a), &b), &c), &d);
      Field(p, &e);
      w = TWindowCreate(a, b, c, d, e);
      return Log(w != 0);
    case 'd': return Log(TWindowDelete(w));
    case 'o': return Log(CloseHandle(w));
    case 'p': return Log(TWindowPrint(w, Unescape(p)));
    case 'm':
      p = (char*)Field(Field(p, &a), &b);
      return Log(TWindowMPrint(w, a, b, Unescape(p)));
    case 'v':
      Field(Field(p, &a), &b);
      return Log(TWindowCursorMove(w, a, b));
    case 'a':
      Field(p, &a);
      return Log(TWindowChangeAttr(w, a));
    case 'x': return Log(TWindowClear(w));
    case 'l':
      Field(p, &a);
      return Log(TWindowClearLine(w, a));
    case 'u': return Log(TWindowClearCurrentLine(w));
    case 'z': return Log(TWindowResize(w));
    case 'r': return Log(TWindowRefresh(w));
    default: Log(0);
  }
}

bool WriteLog() {
  HandleHeader* file = FAT_Open(HALDRUNE_DEFAULT_DRIVE, "TWIN.LOG", FAT_OPEN_WRITE | FAT_OPEN_CREATE_NEW);
  if (!file) return false;
  bool ok = FAT_Write(file, g_log, g_logged) == g_logged;
  return FAT_Close(file) && ok;
}

}  // namespace

extern "C" uint32_t ModuleMain(ModuleArgs*) {
  HandleHeader* file = FAT_Open(HALDRUNE_DEFAULT_DRIVE, "TWIN.SCR", FAT_OPEN_READ);
  if (!file) {
    PrintLine("twintest: no script, error ", GetLastError());
    FAT_Delete(HALDRUNE_DEFAULT_DRIVE, "twintest.lmd");
    return 1;
  }
  uint32_t size = FAT_FileSize(file);
  char* script = (char*)MallocHigh(size + 1);
  uint32_t got = script ? FAT_Read(file, script, size) : 0;
  FAT_Close(file);
  if (!script || got != size) {
    ConsoleTextOut("twintest: cannot read the script\r\n");
    FAT_Delete(HALDRUNE_DEFAULT_DRIVE, "twintest.lmd");
    return 1;
  }
  script[size] = 0;
  ConsoleClear();
  ConsoleEnableCursor();
  TWindowInit();
  char* line = script;
  for (char* q = script;; ++q) {
    if (*q == '\r' || *q == '\n' || *q == 0) {
      bool last = *q == 0;
      *q = 0;
      Run(line);
      if (last) break;
      line = q + 1;
    }
  }
  for (HandleHeader* w : g_window) TWindowDelete(w);
  bool logged = WriteLog();
  FAT_Delete(HALDRUNE_DEFAULT_DRIVE, "twintest.lmd");
  ConsoleMoveXY(0, 24);
  ConsoleTextOut(logged ? "\r\ntwintest: done\r\n" : "\r\ntwintest: cannot write TWIN.LOG\r\n");
  return 0;
}
