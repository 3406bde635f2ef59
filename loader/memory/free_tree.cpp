// Red-black tree of free blocks with an explicit path instead of parent links. Colour fix-ups are
// the usual ones; the same-size lists never change the tree's shape.
#include "loader/memory/free_tree.h"

namespace {
// A removal path runs from the head to the deepest node plus one rotation step. Any red-black tree
// that fits in 32-bit memory is less than 60 levels deep, so this never overflows.
const int kPathMax = 64;

// One path entry: a node's address with the direction taken from it in bit 0 (nodes are 4-byte
// aligned), so a descent stores one word per level.
typedef uint32_t Step;

inline FreeNode* N(uint32_t a) { return FreeNodeAt(a); }
inline uint32_t A(FreeNode* n) { return FreeNodeAddr(n); }
inline FreeNode* Child(const FreeNode* n, int d) { return N(n->link[d]); }
inline bool IsRed(uint32_t a) { return a != 0 && (N(a)->flags & FREE_NODE_RED) != 0; }
inline void SetBlack(FreeNode* n) { n->flags &= ~FREE_NODE_RED; }
inline void SetRed(FreeNode* n) { n->flags |= FREE_NODE_RED; }
inline FreeNode* StepNode(Step s) { return N(s & ~1u); }
inline int StepDir(Step s) { return static_cast<int>(s & 1u); }
// Which way a descent turns is a coin toss for the branch predictor: tell the compiler so that it
// selects with cmov instead of branching.
#define COIN_TOSS(c) __builtin_expect_with_probability(!!(c), 1, 0.5)
// Child d of p, both links read alongside the size, so no load waits for the comparison.
inline uint32_t Select(const FreeNode* p, uint32_t d) {
  uint32_t left = p->link[0], right = p->link[1];
  return COIN_TOSS(d) ? right : left;
}
// The link word that the step follows.
inline uint32_t& StepLink(Step s) { return StepNode(s)->link[s & 1u]; }

// Removes tree node p; path[0..k-1] leads from the head to it.
// Inlined into its two callers: the call would cost as much as the common list-promotion case.
__attribute__((always_inline)) inline void RemoveAt(Step* path, int k, FreeNode* p) {
  uint32_t* parent_link = &StepLink(path[k - 1]);
  if (p->next != 0) {
    // The first block of the same size takes the node's place, colour and children.
    FreeNode* m = N(p->next);
    m->flags = p->flags & FREE_NODE_RED;
    m->link[0] = p->link[0];
    m->link[1] = p->link[1];
    m->prev = 0;
    *parent_link = A(m);
    return;
  }
  if (p->link[1] == 0) {
    *parent_link = p->link[0];
  } else {
    FreeNode* r = Child(p, 1);
    if (r->link[0] == 0) {
      r->link[0] = p->link[0];
      uint32_t t = r->flags;
      r->flags = p->flags;
      p->flags = t;
      *parent_link = A(r);
      path[k++] = A(r) | 1u;
    } else {
      // Put the in-order successor s in p's place.
      FreeNode* s;
      int j = k++;
      for (;;) {
        path[k++] = A(r);
        s = Child(r, 0);
        if (s->link[0] == 0) break;
        r = s;
      }
      path[j] = A(s) | 1u;
      *parent_link = A(s);
      s->link[0] = p->link[0];
      r->link[0] = s->link[1];
      s->link[1] = p->link[1];
      uint32_t t = s->flags;
      s->flags = p->flags;
      p->flags = t;
    }
  }
  if (p->flags & FREE_NODE_RED) return;
  // A black node left: the subtree at StepLink(path[k-1]) is one black short.
  for (;;) {
    uint32_t x = StepLink(path[k - 1]);
    if (IsRed(x)) {
      SetBlack(N(x));
      return;
    }
    if (k < 2) return;
    int d = StepDir(path[k - 1]);
    FreeNode* par = StepNode(path[k - 1]);
    FreeNode* w = Child(par, !d);
    if (w->flags & FREE_NODE_RED) {
      SetBlack(w);
      SetRed(par);
      par->link[!d] = w->link[d];
      w->link[d] = A(par);
      StepLink(path[k - 2]) = A(w);
      path[k] = A(par) | static_cast<uint32_t>(d);
      path[k - 1] = A(w) | static_cast<uint32_t>(d);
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
      StepLink(path[k - 2]) = A(w);
      return;
    }
    k--;
  }
}
}  // namespace

bool FreeTreeInsert(FreeNode** root, FreeNode* n) {
  const uint32_t key = n->size;
  FreeNode head;  // only its left link is used: it holds the root
  head.link[0] = A(*root);
  Step path[FREE_TREE_MAX_DEPTH];
  path[0] = A(&head);
  int k = 1;  // also the depth of the node at a
  for (uint32_t a = head.link[0]; a != 0;) {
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
    if (k == FREE_TREE_MAX_DEPTH) {
      n->flags = FREE_NODE_DETACHED;
      n->next = n->prev = 0;
      return false;
    }
    uint32_t d = key > ps;
    path[k++] = a | d;
    a = Select(p, d);
  }
  n->flags = FREE_NODE_RED;
  n->link[0] = n->link[1] = 0;
  n->next = n->prev = 0;
  StepLink(path[k - 1]) = A(n);
  while (k >= 3) {
    FreeNode* top = StepNode(path[k - 1]);
    if (!(top->flags & FREE_NODE_RED)) break;
    FreeNode* g = StepNode(path[k - 2]);
    int gd = StepDir(path[k - 2]);
    uint32_t uncle = g->link[!gd];
    if (IsRed(uncle)) {
      SetBlack(top);
      SetBlack(N(uncle));
      SetRed(g);
      k -= 2;
      continue;
    }
    if (StepDir(path[k - 1]) != gd) {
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
    StepLink(path[k - 3]) = A(top);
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
    uint32_t next = n->next;
    N(n->prev)->next = next;
    if (next != 0) N(next)->prev = n->prev;
    return;
  }
  const uint32_t key = n->size, target = A(n);
  FreeNode head;
  head.link[0] = A(*root);
  Step path[kPathMax];
  path[0] = A(&head);
  int k = 1;
  uint32_t a = head.link[0];
  while (a != 0 && a != target && k < kPathMax - 2) {
    FreeNode* p = N(a);
    uint32_t d = key > p->size;
    path[k++] = a | d;
    a = Select(p, d);
  }
  if (a != target) return;  // not in this tree
  RemoveAt(path, k, n);
  *root = N(head.link[0]);
}

FreeNode* FreeTreeTakeFit(FreeNode** root, uint32_t key) {
  FreeNode head;
  head.link[0] = A(*root);
  Step path[kPathMax];
  path[0] = A(&head);
  int k = 1;
  int best_k = 0;  // where the best fit so far is on the path: the last left turn
  for (uint32_t a = head.link[0]; a != 0 && k < kPathMax - 2;) {
    FreeNode* p = N(a);
    uint32_t ps = p->size;
    if (ps == key) {
      path[k] = a;
      best_k = k;
      break;
    }
    uint32_t right = key > ps;
    best_k ^= (best_k ^ k) & (static_cast<int>(right) - 1);  // masked: written as ?: it became a branch
    path[k++] = a | right;
    a = Select(p, right);
  }
  if (best_k == 0) return nullptr;
  FreeNode* b = StepNode(path[best_k]);
  RemoveAt(path, best_k, b);
  *root = N(head.link[0]);
  return b;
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
