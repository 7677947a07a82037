// Arithmetic of the left-balanced binary tree (RFC 9420 Appendix C): leaves
// at even node indices, parents at odd ones. Trees hold a power of two
// leaves, up to 2^31, so every node index fits 32 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mls/types.h"

namespace mls::tree {

inline constexpr uint32_t kMaxLeaves = uint32_t{1} << 31;

constexpr NodeIndex to_node(LeafIndex leaf) { return NodeIndex(leaf.value * 2); }
constexpr bool is_leaf(NodeIndex x) { return (x.value & 1) == 0; }
constexpr LeafIndex to_leaf(NodeIndex x) { return LeafIndex(x.value / 2); }

// Level of a node: 0 for leaves, the number of trailing one bits otherwise.
uint32_t level(NodeIndex x);
// Nodes in a tree of n leaves (n >= 1).
uint64_t node_width(uint32_t n_leaves);
NodeIndex root(uint32_t n_leaves);

// Children of a parent node; nullopt for leaves.
std::optional<NodeIndex> left(NodeIndex x);
std::optional<NodeIndex> right(NodeIndex x);
// Parent and sibling within a tree of n leaves; nullopt for the root or a
// node outside the tree.
std::optional<NodeIndex> parent(NodeIndex x, uint32_t n_leaves);
std::optional<NodeIndex> sibling(NodeIndex x, uint32_t n_leaves);

// Parents from x up to the root, excluding x, including the root.
std::vector<NodeIndex> direct_path(NodeIndex x, uint32_t n_leaves);
// Siblings of x and of each node of its direct path except the root.
std::vector<NodeIndex> copath(NodeIndex x, uint32_t n_leaves);
// Lowest common ancestor of two nodes.
NodeIndex common_ancestor(NodeIndex x, NodeIndex y);
// True when x lies in the subtree under ancestor (a node is its own descendant).
bool is_descendant(NodeIndex x, NodeIndex ancestor);

}  // namespace mls::tree
