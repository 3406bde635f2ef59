// A pretend "Haldrune.lmd" for the boot menu's lookups: each test chooses which names the host offers.
#pragma once
#include <map>
#include <string>
#include <vector>
#include "menu.h"

struct FakeHost {
  bool loaded = true;                        // whether the loader module is found at all
  std::map<std::string, uint32_t> exports;   // offered names and their addresses
  std::vector<std::string> modules_asked;    // every name given to PeLdr_FindModule
  std::vector<std::string> names_asked;      // every name given to PeLdr_GetProcAddress
};

// The host the lookups answer from; tests assign a fresh one per case.
FakeHost& Host();

template <typename F>
uint32_t Address(F* function) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(function));
}
