// Shared by the fuzz drivers of text formats: command-line handling and a mutator that mixes random
// bytes, format tokens, cuts, splices from other inputs and long runs of one filler byte.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

typedef std::vector<uint8_t> FuzzInput;

struct FuzzOptions {
  uint64_t runs;
  uint32_t seed;
};

// -runs=N -seed=S and corpus files; false (after a message) when a corpus file cannot be read.
inline bool ParseFuzzOptions(const char* name, int argc, char** argv, uint64_t default_runs, FuzzOptions* out,
                             std::vector<FuzzInput>* corpus) {
  out->runs = default_runs;
  out->seed = static_cast<uint32_t>(time(nullptr));
  for (int i = 1; i < argc; ++i) {
    if (strncmp(argv[i], "-runs=", 6) == 0) {
      out->runs = strtoull(argv[i] + 6, nullptr, 10);
    } else if (strncmp(argv[i], "-seed=", 6) == 0) {
      out->seed = static_cast<uint32_t>(strtoul(argv[i] + 6, nullptr, 10));
    } else {
      std::ifstream f(argv[i], std::ios::binary);
      if (!f) {
        fprintf(stderr, "%s: cannot read %s\n", name, argv[i]);
        return false;
      }
      corpus->emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
  }
  printf("%s: seed %u, %zu corpus inputs, %llu mutations\n", name, out->seed, corpus->size(),
         static_cast<unsigned long long>(out->runs));
  fflush(stdout);
  return true;
}

struct TextMutation {
  const char* const* tokens;  // "\0" stands for a NUL byte
  size_t token_count;
  size_t filler_max;          // longest run of one filler byte
  const char* fillers;        // the filler bytes to choose from
  size_t max_input;
};

inline FuzzInput MutateText(const std::vector<FuzzInput>& corpus, std::mt19937& rng, const TextMutation& m) {
  FuzzInput d = corpus[rng() % corpus.size()];
  int steps = 1 + static_cast<int>(rng() % 8);
  for (int s = 0; s < steps; ++s) {
    size_t at = d.empty() ? 0 : rng() % (d.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (!d.empty()) d[rng() % d.size()] = static_cast<uint8_t>(rng());
        break;
      case 1: {
        const char* t = m.tokens[rng() % m.token_count];
        size_t n = t[0] ? strlen(t) : 1;
        d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), t, t + n);
        break;
      }
      case 2:
        if (!d.empty()) d.erase(d.begin() + static_cast<std::ptrdiff_t>(rng() % d.size()), d.end());
        break;
      case 3: {
        const FuzzInput& other = corpus[rng() % corpus.size()];
        if (other.empty()) break;
        size_t from = rng() % other.size();
        size_t n = std::min<size_t>(other.size() - from, 1 + rng() % 2000);
        d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), other.begin() + static_cast<std::ptrdiff_t>(from),
                 other.begin() + static_cast<std::ptrdiff_t>(from + n));
        break;
      }
      case 4:
        d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), 1 + rng() % m.filler_max,
                 static_cast<uint8_t>(m.fillers[rng() % strlen(m.fillers)]));
        break;
      default:
        if (d.size() > 1) d.erase(d.begin() + static_cast<std::ptrdiff_t>(rng() % d.size()));
        break;
    }
  }
  if (d.size() > m.max_input) d.resize(m.max_input);
  return d;
}
