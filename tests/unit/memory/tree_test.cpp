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
  void ExpectSound() {
    std::string e = CheckTree(root_, nullptr);
    EXPECT_EQ(e, "");
  }
};

TEST_F(Tree, TakeFitPrefersTheExactSizeElseTheNextLarger) {
  for (uint32_t s : {200u, 1000u, 40u, 64u, 115u, 4096u}) Add(s);
  struct Case { uint32_t key, expect; };
  const Case cases[] = {{115, 115}, {116, 200}, {41, 64}, {1, 40}, {1001, 4096}, {1, 1000}};
  for (const Case& c : cases) {
    FreeNode* n = FreeTreeTakeFit(&root_, c.key);
    ASSERT_NE(n, nullptr) << c.key;
    EXPECT_EQ(n->size, c.expect) << c.key;
    ExpectSound();
  }
  EXPECT_EQ(root_, nullptr);
  EXPECT_EQ(FreeTreeTakeFit(&root_, 1), nullptr);
}

TEST_F(Tree, NothingLargeEnoughLeavesTheTreeAlone) {
  for (uint32_t s : {24u, 48u, 96u}) Add(s);
  EXPECT_EQ(FreeTreeTakeFit(&root_, 97), nullptr);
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
  EXPECT_EQ(FreeTreeTakeFit(&root_, 50), a);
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
  EXPECT_EQ(FreeTreeTakeFit(&root_, 64), c);
  EXPECT_EQ(FreeTreeTakeFit(&root_, 33), nullptr);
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
      uint32_t r = rng() % 10;
      if (r < 5 && !spare.empty()) {
        FreeNode* n = spare.back();
        spare.pop_back();
        n->size = 24 + 4 * (rng() % (r < 2 ? 8 : 400));  // few sizes often, so lists form
        ASSERT_TRUE(FreeTreeInsert(&root_, n));
        model.emplace(n->size, n);
      } else if (r < 8 && !model.empty()) {
        uint32_t key = 1 + rng() % 1700;
        auto it = model.lower_bound(key);
        FreeNode* got = FreeTreeTakeFit(&root_, key);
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
      for (auto& e : model) expect.insert(FreeNodeAddr(e.second));
      ASSERT_EQ(nodes, expect) << "op " << op;
      FreeNode* largest = FreeTreeLargest(root_);
      ASSERT_EQ(largest ? largest->size : 0u, model.empty() ? 0u : model.rbegin()->first);
    }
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
}  // namespace
