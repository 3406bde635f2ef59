// Red-black tree of free blocks with an explicit path instead of parent links. Colour fix-ups are
// the usual ones; the same-size lists never change the tree's shape.
#include "loader/memory/free_tree.h"

namespace {
// A removal path runs from the head to the deepest node plus one rotation step. Any red-black tree
// that fits in 32-bit memory is less than 60 levels deep, so this never overflows.
const int kPathMax = 64;

struct Path {
  FreeNode* node[kPathMax];
  uint8_t dir[kPathMax];
};

inline FreeNode* N(uint32_t a) { return FreeNodeAt(a); }
inline uint32_t A(FreeNode* n) { return FreeNodeAddr(n); }
inline FreeNode* Child(const FreeNode* n, int d) { return N(n->link[d]); }
inline bool IsRed(uint32_t a) { return a != 0 && (N(a)->flags & FREE_NODE_RED) != 0; }
inline void SetBlack(FreeNode* n) { n->flags &= ~FREE_NODE_RED; }
inline void SetRed(FreeNode* n) { n->flags |= FREE_NODE_RED; }

// Removes tree node p; pa[0..k-1] and da[0..k-1] lead from the head to it.
void RemoveAt(FreeNode** pa, uint8_t* da, int k, FreeNode* p) {
  if (p->next != 0) {
    // The first block of the same size takes the node's place, colour and children.
    FreeNode* m = N(p->next);
    m->flags = p->flags & FREE_NODE_RED;
    m->link[0] = p->link[0];
    m->link[1] = p->link[1];
    m->prev = 0;
    pa[k - 1]->link[da[k - 1]] = A(m);
    return;
  }
  if (p->link[1] == 0) {
    pa[k - 1]->link[da[k - 1]] = p->link[0];
  } else {
    FreeNode* r = Child(p, 1);
    if (r->link[0] == 0) {
      r->link[0] = p->link[0];
      uint32_t t = r->flags;
      r->flags = p->flags;
      p->flags = t;
      pa[k - 1]->link[da[k - 1]] = A(r);
      da[k] = 1;
      pa[k++] = r;
    } else {
      // Put the in-order successor s in p's place.
      FreeNode* s;
      int j = k++;
      for (;;) {
        da[k] = 0;
        pa[k++] = r;
        s = Child(r, 0);
        if (s->link[0] == 0) break;
        r = s;
      }
      da[j] = 1;
      pa[j] = s;
      pa[j - 1]->link[da[j - 1]] = A(s);
      s->link[0] = p->link[0];
      r->link[0] = s->link[1];
      s->link[1] = p->link[1];
      uint32_t t = s->flags;
      s->flags = p->flags;
      p->flags = t;
    }
  }
  if (p->flags & FREE_NODE_RED) return;
  // A black node left: the subtree at pa[k-1]->link[da[k-1]] is one black short.
  for (;;) {
    uint32_t x = pa[k - 1]->link[da[k - 1]];
    if (IsRed(x)) {
      SetBlack(N(x));
      return;
    }
    if (k < 2) return;
    int d = da[k - 1];
    FreeNode* par = pa[k - 1];
    FreeNode* w = Child(par, !d);
    if (w->flags & FREE_NODE_RED) {
      SetBlack(w);
      SetRed(par);
      par->link[!d] = w->link[d];
      w->link[d] = A(par);
      pa[k - 2]->link[da[k - 2]] = A(w);
      pa[k] = par;
      da[k] = static_cast<uint8_t>(d);
      pa[k - 1] = w;
      k++;
      w = Child(par, !d);
    }
    if (!IsRed(w->link[0]) && !IsRed(w->link[1])) {
      SetRed(w);
    } else {
      if (!IsRed(w->link[!d])) {
        FreeNode* y = Child(w, d);
        SetBlack(y);
        SetRed(w);
        w->link[d] = y->link[!d];
        y->link[!d] = A(w);
        par->link[!d] = A(y);
        w = y;
      }
      w->flags = (w->flags & ~FREE_NODE_RED) | (par->flags & FREE_NODE_RED);
      SetBlack(par);
      SetBlack(Child(w, !d));
      par->link[!d] = w->link[d];
      w->link[d] = A(par);
      pa[k - 2]->link[da[k - 2]] = A(w);
      return;
    }
    k--;
  }
}
}  // namespace

