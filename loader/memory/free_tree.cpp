// Red-black tree of free blocks with parent links in the flag words. Colour fix-ups are the usual
// ones; the same-size lists never change the tree's shape.
#include "loader/memory/free_tree.h"

namespace {
// FreeTreeFind's stack: any red-black tree that fits in 32-bit memory is less than 60 levels deep.
const int kStackMax = 64;

inline FreeNode* N(uint32_t a) { return FreeNodeAt(a); }
inline uint32_t A(const FreeNode* n) { return FreeNodeAddr(n); }
inline FreeNode* Child(const FreeNode* n, int d) { return N(n->link[d]); }
inline uint32_t Parent(const FreeNode* n) { return n->flags & FREE_NODE_PARENT; }
inline bool IsRed(uint32_t a) { return a != 0 && (N(a)->flags & FREE_NODE_RED) != 0; }
inline void SetBlack(FreeNode* n) { n->flags &= ~FREE_NODE_RED; }
inline void SetRed(FreeNode* n) { n->flags |= FREE_NODE_RED; }
// Keeps the colour; a is a tree node or 0 for none.
inline void SetParent(uint32_t a, uint32_t parent) {
  if (a != 0) N(a)->flags = parent | (N(a)->flags & FREE_NODE_RED);
}
// Which way a descent turns is a coin toss for the branch predictor: tell the compiler so that it
// selects with cmov instead of branching.
#define COIN_TOSS(c) __builtin_expect_with_probability(!!(c), 1, 0.5)
// Child d of p, both links read alongside the size, so no load waits for the comparison.
inline uint32_t Select(const FreeNode* p, uint32_t d) {
  uint32_t left = p->link[0], right = p->link[1];
  return COIN_TOSS(d) ? right : left;
}

// Points the link that held old, a child of parent or the root, at now.
inline void Replace(FreeNode** root, uint32_t parent, uint32_t old, uint32_t now) {
  if (parent == 0) {
    *root = N(now);
  } else {
    FreeNode* p = N(parent);
    p->link[p->link[1] == old] = now;
  }
}

// Moves x down on side d; its child on the other side takes its place. Forced inline: on
// 32-bit x86 the call with its stack arguments costs about as much as the rotation.
__attribute__((always_inline)) inline void Rotate(FreeNode** root, FreeNode* x, int d) {
  FreeNode* y = Child(x, !d);
  uint32_t parent = Parent(x);
  x->link[!d] = y->link[d];
  SetParent(y->link[d], A(x));
  y->link[d] = A(x);
  y->flags = parent | (y->flags & FREE_NODE_RED);
  x->flags = A(y) | (x->flags & FREE_NODE_RED);
  Replace(root, parent, A(x), A(y));
}
}  // namespace

void FreeTreeRemoveNode(FreeNode** root, FreeNode* p) {
  uint32_t parent = Parent(p);
  if (p->next != 0) {
    // The first block of the same size takes the node's place, colour and children.
    FreeNode* m = N(p->next);
    m->flags = p->flags;
    m->link[0] = p->link[0];
    m->link[1] = p->link[1];
    m->prev = 0;
    SetParent(m->link[0], A(m));
    SetParent(m->link[1], A(m));
    Replace(root, parent, A(p), A(m));
    return;
  }
  uint32_t x, xp;  // the subtree that moved up into the emptied place, and its parent
  bool red;        // the colour that left that place
  if (p->link[0] == 0 || p->link[1] == 0) {
    x = p->link[0] | p->link[1];
    xp = parent;
    red = (p->flags & FREE_NODE_RED) != 0;
    SetParent(x, xp);
    Replace(root, parent, A(p), x);
  } else {
    // The in-order predecessor s takes p's place and colour. After a fit that was no exact match
    // the descent ran down to s, so this walk finds its nodes cached.
    FreeNode* s = Child(p, 0);
    while (s->link[1] != 0) s = Child(s, 1);
    red = (s->flags & FREE_NODE_RED) != 0;
    x = s->link[0];
    xp = Parent(s);
    if (xp == A(p)) {
      xp = A(s);
    } else {
      N(xp)->link[1] = x;
      SetParent(x, xp);
      s->link[0] = p->link[0];
      SetParent(s->link[0], A(s));
    }
    s->link[1] = p->link[1];
    SetParent(s->link[1], A(s));
    s->flags = p->flags;
    Replace(root, parent, A(p), A(s));
  }
  if (red) return;
  // A black node left: the subtree x under xp is one black short.
  while (xp != 0 && !IsRed(x)) {
    FreeNode* par = N(xp);
    int d = par->link[0] != x;  // when x is 0 the sibling is not, so this still finds x's side
    FreeNode* w = Child(par, !d);
    if (w->flags & FREE_NODE_RED) {
      SetBlack(w);
      SetRed(par);
      Rotate(root, par, d);
      w = Child(par, !d);
    }
    if (!IsRed(w->link[0]) && !IsRed(w->link[1])) {
      SetRed(w);
      x = xp;
      xp = Parent(par);
      continue;
    }
    if (!IsRed(w->link[!d])) {
      SetBlack(Child(w, d));
      SetRed(w);
      Rotate(root, w, !d);
      w = Child(par, !d);
    }
    w->flags = (w->flags & ~FREE_NODE_RED) | (par->flags & FREE_NODE_RED);
    SetBlack(par);
    SetBlack(Child(w, !d));
    Rotate(root, par, d);
    return;
  }
  if (x != 0) SetBlack(N(x));
}

