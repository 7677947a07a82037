/*
 * Index arithmetic for a binary tree kept as an array: leaves have even indices, and a node's
 * level is the number of low one bits in its index. left and right need the index alone, while
 * parent also needs the leaf count, to stop at the root and to skip indices beyond the width.
 * direct_path and copath are built by climbing with parent.
 */
#include "mls/tree_math.h"

namespace mls::tree {

uint32_t level(NodeIndex x) {
  uint32_t k = 0;
  uint64_t v = x.value;
  while (v & 1) {
    ++k;
    v >>= 1;
  }
  return k;
}

uint64_t node_width(uint32_t n_leaves) {
  return n_leaves == 0 ? 0 : 2 * (uint64_t{n_leaves} - 1) + 1;
}

static uint32_t log2_floor(uint64_t x) {
  uint32_t k = 0;
  while ((x >> (k + 1)) != 0) ++k;
  return k;
}

NodeIndex root(uint32_t n_leaves) {
  // With 5 leaves the width is 9, whose highest bit is 8, so the root is 7.
  uint64_t w = node_width(n_leaves);
  if (w == 0) return NodeIndex(0);
  return NodeIndex(static_cast<uint32_t>((uint64_t{1} << log2_floor(w)) - 1));
}

std::optional<NodeIndex> left(NodeIndex x) {
  uint32_t k = level(x);
  if (k == 0) return std::nullopt;
  return NodeIndex(x.value ^ (uint32_t{1} << (k - 1)));
}

std::optional<NodeIndex> right(NodeIndex x) {
  uint32_t k = level(x);
  if (k == 0) return std::nullopt;
  return NodeIndex(static_cast<uint32_t>(x.value ^ (uint64_t{3} << (k - 1))));
}

// The parent in the infinite tree; 64-bit so that the step above the
// largest root cannot wrap.
static uint64_t parent_step(uint64_t x) {
  uint32_t k = 0;
  while ((x >> k) & 1) ++k;
  // Bit k + 1 is set when x is a right child and has to be cleared: 5 has k = 1 and b = 1, giving
  // 7 ^ 4 = 3. For 1, b is 0 and the result is 3 directly.
  uint64_t b = (x >> (k + 1)) & 1;
  return (x | (uint64_t{1} << k)) ^ (b << (k + 1));
}

std::optional<NodeIndex> parent(NodeIndex x, uint32_t n_leaves) {
  uint64_t w = node_width(n_leaves);
  if (x.value >= w || x == root(n_leaves)) return std::nullopt;
  // In a tree that isn't full a step can land beyond the width, so the climb goes on: with 5
  // leaves (width 9), node 8 steps to 9, 11 and then 7.
  uint64_t p = parent_step(x.value);
  while (p >= w) p = parent_step(p);
  return NodeIndex(static_cast<uint32_t>(p));
}

std::optional<NodeIndex> sibling(NodeIndex x, uint32_t n_leaves) {
  auto p = parent(x, n_leaves);
  if (!p) return std::nullopt;
  auto l = left(*p);
  auto r = right(*p);
  if (!l || !r) return std::nullopt;
  if (x == *l) return r;
  return l;
}

std::vector<NodeIndex> direct_path(NodeIndex x, uint32_t n_leaves) {
  std::vector<NodeIndex> out;
  for (auto p = parent(x, n_leaves); p; p = parent(*p, n_leaves)) out.push_back(*p);
  return out;
}

std::vector<NodeIndex> copath(NodeIndex x, uint32_t n_leaves) {
  std::vector<NodeIndex> out;
  if (x.value >= node_width(n_leaves)) return out;
  auto path = direct_path(x, n_leaves);
  if (path.empty()) return out;
  std::vector<NodeIndex> nodes{x};
  // The root has no sibling, so the last path entry is left out. The check for an empty path above
  // keeps end() - 1 valid.
  nodes.insert(nodes.end(), path.begin(), path.end() - 1);
  for (auto n : nodes) out.push_back(*sibling(n, n_leaves));
  return out;
}

NodeIndex common_ancestor(NodeIndex x, NodeIndex y) {
  uint64_t a = x.value, b = y.value;
  uint32_t lx = level(x) + 1, ly = level(y) + 1;
  if (lx <= ly && (a >> ly) == (b >> ly)) return y;
  if (ly <= lx && (a >> lx) == (b >> lx)) return x;
  // Equal indices have returned above, so the loop runs at least once and k - 1 can't wrap. For 0
  // and 2, k ends at 2 and the result is 0 + 2 - 1 = 1.
  uint32_t k = 0;
  while (a != b) {
    a >>= 1;
    b >>= 1;
    ++k;
  }
  return NodeIndex(static_cast<uint32_t>((a << k) + (uint64_t{1} << (k - 1)) - 1));
}

bool is_descendant(NodeIndex x, NodeIndex ancestor) {
  uint32_t k = level(ancestor);
  uint64_t span = uint64_t{1} << k;  // subtree covers [ancestor - (span-1), ancestor + (span-1)]
  // A node at level k has its k low bits set, so it is at least span - 1 and this can't go below
  // zero.
  uint64_t lo = uint64_t{ancestor.value} + 1 - span;
  uint64_t hi = uint64_t{ancestor.value} + span - 1;
  return x.value >= lo && x.value <= hi;
}

}  // namespace mls::tree
