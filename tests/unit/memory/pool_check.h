// Independent checkers of a pool region and of the free-block tree, used after every operation.
#pragma once
#include <stdint.h>
#include <set>
#include <string>
#include <vector>
#include "loader/memory/free_tree.h"
#include "loader/memory/memory.h"

struct WalkedBlock {
  uint32_t addr, size, status;
};

inline uint32_t Addr(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }
inline void* Ptr(uint32_t a) { return reinterpret_cast<void*>(static_cast<uintptr_t>(a)); }
inline uint32_t& WordAt(uint32_t a) { return *static_cast<uint32_t*>(Ptr(a)); }

// Checks the red-black and ordering rules, the parent links and the same-size lists; collects
// every node's address.
// Empty string when sound, otherwise what is wrong.
std::string CheckTree(FreeNode* root, std::set<uint32_t>* nodes, int* height = nullptr);
// Walks the whole region (end words, header = footer, status, no two free neighbours), checks the
// tree and that it holds exactly the free blocks. Collects the blocks in address order.
std::string CheckPool(const MemoryPool& pool, std::vector<WalkedBlock>* blocks = nullptr);
