// The free-block tree on its own, over nodes in a plain array (the tree only reads the node words).
#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>
#include "loader/memory/free_tree.h"
#include "pool_check.h"

namespace {
class Tree : public ::testing::Test {
 protected:
  std::vector<FreeNode> store_ = std::vector<FreeNode>(4096);
  size_t used_ = 0;
  FreeNode* root_ = nullptr;

  FreeNode* Add(uint32_t size) {
    FreeNode* n = &store_.at(used_++);
    n->size = size;
    EXPECT_TRUE(FreeTreeInsert(&root_, n)) << size;
    return n;
  }
  // What an allocation that hands out the whole block does.
  FreeNode* TakeFit(uint32_t key) {
    FreeNode* n = FreeTreeFit(root_, key);
    if (n != nullptr) FreeTreeRemove(&root_, n);
    return n;
  }
  void ExpectSound() {
    std::string e = CheckTree(root_, nullptr);
    EXPECT_EQ(e, "");
  }
};

TEST_F(Tree, FitPrefersTheExactSizeElseTheNextLarger) {
  for (uint32_t s : {200u, 1000u, 40u, 64u, 115u, 4096u}) Add(s);
  struct Case { uint32_t key, expect; };
  const Case cases[] = {{115, 115}, {116, 200}, {41, 64}, {1, 40}, {1001, 4096}, {1, 1000}};
  // The fit alone changes nothing.
  std::set<uint32_t> before, after;
  ASSERT_EQ(CheckTree(root_, &before), "");
  EXPECT_EQ(FreeTreeFit(root_, 116)->size, 200u);
  EXPECT_EQ(FreeTreeFit(root_, 4097), nullptr);
  ASSERT_EQ(CheckTree(root_, &after), "");
  EXPECT_EQ(before, after);
  for (const Case& c : cases) {
    FreeNode* n = TakeFit(c.key);
    ASSERT_NE(n, nullptr) << c.key;
    EXPECT_EQ(n->size, c.expect) << c.key;
    ExpectSound();
  }
  EXPECT_EQ(root_, nullptr);
  EXPECT_EQ(TakeFit(1), nullptr);
}

TEST_F(Tree, NothingLargeEnoughLeavesTheTreeAlone) {
  for (uint32_t s : {24u, 48u, 96u}) Add(s);
  EXPECT_EQ(TakeFit(97), nullptr);
  std::set<uint32_t> nodes;
  EXPECT_EQ(CheckTree(root_, &nodes), "");
  EXPECT_EQ(nodes.size(), 3u);
  EXPECT_EQ(FreeTreeLargest(root_)->size, 96u);
}

TEST_F(Tree, SameSizeJoinsTheListRightBehindTheTreeNode) {
  FreeNode* a = Add(64);
  FreeNode* b = Add(64);
  FreeNode* c = Add(64);
  Add(32);
  EXPECT_EQ(a->prev, 0u);
  EXPECT_EQ(a->next, FreeNodeAddr(c));
  EXPECT_EQ(c->prev, FreeNodeAddr(a));
  EXPECT_EQ(c->next, FreeNodeAddr(b));
  EXPECT_EQ(b->prev, FreeNodeAddr(c));
  EXPECT_EQ(b->next, 0u);
  ExpectSound();

  // Taking the size takes the tree node; the first list member takes over its place and colour.
  uint32_t colour = a->flags & FREE_NODE_RED;
  uint32_t left = a->link[0], right = a->link[1];
  EXPECT_EQ(TakeFit(50), a);
  EXPECT_EQ(c->prev, 0u);
  EXPECT_EQ(c->next, FreeNodeAddr(b));
  EXPECT_EQ(c->flags & FREE_NODE_RED, colour);
  EXPECT_EQ(c->link[0], left);
  EXPECT_EQ(c->link[1], right);
  ExpectSound();

  // A list member leaves without touching the tree node.
  FreeTreeRemove(&root_, b);
  EXPECT_EQ(c->next, 0u);
  ExpectSound();
  EXPECT_EQ(TakeFit(64), c);
  EXPECT_EQ(TakeFit(33), nullptr);
  ExpectSound();
}

TEST_F(Tree, RandomOperationsKeepTheTreeEqualToAMultiset) {
  for (uint32_t seed : {1u, 7u, 99u}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    used_ = 0;
    root_ = nullptr;
    std::multimap<uint32_t, FreeNode*> model;
    std::vector<FreeNode*> spare;
    for (auto& n : store_) spare.push_back(&n);
    for (int op = 0; op < 6000; ++op) {
      uint32_t r = rng() % 12;
      if (r >= 10 && !model.empty()) {
        // A split: the fit gets a smaller size, at or above the key (in place when it has no
        // list) or below it.
        uint32_t key = 24 + rng() % 1700;
        FreeNode* fit = FreeTreeFit(root_, key);
        if (fit == nullptr) continue;
        uint32_t size = r == 10 && fit->size > key ? key + rng() % (fit->size - key) : 24 + rng() % (fit->size - 23);
        if (size == fit->size) continue;
        auto range = model.equal_range(fit->size);
        auto m = std::find_if(range.first, range.second, [&](auto& e) { return e.second == fit; });
        ASSERT_NE(m, range.second);
        model.erase(m);
        ASSERT_TRUE(FreeTreeShrinkFit(&root_, fit, key, size));
        ASSERT_EQ(fit->size, size);
        model.emplace(size, fit);
      } else if (r < 5 && !spare.empty()) {
        FreeNode* n = spare.back();
        spare.pop_back();
        n->size = 24 + 4 * (rng() % (r < 2 ? 8 : 400));  // few sizes often, so lists form
        ASSERT_TRUE(FreeTreeInsert(&root_, n));
        model.emplace(n->size, n);
      } else if (r < 8 && !model.empty()) {
        uint32_t key = 1 + rng() % 1700;
        auto it = model.lower_bound(key);
        FreeNode* got = TakeFit(key);
        if (it == model.end()) {
          ASSERT_EQ(got, nullptr);
          continue;
        }
        ASSERT_NE(got, nullptr);
        ASSERT_EQ(got->size, it->first);
        auto range = model.equal_range(got->size);
        auto m = std::find_if(range.first, range.second, [&](auto& e) { return e.second == got; });
        ASSERT_NE(m, range.second);
        model.erase(m);
        spare.push_back(got);
      } else if (!model.empty()) {
        auto it = std::next(model.begin(), rng() % model.size());
        FreeTreeRemove(&root_, it->second);
        spare.push_back(it->second);
        model.erase(it);
      }
      std::set<uint32_t> nodes;
      ASSERT_EQ(CheckTree(root_, &nodes), "") << "op " << op;
      std::set<uint32_t> expect;
      for (auto& e : model) {
        expect.insert(FreeNodeAddr(e.second));
        ASSERT_EQ(e.second->size, e.first) << "op " << op;
      }
      ASSERT_EQ(nodes, expect) << "op " << op;
      FreeNode* largest = FreeTreeLargest(root_);
      ASSERT_EQ(largest ? largest->size : 0u, model.empty() ? 0u : model.rbegin()->first);
    }
  }
}

// Every block of one tree taken out in turn, each from a fresh copy: the root, inner nodes with
// one or two children, leaves, tree nodes with a list and list members.
TEST_F(Tree, RemovingAnyNodeKeepsTheTreeSound) {
  std::vector<uint32_t> sizes;
  for (uint32_t i = 0; i < 48; ++i) {
    uint32_t copies = 1 + (i % 3 == 0) + (i % 9 == 0);
    for (uint32_t k = 0; k < copies; ++k) sizes.push_back(24 + 4 * i);
  }
  std::shuffle(sizes.begin(), sizes.end(), std::mt19937(5));
  for (size_t victim = 0; victim < sizes.size(); ++victim) {
    SCOPED_TRACE(::testing::Message() << "victim " << victim << " of size " << sizes[victim]);
    used_ = 0;
    root_ = nullptr;
    for (uint32_t s : sizes) Add(s);
    FreeNode* v = &store_[victim];
    bool tree_node = v->prev == 0;
    uint32_t first = v->next, left = v->link[0], right = v->link[1], colour = v->flags & FREE_NODE_RED;
    FreeTreeRemove(&root_, v);
    std::set<uint32_t> nodes, expect;
    ASSERT_EQ(CheckTree(root_, &nodes), "");
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (i != victim) expect.insert(FreeNodeAddr(&store_[i]));
    }
    EXPECT_EQ(nodes, expect);
    if (tree_node && first != 0) {
      // Promoted: same place, colour and children, and the children name it as their parent.
      FreeNode* m = FreeNodeAt(first);
      EXPECT_EQ(m->prev, 0u);
      EXPECT_EQ(m->flags & FREE_NODE_RED, colour);
      EXPECT_EQ(m->link[0], left);
      EXPECT_EQ(m->link[1], right);
    }
  }
}

