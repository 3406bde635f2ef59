// Boundary-tag pools: blocks carry their size at both ends and a status word, so freeing merges with
// both neighbours in constant time; free blocks are found by size through the tree.
#include "loader/base/lib.h"
#include "loader/memory/free_tree.h"
#include "loader/memory/memory.h"

namespace {
// Largest request that still leaves n + 47 representable.
const uint32_t kMaxRequest = 0xFFFFFFFFu - 48;

inline uint32_t& Word(uint32_t addr) { return *reinterpret_cast<uint32_t*>(static_cast<uintptr_t>(addr)); }
inline uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
inline void* Ptr(uint32_t addr) { return reinterpret_cast<void*>(static_cast<uintptr_t>(addr)); }
inline uint32_t RegionEnd(const MemoryPool* pool) { return (pool->start + pool->length) & ~3u; }

// Writes a block's header and footer.
inline void SetTags(uint32_t u, uint32_t size) {
  Word(u - 4) = size;
  Word(u + size) = size;
}

inline void SetBlock(uint32_t u, uint32_t size, uint32_t status) {
  SetTags(u, size);
  Word(u + size + 4) = status;
}

// Puts free block u, whose tags are set, into the tree; if that fails it stays free, detached, and
// still merges.
void InsertFree(MemoryPool* pool, uint32_t u, uint32_t size) {
  FreeNode* n = FreeNodeAt(u);
  n->size = size;
  FreeTreeInsert(&pool->root, n);
}

void AddFree(MemoryPool* pool, uint32_t u, uint32_t size) {
  SetBlock(u, size, POOL_STATUS_FREE);
  InsertFree(pool, u, size);
}

// Whether u is the payload address of a block in this pool's region; gives its size and status.
// Guards the exports against addresses that belong to another pool or to no pool at all.
bool FindBlock(const MemoryPool* pool, uint32_t u, uint32_t* size, uint32_t* status) {
  uint32_t end = RegionEnd(pool);
  if (pool->length == 0 || (u & 3) != 0 || u < pool->start + 12 || u >= end) return false;
  uint32_t s = Word(u - 4);
  if (s == 0 || (s & 3) != 0 || s > end - u || end - u - s < 16) return false;  // status, next header fit
  if (Word(u + s) != s) return false;
  uint32_t st = Word(u + s + 4);
  if (st > POOL_STATUS_RESERVED) return false;
  *size = s;
  *status = st;
  return true;
}

// Frees allocated block u of size s, merging it with free neighbours.
inline void FreeBlock(MemoryPool* pool, uint32_t u, uint32_t s) {
  // Merged on both sides, the block's own tags stay behind inside the free block: this status
  // makes a second free of it find a free block and leave it alone.
  Word(u + s + 4) = POOL_STATUS_FREE;
  uint32_t prev_size = Word(u - 12);
  if (prev_size != 0 && (Word(u - 8) & 1) != 0) {
    uint32_t pu = u - 12 - prev_size;
    FreeTreeRemove(&pool->root, FreeNodeAt(pu));
    s = prev_size + s + 12;
    u = pu;
  }
  uint32_t next_size = Word(u + s + 8);
  if (next_size != 0 && (Word(u + s + 16 + next_size) & 1) != 0) {
    FreeTreeRemove(&pool->root, FreeNodeAt(u + s + 12));
    s = s + next_size + 12;
  }
  // The status after the merged block is this block's or the next one's: free either way.
  SetTags(u, s);
  InsertFree(pool, u, s);
}

bool AddSize(FreeNode* n, void* context) {
  *static_cast<uint32_t*>(context) += n->size;
  return false;
}

// Copies n bytes between payloads (both 4-byte aligned, not overlapping): whole words with one
// string move, then the last 0 to 3 bytes. Measured faster than the sim's C library memcpy for
// these sizes, and not slowed on older processors whose byte string moves are slow.
void CopyPayload(void* dst, const void* src, uint32_t n) {
  uint32_t words = n >> 2;
  asm volatile("rep movsl" : "+D"(dst), "+S"(src), "+c"(words) : : "memory");
  uint8_t* d = static_cast<uint8_t*>(dst);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  for (uint32_t i = 0; i < (n & 3); ++i) d[i] = s[i];
}

struct RangeQuery { uint32_t lo, hi; };
bool HoldsRange(FreeNode* n, void* context) {
  const RangeQuery* q = static_cast<const RangeQuery*>(context);
  uint32_t u = FreeNodeAddr(n);
  return u <= q->lo && q->hi <= u + n->size;
}
}  // namespace

int PoolInit(MemoryPool* pool, uint32_t start, uint32_t length) {
  pool->root = nullptr;
  pool->start = start;
  pool->length = length;
  if (length <= 48 || start > 0xFFFFFFFFu - length) return 0;
  uint32_t h0 = ((start + 3) & ~3u) + 8;  // the front zero word at h0 - 8 and its status stay inside
  uint32_t end = RegionEnd(pool);         // an unaligned end would misalign every later block
  if (end < h0 + 20 + POOL_MIN_PAYLOAD) return 0;
  uint32_t s0 = end - h0 - 20;
  Word(h0 - 8) = 0;
  Word(h0 - 4) = 0;
  Word(end - 8) = 0;
  AddFree(pool, h0 + 4, s0);
  return 1;
}

