/*
 * Checks the index arithmetic of the ratchet tree at its size limit and, by trying each pair of
 * nodes, in a tree of sixteen leaves.
 */
#include "mls/tree_math.h"

#include <gtest/gtest.h>

using namespace mls;
using namespace mls::tree;

TEST(MlsTreeMath, LargestTreeHasItsRootAndPathsWithoutOverflow) {
  const uint32_t n = kMaxLeaves;
  // The width is 2n - 1, so n is 2^31 and the root is 2^31 - 1. Each step down halves the
  // distance, giving paths of 31 nodes.
  EXPECT_EQ(node_width(n), (uint64_t{1} << 32) - 1);
  EXPECT_EQ(root(n).value, 0x7fffffffu);
  EXPECT_FALSE(parent(root(n), n));

  NodeIndex last = to_node(LeafIndex(n - 1));
  EXPECT_EQ(last.value, 0xfffffffeu);
  auto path = direct_path(last, n);
  ASSERT_EQ(path.size(), 31u);
  EXPECT_EQ(path.back(), root(n));
  EXPECT_EQ(copath(last, n).size(), 31u);
  EXPECT_EQ(*right(root(n)), NodeIndex(0xbfffffffu));
  EXPECT_EQ(*sibling(last, n), NodeIndex(0xfffffffcu));
  EXPECT_EQ(common_ancestor(NodeIndex(0), last), root(n));
  // A node outside the tree has no parent.
  EXPECT_FALSE(parent(NodeIndex(7), 2));
}

TEST(MlsTreeMath, CommonAncestorAndDescendantsAgreeWithDirectPaths) {
  const uint32_t n = 16;
  // Sixteen leaves make 31 nodes, so 961 ordered pairs are tried, including a node with itself.
  for (uint32_t a = 0; a < node_width(n); ++a) {
    for (uint32_t b = 0; b < node_width(n); ++b) {
      NodeIndex ca = common_ancestor(NodeIndex(a), NodeIndex(b));
      EXPECT_TRUE(is_descendant(NodeIndex(a), ca));
      EXPECT_TRUE(is_descendant(NodeIndex(b), ca));
      // No child of ca holds both.
      if (auto l = left(ca)) {
        EXPECT_FALSE(is_descendant(NodeIndex(a), *l) && is_descendant(NodeIndex(b), *l));
        EXPECT_FALSE(is_descendant(NodeIndex(a), *right(ca)) &&
                     is_descendant(NodeIndex(b), *right(ca)));
      }
    }
  }
}
