#include "pool_check.h"
#include <sstream>

namespace {
struct TreeWalk {
  std::set<uint32_t>* nodes;
  std::ostringstream err;
  int max_depth = 0;

  // Returns the black height of the subtree; sizes must lie strictly between lo and hi.
  int Visit(FreeNode* n, uint32_t parent, uint64_t lo, uint64_t hi, bool parent_red, int depth) {
    if (n == nullptr) return 1;
    if (depth > max_depth) max_depth = depth;
    uint32_t a = FreeNodeAddr(n);
    if (!nodes->insert(a).second) { err << "node " << a << " reached twice; "; return 0; }
    bool red = (n->flags & FREE_NODE_RED) != 0;
    if (n->flags & FREE_NODE_DETACHED) err << "tree node " << a << " is marked detached; ";
    if ((n->flags & FREE_NODE_PARENT) != parent) {
      err << "node " << a << " names parent " << (n->flags & FREE_NODE_PARENT) << " instead of " << parent << "; ";
    }
    if (n->prev != 0) err << "tree node " << a << " has a prev link; ";
    if (n->size <= lo || n->size >= hi) err << "size " << n->size << " out of order at " << a << "; ";
    if (red && parent_red) err << "red node " << a << " under a red parent; ";
    uint32_t prev = a;
    for (uint32_t m = n->next; m != 0; m = FreeNodeAt(m)->next) {
      FreeNode* mn = FreeNodeAt(m);
      if (!nodes->insert(m).second) { err << "list member " << m << " reached twice; "; break; }
      if (mn->size != n->size) err << "list member " << m << " of size " << mn->size << " behind " << n->size << "; ";
      if (mn->prev != prev) err << "list member " << m << " has a wrong prev link; ";
      if (mn->flags != 0) err << "list member " << m << " has flags " << mn->flags << "; ";
      prev = m;
    }
    int l = Visit(FreeNodeAt(n->link[0]), a, lo, n->size, red, depth + 1);
    int r = Visit(FreeNodeAt(n->link[1]), a, n->size, hi, red, depth + 1);
    if (l != r) err << "black heights " << l << " and " << r << " below " << a << "; ";
    return l + (red ? 0 : 1);
  }
};
}  // namespace

std::string CheckTree(FreeNode* root, std::set<uint32_t>* nodes, int* height) {
  TreeWalk w;
  std::set<uint32_t> local;
  w.nodes = nodes != nullptr ? nodes : &local;
  if (root != nullptr && (root->flags & FREE_NODE_RED)) w.err << "red root; ";
  w.Visit(root, 0, 0, uint64_t(1) << 32, false, 1);
  if (height != nullptr) *height = w.max_depth;
  return w.err.str();
}

std::string CheckPool(const MemoryPool& pool, std::vector<WalkedBlock>* blocks) {
  std::ostringstream err;
  uint32_t h0 = ((pool.start + 3) & ~3u) + 8;
  uint32_t end = (pool.start + pool.length) & ~3u;
  if (WordAt(h0 - 8) != 0) err << "front end word is " << WordAt(h0 - 8) << "; ";
  std::set<uint32_t> free_blocks;
  uint32_t u = h0 + 4;
  bool prev_free = false;
  for (int guard = 0;; ++guard) {
    if (guard > 10000000 || u - 4 > end - 8) { err << "walk left the region at " << u << "; "; break; }
    uint32_t s = WordAt(u - 4);
    if (s == 0) {
      if (u - 4 != end - 8) err << "end word at " << u - 4 << " instead of " << end - 8 << "; ";
      break;
    }
    if (s > end - u || end - u - s < 16) { err << "block " << u << " of size " << s << " overruns; "; break; }
    uint32_t footer = WordAt(u + s), status = WordAt(u + s + 4);
    if (footer != s) err << "block " << u << ": header " << s << " footer " << footer << "; ";
    if (status > 2) err << "block " << u << ": status " << status << "; ";
    if (status == 1) {
      if (prev_free) err << "free block " << u << " follows a free block; ";
      if (s < POOL_MIN_PAYLOAD) err << "free block " << u << " of size " << s << "; ";
      if (FreeNodeAt(u)->size != s) err << "free block " << u << " node size " << FreeNodeAt(u)->size << "; ";
      free_blocks.insert(u);
    }
    if (blocks != nullptr) blocks->push_back({u, s, status});
    prev_free = status == 1;
    u += s + 12;
  }
  std::set<uint32_t> nodes;
  int height = 0;
  err << CheckTree(pool.root, &nodes, &height);
  if (height > FREE_TREE_MAX_DEPTH) err << "tree height " << height << "; ";
  if (nodes != free_blocks) err << "tree holds " << nodes.size() << " blocks, region " << free_blocks.size() << " free; ";
  return err.str();
}
