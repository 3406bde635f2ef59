// Shared by the fuzz targets that drive code waiting for keys: a script of key codes typed into the
// key queue at every timer tick while the code waits, so scripts longer than the queue get through.
// After the script an ending sequence is typed again and again, so that any prompt returns; code
// still waiting after the last round hangs, which is a finding.
#pragma once
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <utility>
#include <vector>

#include "loader/console/input.h"
#include "loader/platform/hw.h"
#include "loader/platform/sim/simtest.h"

struct FuzzKeyFeed {
  std::vector<uint32_t> script;
  std::vector<uint32_t> ending;
  size_t next = 0;
  uint32_t rounds_left = 0;  // of the ending sequence
  uint32_t rounds_used = 0;
  uint32_t per_tick = KEY_QUEUE_SIZE;
};

inline FuzzKeyFeed& FuzzKeys() {
  static FuzzKeyFeed feed;
  return feed;
}

// The script goes in at up to per_tick keys a tick, as far as the queue takes them; the ending only
// once the queue ran dry, one round at a time, so a reader that took exactly its script never sees
// a key of the ending.
inline void FuzzKeysRefill() {
  FuzzKeyFeed& f = FuzzKeys();
  if (f.next < f.script.size()) {
    for (uint32_t n = f.per_tick; n && KeyQueueCount() < KEY_QUEUE_SIZE && f.next < f.script.size(); --n)
      KeyQueuePut(static_cast<uint16_t>(f.script[f.next++]));
    return;
  }
  if (KeyQueueCount()) return;
  if (!f.rounds_left) {
    fprintf(stderr, "fuzz: still waiting for keys after the script and its endings\n");
    abort();
  }
  for (uint32_t key : f.ending) KeyQueuePut(static_cast<uint16_t>(key));
  --f.rounds_left;
  ++f.rounds_used;
}

// Each timer tick tops the queue up: a waiting reader halts until the next tick.
inline void FuzzKeysHook(uint32_t irq, uint32_t* entry) {
  IrqEntry(irq, entry);
  if (irq == 0) FuzzKeysRefill();
}

// Starts a script; the queue is flushed first. rounds: how often the ending may be typed. per_tick:
// keys typed per timer tick at most; a terminal types no faster than its line carries the echo.
inline void FuzzKeysStart(std::vector<uint32_t> script, std::vector<uint32_t> ending, uint32_t rounds,
                          uint32_t per_tick = KEY_QUEUE_SIZE) {
  FuzzKeyFeed& f = FuzzKeys();
  f.per_tick = per_tick;
  f.script = std::move(script);
  f.ending = std::move(ending);
  f.next = 0;
  f.rounds_left = rounds;
  f.rounds_used = 0;
  KeyQueueFlush();
  SimSetIrqHook(FuzzKeysHook);
}

// True when the reader took its whole script and nothing of the ending.
inline bool FuzzKeysExactlyTaken() {
  const FuzzKeyFeed& f = FuzzKeys();
  return f.next == f.script.size() && f.rounds_used == 0 && KeyQueueCount() == 0;
}

inline void FuzzKeysStop() {
  SimSetIrqHook(nullptr);
  FuzzKeys().script.clear();
  KeyQueueFlush();
}
