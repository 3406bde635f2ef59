// The exported heap of modules: the pool operations on the user pool.
#include "loader/memory/memory.h"

void* MallocHigh(uint32_t size) { return PoolAlloc(UserPool(), size); }

void* CallocHigh(uint32_t count, uint32_t size) { return PoolCalloc(UserPool(), count, size); }

void* ReallocHigh(void* block, uint32_t size) { return PoolRealloc(UserPool(), block, size); }

void FreeHigh(void* block) { PoolFree(UserPool(), block); }

uint32_t _msize(void* block) { return PoolBlockSize(UserPool(), block); }

uint32_t GetFreeMemoryHigh() { return PoolFreeTotal(UserPool()); }

uint32_t GetLargestFreeMemoryHigh() { return PoolLargestFree(UserPool()); }

// Kept for modules written against memory protection that this loader never had.
uint32_t ProtectHigh() { return 0; }
uint32_t UnProtectHigh() { return 0; }
void* HWM_GetApi() { return nullptr; }
