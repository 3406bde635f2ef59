// Shared by the fuzz drivers of text formats: a mutator that mixes random bytes, format tokens, cuts,
// splices from other inputs and long runs of one filler byte.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <algorithm>
#include <random>
#include <vector>
#include "tests/fuzz/fuzz_options.h"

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