bool FreeTreeInsert(FreeNode** root, FreeNode* n) {
  const uint32_t key = n->size;
  uint32_t parent = 0, d = 0;
  for (uint32_t a = A(*root), depth = 1; a != 0; ++depth) {
    FreeNode* p = N(a);
    uint32_t ps = p->size;
    if (key == ps) {
      // Same size: the new block goes right behind the tree node.
      uint32_t next = p->next;
      n->flags = 0;
      n->link[0] = n->link[1] = 0;
      n->prev = a;
      n->next = next;
      if (next != 0) N(next)->prev = A(n);
      p->next = A(n);
      return true;
    }
    if (depth == FREE_TREE_MAX_DEPTH) {
      n->flags = FREE_NODE_DETACHED;
      n->next = n->prev = 0;
      return false;
    }
    parent = a;
    d = key > ps;
    a = Select(p, d);
  }
  n->flags = parent | FREE_NODE_RED;
  n->link[0] = n->link[1] = 0;
  n->next = n->prev = 0;
  if (parent == 0) {
    *root = n;
  } else {
    N(parent)->link[d] = A(n);
  }
  // x is red; so may be its parent.
  for (FreeNode* x = n;;) {
    uint32_t pa = Parent(x);
    if (pa == 0) {
      SetBlack(x);
      return true;
    }
    FreeNode* p = N(pa);
    if (!(p->flags & FREE_NODE_RED)) return true;
    FreeNode* g = N(Parent(p));  // a red node is never the root
    int gd = g->link[1] == pa;
    uint32_t uncle = g->link[!gd];
    if (IsRed(uncle)) {
      SetBlack(p);
      SetBlack(N(uncle));
      SetRed(g);
      x = g;
      continue;
    }
    if (p->link[!gd] == A(x)) {
      Rotate(root, p, gd);
      p = x;
    }
    SetBlack(p);
    SetRed(g);
    Rotate(root, g, !gd);
    return true;
  }
}

bool FreeTreeShrinkFit(FreeNode** root, FreeNode* n, uint32_t key, uint32_t size) {
  if (size >= key && n->next == 0) {
    n->size = size;
    return true;
  }
  FreeTreeRemoveNode(root, n);
  n->size = size;
  return FreeTreeInsert(root, n);
}

FreeNode* FreeTreeLargest(FreeNode* root) {
  if (root == nullptr) return nullptr;
  while (root->link[1] != 0) root = Child(root, 1);
  return root;
}

FreeNode* FreeTreeFind(FreeNode* root, FreeNodeVisitor fn, void* context) {
  // Depth-first with an explicit stack: at most one pending right child per level.
  FreeNode* stack[kStackMax];
  int top = 0;
  FreeNode* p = root;
  while (p != nullptr || top > 0) {
    if (p == nullptr) p = stack[--top];
    for (FreeNode* m = p; m != nullptr; m = N(m->next)) {
      if (fn(m, context)) return m;
    }
    if (p->link[1] != 0 && top < kStackMax) stack[top++] = Child(p, 1);
    p = Child(p, 0);
  }
  return nullptr;
}
