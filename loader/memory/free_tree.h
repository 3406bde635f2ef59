// The red-black tree of free blocks, ordered by payload size. A node lives in the first 24 payload
// bytes of its free block; each size is in the tree once, further blocks of that size hang in a
// doubly linked list behind its node. A tree node's flag word also holds its parent's address, so
// a known node leaves the tree without a search from the root.
#pragma once
#include <stdint.h>

// All fields are plain words so that the pool's own word accesses and the node's never disagree on
// type. Links are addresses, 0 for none.
struct FreeNode {
  uint32_t flags;    // tree node: parent address | FREE_NODE_RED; list member 0; FREE_NODE_DETACHED
  uint32_t size;     // payload size, the key
  uint32_t link[2];  // smaller sizes, larger sizes
  uint32_t next;     // next free block of the same size
  uint32_t prev;     // previous block of the same size (the tree node for the first); 0 in a tree node
};
static_assert(sizeof(FreeNode) == 24, "a free block's node fills its minimum payload");

#define FREE_NODE_RED 1u
// Set on a free block whose insertion failed: it is in neither the tree nor a list.
#define FREE_NODE_DETACHED 2u
// The parent's address in a tree node's flag word (nodes are 4-byte aligned); 0 at the root.
#define FREE_NODE_PARENT (~3u)
// Deepest position (1 = root) at which an insertion may place a new node.
#define FREE_TREE_MAX_DEPTH 32

inline FreeNode* FreeNodeAt(uint32_t addr) { return reinterpret_cast<FreeNode*>(static_cast<uintptr_t>(addr)); }
inline uint32_t FreeNodeAddr(const FreeNode* n) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(n)); }

// Adds a node whose size is set. Fails, marking the node detached, when a new size would have to go
// deeper than FREE_TREE_MAX_DEPTH; a size already present always fits (it joins that size's list).
bool FreeTreeInsert(FreeNode** root, FreeNode* node);
// Takes a tree node (no list member, not detached) out of the tree; the first block of its list,
// if any, takes its place.
void FreeTreeRemoveNode(FreeNode** root, FreeNode* node);

// The pool calls the next two on every allocation and free, so they are inline.

// Takes out a node of this tree (tree node or list member) or clears a detached one. Removing a
// tree node that has a list puts the first list member in its place.
inline void FreeTreeRemove(FreeNode** root, FreeNode* n) {
  if (n->flags & FREE_NODE_DETACHED) {
    n->flags = 0;
  } else if (n->prev != 0) {
    uint32_t next = n->next;
    FreeNodeAt(n->prev)->next = next;
    if (next != 0) FreeNodeAt(next)->prev = n->prev;
  } else {
    FreeTreeRemoveNode(root, n);
  }
}

// The tree node of exactly key, or else of the smallest size above key; null if every size is
// smaller. It stays in the tree.
inline FreeNode* FreeTreeFit(FreeNode* root, uint32_t key) {
  uint32_t best = 0;  // the last node where the descent turned left
  for (uint32_t a = FreeNodeAddr(root); a != 0;) {
    FreeNode* p = FreeNodeAt(a);
    uint32_t ps = p->size;
    if (ps == key) return p;
    // Left turn: a is the best fit so far. Both selects as cmov: the compiler made the second a
    // branch, which mispredicts every other level.
    uint32_t next = p->link[0];
    asm("cmpl %[size], %[key]\n\t"
        "cmovbe %[node], %[best]\n\t"
        "cmova %[right], %[next]"
        : [best] "+r"(best), [next] "+r"(next)
        : [key] "r"(key), [size] "r"(ps), [node] "r"(a), [right] "rm"(p->link[1])
        : "cc");
    a = next;
  }
  return FreeNodeAt(best);
}
// Gives node, which FreeTreeFit returned for key, the smaller size: in place when size >= key and no
// list hangs behind it (no other size lies in [key, node's size), so the order holds), else by
// taking it out and inserting it again. False when that insertion fails; node is detached then.
bool FreeTreeShrinkFit(FreeNode** root, FreeNode* node, uint32_t key, uint32_t size);
// The node of the largest size, null for an empty tree.
FreeNode* FreeTreeLargest(FreeNode* root);
// Calls fn for every node, list members included, until it returns true; returns that node or null.
typedef bool (*FreeNodeVisitor)(FreeNode* node, void* context);
FreeNode* FreeTreeFind(FreeNode* root, FreeNodeVisitor fn, void* context);
