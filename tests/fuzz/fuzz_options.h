// Shared by the plain fuzz drivers: -runs=N, -seed=S and corpus files or folders.
#pragma once
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <algorithm>
#include <string>
#include <vector>

typedef std::vector<uint8_t> FuzzInput;

struct FuzzOptions {
  uint64_t runs;
  uint32_t seed;
};

// A corpus file, or every file in a folder tree (names starting with '.' left out), each cut to
// max_input bytes. False when path or a file in it cannot be read.
inline bool AddCorpusPath(const std::string& path, size_t max_input, std::vector<FuzzInput>* corpus) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    DIR* dir = opendir(path.c_str());
    if (!dir) return false;
    bool ok = true;
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ok = AddCorpusPath(path + "/" + e->d_name, max_input, corpus) && ok;
    }
    closedir(dir);
    return ok;
  }
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return false;
  FuzzInput data;
  uint8_t chunk[65536];
  size_t n;
  while (data.size() < max_input && (n = fread(chunk, 1, sizeof(chunk), f)) > 0) {
    data.insert(data.end(), chunk, chunk + std::min(n, max_input - data.size()));
  }
  fclose(f);
  corpus->push_back(data);
  return true;
}

// Reads the command line; false (after a message) when a corpus path cannot be read.
inline bool ParseFuzzOptions(const char* name, int argc, char** argv, uint64_t default_runs, size_t max_input,
                             FuzzOptions* out, std::vector<FuzzInput>* corpus) {
  out->runs = default_runs;
  out->seed = static_cast<uint32_t>(time(nullptr));
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "-runs=", 6) == 0) {
      out->runs = strtoull(argv[i] + 6, nullptr, 10);
    } else if (strncmp(argv[i], "-seed=", 6) == 0) {
      out->seed = static_cast<uint32_t>(strtoul(argv[i] + 6, nullptr, 10));
    } else if (!AddCorpusPath(argv[i], max_input, corpus)) {
      fprintf(stderr, "%s: cannot read %s\n", name, argv[i]);
      return false;
    }
  }
  printf("%s: seed %u, %zu corpus inputs, %llu mutations\n", name, out->seed, corpus->size(),
         static_cast<unsigned long long>(out->runs));
  fflush(stdout);
  return true;
}