bool FreeTreeInsert(FreeNode** root, FreeNode* n) {
  FreeNode head = {};
  head.link[0] = A(*root);
  FreeNode* pa[FREE_TREE_MAX_DEPTH];
  uint8_t da[FREE_TREE_MAX_DEPTH];
  pa[0] = &head;
  da[0] = 0;
  int k = 1;  // also the depth of p
  for (FreeNode* p = *root; p != nullptr;) {
    if (n->size == p->size) {
      // Same size: the new block goes right behind the tree node.
      n->flags = 0;
      n->link[0] = n->link[1] = 0;
      n->prev = A(p);
      n->next = p->next;
      if (p->next != 0) N(p->next)->prev = A(n);
      p->next = A(n);
      return true;
    }
    if (k == FREE_TREE_MAX_DEPTH) {
      n->flags = FREE_NODE_DETACHED;
      n->next = n->prev = 0;
      return false;
    }
    int d = n->size > p->size;
    pa[k] = p;
    da[k++] = static_cast<uint8_t>(d);
    p = Child(p, d);
  }
  n->flags = FREE_NODE_RED;
  n->link[0] = n->link[1] = 0;
  n->next = n->prev = 0;
  pa[k - 1]->link[da[k - 1]] = A(n);
  while (k >= 3 && (pa[k - 1]->flags & FREE_NODE_RED)) {
    FreeNode* g = pa[k - 2];
    int gd = da[k - 2];
    uint32_t uncle = g->link[!gd];
    if (IsRed(uncle)) {
      SetBlack(pa[k - 1]);
      SetBlack(N(uncle));
      SetRed(g);
      k -= 2;
      continue;
    }
    FreeNode* top = pa[k - 1];
    if (da[k - 1] != gd) {
      FreeNode* x = top;
      top = Child(x, !gd);
      x->link[!gd] = top->link[gd];
      top->link[gd] = A(x);
      g->link[gd] = A(top);
    }
    SetRed(g);
    SetBlack(top);
    g->link[gd] = top->link[!gd];
    top->link[!gd] = A(g);
    pa[k - 3]->link[da[k - 3]] = A(top);
    break;
  }
  *root = N(head.link[0]);
  SetBlack(*root);
  return true;
}

void FreeTreeRemove(FreeNode** root, FreeNode* n) {
  if (n->flags & FREE_NODE_DETACHED) {
    n->flags = 0;
    return;
  }
  if (n->prev != 0) {
    N(n->prev)->next = n->next;
    if (n->next != 0) N(n->next)->prev = n->prev;
    return;
  }
  FreeNode head = {};
  head.link[0] = A(*root);
  Path path;
  path.node[0] = &head;
  path.dir[0] = 0;
  int k = 1;
  FreeNode* p = *root;
  while (p != nullptr && p != n && k < kPathMax - 2) {
    int d = n->size > p->size;
    path.node[k] = p;
    path.dir[k++] = static_cast<uint8_t>(d);
    p = Child(p, d);
  }
  if (p != n) return;  // not in this tree
  RemoveAt(path.node, path.dir, k, n);
  *root = N(head.link[0]);
}

FreeNode* FreeTreeTakeFit(FreeNode** root, uint32_t key) {
  FreeNode head = {};
  head.link[0] = A(*root);
  Path path;
  path.node[0] = &head;
  path.dir[0] = 0;
  int k = 1;
  FreeNode* best = nullptr;
  int best_k = 0;
  for (FreeNode* p = *root; p != nullptr && k < kPathMax - 2;) {
    if (p->size >= key) {
      best = p;
      best_k = k;
      if (p->size == key) break;
    }
    int d = key > p->size;
    path.node[k] = p;
    path.dir[k++] = static_cast<uint8_t>(d);
    p = Child(p, d);
  }
  if (best == nullptr) return nullptr;
  RemoveAt(path.node, path.dir, best_k, best);
  *root = N(head.link[0]);
  return best;
}

FreeNode* FreeTreeLargest(FreeNode* root) {
  if (root == nullptr) return nullptr;
  while (root->link[1] != 0) root = Child(root, 1);
  return root;
}

FreeNode* FreeTreeFind(FreeNode* root, FreeNodeVisitor fn, void* context) {
  // Depth-first with an explicit stack: at most one pending right child per level.
  FreeNode* stack[kPathMax];
  int top = 0;
  FreeNode* p = root;
  while (p != nullptr || top > 0) {
    if (p == nullptr) p = stack[--top];
    for (FreeNode* m = p; m != nullptr; m = N(m->next)) {
      if (fn(m, context)) return m;
    }
    if (p->link[1] != 0 && top < kPathMax) stack[top++] = Child(p, 1);
    p = Child(p, 0);
  }
  return nullptr;
}