TEST_F(Tree, ShrinkingTheFitStaysInPlaceOnlyWhileTheOrderHolds) {
  struct Case {
    const char* what;
    uint32_t key, size;  // the fit for key is the block of 200
    bool listed;         // a second block of 200 hangs behind it
    bool in_place;
  };
  const Case cases[] = {
      {"at the key", 150, 150, false, true},
      {"just below the old size", 150, 199, false, true},
      {"below the key, still above 100", 150, 120, false, false},
      {"onto the size below", 150, 100, false, false},
      {"exact fit, any smaller size moves", 200, 199, false, false},
      {"with a list", 150, 160, true, false},
      {"with a list, onto the size below", 150, 100, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    used_ = 0;
    root_ = nullptr;
    for (uint32_t s : {100u, 300u, 40u, 500u, 250u, 60u}) Add(s);
    FreeNode* b = Add(200);
    FreeNode* twin = c.listed ? Add(200) : nullptr;
    FreeNode* hundred = &store_[0];
    ASSERT_EQ(FreeTreeFit(root_, c.key), b);
    FreeNode before = *b;
    ASSERT_TRUE(FreeTreeShrinkFit(&root_, b, c.key, c.size));
    EXPECT_EQ(b->size, c.size);
    ExpectSound();
    std::set<uint32_t> nodes;
    EXPECT_EQ(CheckTree(root_, &nodes), "");
    EXPECT_EQ(nodes.size(), c.listed ? 8u : 7u);
    if (c.in_place) {
      EXPECT_EQ(b->flags, before.flags);
      EXPECT_EQ(b->link[0], before.link[0]);
      EXPECT_EQ(b->link[1], before.link[1]);
    }
    // The sizes are findable as they are now.
    EXPECT_EQ(FreeTreeFit(root_, c.size)->size, c.size);
    if (c.size == 100) {
      EXPECT_EQ(hundred->next, FreeNodeAddr(b));  // right behind the tree node
    }
    if (twin != nullptr) {
      EXPECT_EQ(twin->prev, 0u);  // promoted to the tree node of 200
      EXPECT_EQ(FreeTreeFit(root_, 200), twin);
    }
  }
}

// The checker must see what the tree code could break.
TEST_F(Tree, TheCheckerReportsEveryKindOfDamage) {
  struct Case {
    const char* what;
    void (*damage)(FreeNode* root, FreeNode* leaf, FreeNode* member);
    const char* reported;
  };
  const Case cases[] = {
      {"parent link", [](FreeNode*, FreeNode* leaf, FreeNode*) { leaf->flags ^= 4; }, "names parent"},
      {"root with a parent", [](FreeNode* root, FreeNode*, FreeNode*) { root->flags |= 8; }, "names parent"},
      {"red root", [](FreeNode* root, FreeNode*, FreeNode*) { root->flags |= FREE_NODE_RED; }, "red root"},
      {"detached mark", [](FreeNode*, FreeNode* leaf, FreeNode*) { leaf->flags |= FREE_NODE_DETACHED; }, "detached"},
      {"order", [](FreeNode*, FreeNode* leaf, FreeNode*) { leaf->size += 400; }, "out of order"},
      {"black height", [](FreeNode*, FreeNode* leaf, FreeNode*) { leaf->flags ^= FREE_NODE_RED; }, "black heights"},
      {"list prev", [](FreeNode*, FreeNode*, FreeNode* member) { member->prev += 24; }, "wrong prev"},
      {"list flags", [](FreeNode*, FreeNode*, FreeNode* member) { member->flags = 4; }, "has flags"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    used_ = 0;
    root_ = nullptr;
    for (uint32_t s = 24; s < 24 + 4 * 20; s += 4) Add(s);
    FreeNode* member = Add(40);
    ExpectSound();
    FreeNode* leaf = root_;
    while (leaf->link[0] != 0 || leaf->link[1] != 0) leaf = FreeNodeAt(leaf->link[leaf->link[0] == 0]);
    c.damage(root_, leaf, member);
    EXPECT_NE(CheckTree(root_, nullptr).find(c.reported), std::string::npos) << CheckTree(root_, nullptr);
  }
}

TEST_F(Tree, FindVisitsListMembersAndStopsAtTheFirstMatch) {
  Add(100);
  FreeNode* b = Add(100);
  Add(300);
  Add(50);
  uint32_t sum = 0;
  auto add = [](FreeNode* n, void* c) {
    *static_cast<uint32_t*>(c) += n->size;
    return false;
  };
  EXPECT_EQ(FreeTreeFind(root_, add, &sum), nullptr);
  EXPECT_EQ(sum, 550u);
  auto is_b = [](FreeNode* n, void* c) { return n == c; };
  EXPECT_EQ(FreeTreeFind(root_, is_b, b), b);
}

// Ascending sizes grow the rightmost path fastest: it reaches the depth limit at 131070 nodes.
TEST(TreeDepth, AnInsertionBeyondThirtyTwoLevelsFailsAndChangesNothing) {
  std::vector<FreeNode> nodes(131072);
  FreeNode* root = nullptr;
  uint32_t i = 0;
  for (; i < nodes.size(); ++i) {
    nodes[i].size = 24 + 4 * i;
    if (!FreeTreeInsert(&root, &nodes[i])) break;
  }
  ASSERT_EQ(i, 131070u);
  FreeNode* failed = &nodes[i];
  EXPECT_EQ(failed->flags, FREE_NODE_DETACHED);
  std::set<uint32_t> members;
  int height = 0;
  EXPECT_EQ(CheckTree(root, &members, &height), "");
  EXPECT_EQ(height, FREE_TREE_MAX_DEPTH);
  EXPECT_EQ(members.size(), 131070u);
  EXPECT_EQ(members.count(FreeNodeAddr(failed)), 0u);

  // A size already present never needs a new level.
  nodes[131071].size = nodes[131069].size;
  EXPECT_TRUE(FreeTreeInsert(&root, &nodes[131071]));
  EXPECT_EQ(nodes[131069].next, FreeNodeAddr(&nodes[131071]));

  // Removing the detached node only clears its mark; once the right path is shorter it goes in.
  FreeTreeRemove(&root, failed);
  EXPECT_EQ(failed->flags, 0u);
  FreeTreeRemove(&root, &nodes[131071]);
  FreeTreeRemove(&root, &nodes[131069]);
  EXPECT_TRUE(FreeTreeInsert(&root, failed));
  members.clear();
  EXPECT_EQ(CheckTree(root, &members), "");
  EXPECT_EQ(members.size(), 131070u);
}

// Descending sizes grow the leftmost path instead. A split whose fit has a list must insert its
// remainder anew; below the smallest size that fails, and the block is detached.
TEST(TreeDepth, AShrinkThatWouldGoTooDeepFailsAndDetaches) {
  std::vector<FreeNode> nodes(131072);
  FreeNode* root = nullptr;
  uint32_t i = 0;
  for (; i < 131070; ++i) {
    nodes[i].size = 24 + 4 * (131070 - i);
    ASSERT_TRUE(FreeTreeInsert(&root, &nodes[i]));
  }
  FreeNode* fit = root;
  nodes[i].size = fit->size;
  ASSERT_TRUE(FreeTreeInsert(&root, &nodes[i]));  // its list
  // In place: no insertion, so depth does not matter.
  FreeNode* largest = FreeTreeLargest(root);
  ASSERT_EQ(FreeTreeFit(root, largest->size - 3), largest);
  EXPECT_TRUE(FreeTreeShrinkFit(&root, largest, largest->size - 3, largest->size - 2));
  EXPECT_EQ(CheckTree(root, nullptr), "");

  ASSERT_EQ(FreeTreeFit(root, fit->size), fit);
  EXPECT_FALSE(FreeTreeShrinkFit(&root, fit, fit->size, 26));
  EXPECT_EQ(fit->flags, FREE_NODE_DETACHED);
  EXPECT_EQ(fit->size, 26u);
  std::set<uint32_t> members;
  int height = 0;
  EXPECT_EQ(CheckTree(root, &members, &height), "");
  EXPECT_EQ(height, FREE_TREE_MAX_DEPTH);
  EXPECT_EQ(members.size(), 131070u);
  EXPECT_EQ(members.count(FreeNodeAddr(fit)), 0u);
  EXPECT_EQ(nodes[i].prev, 0u);  // the list member holds the size in the tree now
  EXPECT_EQ(FreeTreeFit(root, nodes[i].size), &nodes[i]);
}
}  // namespace
