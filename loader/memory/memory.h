// Subsystem 8: memory. Three boundary-tag pools of one design (low, kernel, user), the BIOS memory
// probe and pool set-up at start-up, the exported high heap on the user pool and the memory test.
//
// Block layout in a pool region (u32 words, U = the address handed out, S = payload size):
//   U-4 header S | U .. U+S-1 payload | U+S footer S | U+S+4 status | U+S+8 next block's header.
// A zero word stands where the first block's predecessor footer and the last block's successor
// header would be. None of the pool operations sets an error code.
#pragma once
#include <stdint.h>
#include "loader/base/bootinfo.h"
#include "sdk/haldrune/memory.h"

struct FreeNode;

#define POOL_BLOCK_OVERHEAD 12u  // header, footer and status
#define POOL_MIN_PAYLOAD 24u     // room for the tree node of a free block
#define POOL_STATUS_ALLOCATED 0u
#define POOL_STATUS_FREE 1u
#define POOL_STATUS_RESERVED 2u

struct MemoryPool {
  FreeNode* root;   // tree of free blocks, null when none is free
  uint32_t start;   // region start address
  uint32_t length;  // region length in bytes
};

// 1, or 0 when the region cannot hold one block (length 48 or less); the pool is empty then.
int PoolInit(MemoryPool* pool, uint32_t start, uint32_t length);
void* PoolAlloc(MemoryPool* pool, uint32_t size);
// count * size zeroed bytes; null when the product does not fit in 32 bits.
void* PoolCalloc(MemoryPool* pool, uint32_t count, uint32_t size);
// Always moves the block. Size 0, no room, or an old address that is no allocated block of this
// pool: null, and the old block stays as it was.
void* PoolRealloc(MemoryPool* pool, void* old, uint32_t size);
// Ignores null, blocks already free, reserved blocks and addresses that are no block of this pool.
void PoolFree(MemoryPool* pool, void* block);
// Payload size of a block of this pool, 0 for anything else.
uint32_t PoolBlockSize(const MemoryPool* pool, const void* block);
uint32_t PoolFreeTotal(const MemoryPool* pool);
uint32_t PoolLargestFree(const MemoryPool* pool);
// Takes [address, address + length) out of one free block as a reserved block that never merges;
// its bookkeeping words lie outside the range. 0 when no free block holds the range (or length 0).
int PoolReserve(MemoryPool* pool, uint32_t address, uint32_t length);

// Result of the BIOS memory probe: kind 0 = one entry (base 0, length = extended memory size),
// kind 1 = the usable entries of INT 15h E820, as it returned them.
#define MEMORY_MAP_SIZE_ONLY 0u
#define MEMORY_MAP_E820 1u
#define MEMORY_MAP_MAX_ENTRIES 5
struct MemoryMapEntry {
  uint32_t base_low, base_high, length_low, length_high, type;
};
static_assert(sizeof(MemoryMapEntry) == 20, "E820 entry layout");
struct MemoryMap {
  uint32_t kind;
  uint32_t count;
  MemoryMapEntry entries[MEMORY_MAP_MAX_ENTRIES];
};
void MemoryProbe(MemoryMap* map);

#define LOW_POOL_START 0x48000u
#define USER_POOL_KERNEL_RESERVE 0x119000u  // what the user pool leaves to the kernel pool

MemoryPool* LowPool();
MemoryPool* KernelPool();
MemoryPool* UserPool();
// Start-up: low pool from INT 12h, the probe and the kernel pool, the user pool inside it. False
// when one of the pools could not be built (it stays empty).
bool MemoryInit(const BootInfo& info);
// The end of the highest memory start-up put in a pool (0 before). GetPhysicalMemorySize counts only
// usable bytes, so it lies below the addresses at the top of memory.
uint32_t MemoryEnd();
// The figures of the start-up log lines.
struct MemoryFigures {
  uint32_t low_free, low_largest, kernel_free, kernel_largest, user_free;
};
MemoryFigures MemoryStartupFigures();
// End of a module run: everything in the user pool is gone at once.
void UserPoolReset();

