// editor.lmd: a full-screen text editor, started as "-ff NAME".
#include "editor.h"

static bool Same(const char* a, const char* b) {
  while (*a && *a == *b) ++a, ++b;
  return *a == *b;
}

extern "C" uint32_t ModuleMain(ModuleArgs* args) {
  if (args->argc != 2 || !Same(args->argv[0], "-ff") || !args->argv[1][0]) {
    ConsoleTextOut("usage: editor.lmd -ff NAME\r\n");
    return 1;
  }
  return EditorRun(args->argv[1]);
}
