// The ratchet tree (RFC 9420 sections 7.4-7.9, 12.1): leaf and parent nodes
// over the left-balanced tree, blanking, truncation, unmerged leaves, tree and
// parent hashes, resolutions and the filtered direct path. Tree hashes are
// cached per node and dropped along the path of every change, so a change
// costs O(log n) hashing. The nodes that changed since the last
// clear_changes() are reported, so storage writes only those.
#pragma once

#include <optional>
#include <set>
#include <vector>

#include "mls/crypto.h"
#include "mls/extensions.h"
#include "mls/nodes.h"
#include "mls/tree_math.h"

namespace mls {

class RatchetTree {
 public:
  RatchetTree() = default;

  // From the ratchet_tree extension's node list (trailing blanks omitted).
  static lv::Result<RatchetTree> from_nodes(std::vector<std::optional<Node>> nodes);
  // The node list with trailing blank nodes removed.
  std::vector<std::optional<Node>> to_nodes() const;
  RatchetTreeExt to_extension() const { return RatchetTreeExt{to_nodes()}; }

  uint32_t n_leaves() const { return n_leaves_; }
  uint32_t width() const { return static_cast<uint32_t>(nodes_.size()); }

  const std::optional<Node>& node(NodeIndex x) const { return nodes_.at(x.value); }
  const LeafNode* leaf(LeafIndex i) const;
  const ParentNode* parent_node(NodeIndex x) const;
  bool blank(NodeIndex x) const { return !nodes_.at(x.value).has_value(); }
  std::vector<LeafIndex> members() const;  // non-blank leaves, ascending

  // Puts a leaf in the leftmost blank slot (extending the tree if none) and
  // records it as unmerged in its non-blank ancestors.
  LeafIndex add_leaf(LeafNode leaf);
  // Replaces a leaf and blanks its direct path.
  void update_leaf(LeafIndex i, LeafNode leaf);
  // Blanks a leaf and its direct path, then truncates the right half while blank.
  void remove_leaf(LeafIndex i);
  void set_node(NodeIndex x, std::optional<Node> n);
  void truncate();

  std::vector<NodeIndex> resolution(NodeIndex x) const;
  // The direct path without nodes whose copath child has an empty resolution,
  // each with that copath child.
  struct PathStep {
    NodeIndex node;
    NodeIndex copath_child;
  };
  std::vector<PathStep> filtered_direct_path(LeafIndex i) const;

  lv::Result<Bytes> tree_hash(const CipherSuite& cs) const;
  lv::Result<Bytes> node_hash(const CipherSuite& cs, NodeIndex x) const;
  // Hash(ParentHashInput) of parent p, computed towards its child on the path
  // (the other child is the original sibling).
  lv::Result<Bytes> parent_hash(const CipherSuite& cs, NodeIndex p, NodeIndex sibling) const;

  // Sets the parent hashes along a filtered direct path whose nodes hold the
  // new keys, and returns the value the leaf must carry.
  lv::Result<Bytes> set_path_parent_hashes(const CipherSuite& cs, LeafIndex from);
  // Every non-blank parent node is parent-hash valid (section 7.9.2).
  lv::Status verify_parent_hashes(const CipherSuite& cs) const;

  // Nodes written since the last clear_changes, and the cached hashes.
  const std::set<uint32_t>& changed() const { return changed_; }
  void clear_changes() { changed_.clear(); }
  const std::optional<Bytes>& cached_hash(NodeIndex x) const { return hashes_.at(x.value); }
  // Restores one node with its cached hash (for storage).
  void restore(uint32_t n_leaves, std::vector<std::optional<Node>> nodes,
               std::vector<std::optional<Bytes>> hashes);

  friend bool operator==(const RatchetTree& a, const RatchetTree& b) {
    return a.n_leaves_ == b.n_leaves_ && a.nodes_ == b.nodes_;
  }

 private:
  void touch(NodeIndex x);  // marks x changed and drops cached hashes up to the root
  void resize(uint32_t n_leaves);
  lv::Result<Bytes> hash_excluding(const CipherSuite& cs, NodeIndex x,
                                   const std::vector<LeafIndex>& excluded) const;

  uint32_t n_leaves_ = 0;
  std::vector<std::optional<Node>> nodes_;
  mutable std::vector<std::optional<Bytes>> hashes_;
  std::set<uint32_t> changed_;
};

// What the caller decides about leaf lifetimes during validation.
struct LifetimePolicy {
  bool check = false;   // off: lifetimes are not compared with the clock
  uint64_t now = 0;     // seconds since the epoch
  MLS_FIELDS(check, now)
  friend bool operator==(const LifetimePolicy&, const LifetimePolicy&) = default;
};

// Validation of a whole tree as a joiner receives it (section 12.4.3.1 with
// 7.9): every leaf's signature, capabilities against the group context's
// required capabilities and the suite, credentials the members support,
// unique encryption and signature keys, unmerged leaves and parent hashes.
lv::Status validate_tree(const CipherSuite& cs, const RatchetTree& tree, const Bytes& group_id,
                         const Extensions& group_extensions, const LifetimePolicy& lifetime = {});

// One leaf node as section 7.3 checks it (signature excepted: it needs the
// position). Used for key packages, updates, commits and whole trees.
lv::Status validate_leaf_node(const CipherSuite& cs, const LeafNode& leaf,
                              const Extensions& group_extensions,
                              const LifetimePolicy& lifetime);

}  // namespace mls
