// The module lookups the menu uses, answered from the test's table instead of the module list.
#include "fake_host.h"

namespace {
char g_record;  // the handle the fake hands out; never looked into
ModuleRecord* Record() { return reinterpret_cast<ModuleRecord*>(&g_record); }
}  // namespace

FakeHost& Host() {
  static FakeHost host;
  return host;
}

ModuleRecord* PeLdr_FindModule(const char* name) {
  Host().modules_asked.push_back(name ? name : "(null)");
  return Host().loaded && name && std::string(name) == HALDRUNE_MODULE_NAME ? Record() : nullptr;
}

uint32_t PeLdr_GetProcAddress(ModuleRecord* module, const char* symbol) {
  Host().names_asked.push_back(symbol ? symbol : "(null)");
  if (module != Record() || !symbol) return 0;
  auto it = Host().exports.find(symbol);
  return it == Host().exports.end() ? 0 : it->second;
}