void* PoolAlloc(MemoryPool* pool, uint32_t size) {
  uint32_t n = size < POOL_MIN_PAYLOAD ? POOL_MIN_PAYLOAD : size;
  if (n > kMaxRequest) return nullptr;
  uint32_t key = n + 15;
  FreeNode* b = FreeTreeFit(pool->root, key);
  if (b == nullptr) return nullptr;
  uint32_t u = FreeNodeAddr(b);
  uint32_t s = b->size;
  // The block's end words are written last and are rarely cached: fetch them while the tree works.
  __builtin_prefetch(Ptr(u + s), 1);
  if (s > n + 47) {
    // The allocated part is the top end, so the free part keeps its header and stays put.
    uint32_t h2 = (u + s - n - 7) & ~3u;
    uint32_t a = u + s - 4 - h2;
    uint32_t rest = s - a - 12;
    if (!FreeTreeShrinkFit(&pool->root, b, key, rest)) {
      FreeTreeRemove(&pool->root, b);
      AddFree(pool, u, s);
      return nullptr;
    }
    SetBlock(u, rest, POOL_STATUS_FREE);
    SetBlock(h2 + 4, a, POOL_STATUS_ALLOCATED);
    return Ptr(h2 + 4);
  }
  FreeTreeRemoveNode(&pool->root, b);  // a fit is a tree node
  Word(u + s + 4) = POOL_STATUS_ALLOCATED;
  return Ptr(u);
}

void* PoolCalloc(MemoryPool* pool, uint32_t count, uint32_t size) {
  if (size != 0 && count > 0xFFFFFFFFu / size) return nullptr;
  uint32_t bytes = count * size;
  void* p = PoolAlloc(pool, bytes);
  if (p != nullptr) memset(p, 0, bytes);
  return p;
}

void* PoolRealloc(MemoryPool* pool, void* old, uint32_t size) {
  if (size == 0) return nullptr;
  uint32_t old_size = 0, status = 0;
  if (old != nullptr && (!FindBlock(pool, Addr(old), &old_size, &status) || status != POOL_STATUS_ALLOCATED)) {
    return nullptr;
  }
  if (old != nullptr) {
    // The free at the end reads the status after the next block, rarely cached: fetch it while
    // allocating and copying. The next header lies inside the region (FindBlock checked).
    uint32_t next = Addr(old) + old_size + 8;
    __builtin_prefetch(Ptr(next + 8 + Word(next)));
  }
  uint32_t copy = size < old_size ? size : old_size;
  void* p = PoolAlloc(pool, size);
  if (p == nullptr || old == nullptr) return p;
  CopyPayload(p, old, copy);
  FreeBlock(pool, Addr(old), old_size);
  return p;
}

void PoolFree(MemoryPool* pool, void* block) {
  uint32_t u = Addr(block), s, status;
  if (block == nullptr || !FindBlock(pool, u, &s, &status) || status != POOL_STATUS_ALLOCATED) return;
  FreeBlock(pool, u, s);
}

uint32_t PoolBlockSize(const MemoryPool* pool, const void* block) {
  uint32_t s, status;
  return FindBlock(pool, Addr(block), &s, &status) ? s : 0;
}

uint32_t PoolFreeTotal(const MemoryPool* pool) {
  uint32_t total = 0;
  FreeTreeFind(pool->root, AddSize, &total);
  return total;
}

uint32_t PoolLargestFree(const MemoryPool* pool) {
  FreeNode* n = FreeTreeLargest(pool->root);
  return n != nullptr ? n->size : 0;
}

int PoolReserve(MemoryPool* pool, uint32_t address, uint32_t length) {
  if (length == 0 || address > 0xFFFFFFFFu - 3 - length) return 0;
  // The reserved payload runs from lo to its footer at hi: header below the range, footer above.
  RangeQuery q = {address & ~3u, (address + length + 3) & ~3u};
  FreeNode* b = FreeTreeFind(pool->root, HoldsRange, &q);
  if (b == nullptr) return 0;
  uint32_t u = FreeNodeAddr(b);
  uint32_t s = b->size;
  FreeTreeRemove(&pool->root, b);
  // A front or back part too small to be a free block becomes part of the reserved block.
  uint32_t lo = q.lo, hi = q.hi;
  if (lo - u >= 12 + POOL_MIN_PAYLOAD) {
    AddFree(pool, u, lo - 12 - u);
  } else {
    lo = u;
  }
  if (u + s - hi >= 12 + POOL_MIN_PAYLOAD) {
    AddFree(pool, hi + 12, u + s - hi - 12);
  } else {
    hi = u + s;
  }
  SetBlock(lo, hi - lo, POOL_STATUS_RESERVED);
  return 1;
}
