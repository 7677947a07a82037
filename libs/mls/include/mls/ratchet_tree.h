// The ratchet tree (RFC 9420 sections 7.4-7.9, 12.1): leaf and parent nodes
// over the left-balanced tree, blanking, truncation, unmerged leaves, tree and
// parent hashes, resolutions and the filtered direct path. Tree hashes are
// cached per node and dropped along the path of every change, so a change
// costs O(log n) hashing. A tree may live in storage and be read node by
// node (NodeSource); the nodes that changed since the last clear_changes()
// are reported, so storage writes only those.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "mls/crypto.h"
#include "mls/extensions.h"
#include "mls/nodes.h"
#include "mls/tree_math.h"

namespace mls {

enum class KeyKind : uint8_t { encryption = 'e', signature = 's' };

// Where a tree's nodes live when they are not in memory. Storage reads them
// one at a time as an operation needs them (storage.h), so an operation on
// n members reads O(log n) nodes instead of the whole tree.
class NodeSource {
 public:
  virtual ~NodeSource() = default;
  struct Entry {
    std::optional<Node> node;
    std::optional<Bytes> hash;  // the node's tree hash, when stored
  };
  virtual lv::Result<Entry> fetch(NodeIndex x) const = 0;
  // The leaf that holds this key in the stored tree, if any.
  virtual lv::Result<std::optional<LeafIndex>> leaf_with_key(KeyKind kind, ByteView key) const = 0;
  // The parent node that holds this encryption key in the stored tree, if
  // any (a store that keeps no such index finds none).
  virtual lv::Result<std::optional<NodeIndex>> parent_with_key(ByteView) const {
    return std::optional<NodeIndex>{};
  }
};

class RatchetTree {
 public:
  RatchetTree() = default;
  // Copies share the nodes in memory, so copying a group costs O(changes).
  RatchetTree(const RatchetTree& other);
  RatchetTree& operator=(const RatchetTree& other);
  RatchetTree(RatchetTree&&) = default;
  RatchetTree& operator=(RatchetTree&&) = default;

  // From the ratchet_tree extension's node list (trailing blanks omitted).
  static lv::Result<RatchetTree> from_nodes(std::vector<std::optional<Node>> nodes);
  // A tree whose nodes are read from `source` when first needed; the blank
  // leaves are known up front so that finding a free slot, truncating and
  // filtering direct paths read nothing.
  static RatchetTree lazy(uint32_t n_leaves, std::set<uint32_t> blank_leaves,
                          std::shared_ptr<const NodeSource> source);
  // The node list with trailing blank nodes removed (reads every node).
  std::vector<std::optional<Node>> to_nodes() const;
  RatchetTreeExt to_extension() const { return RatchetTreeExt{to_nodes()}; }

  uint32_t n_leaves() const { return n_leaves_; }
  uint32_t width() const {
    return n_leaves_ ? static_cast<uint32_t>(tree::node_width(n_leaves_)) : 0;
  }

  const std::optional<Node>& node(NodeIndex x) const { return slot(x.value).node; }
  const LeafNode* leaf(LeafIndex i) const;
  const ParentNode* parent_node(NodeIndex x) const;
  bool blank(NodeIndex x) const;
  std::vector<LeafIndex> members() const;  // non-blank leaves, ascending; reads nothing
  const std::set<uint32_t>& blank_leaves() const { return blank_leaves_; }
  // The non-blank leaf holding this encryption or signature key, if any.
  std::optional<LeafIndex> find_key(KeyKind kind, ByteView key) const;
  // The first of `keys` that a non-blank node, leaf or parent, holds as its
  // encryption key, with that node; the nodes in memory are read once for
  // all the keys.
  struct KeyHolder {
    size_t key;  // index into keys
    NodeIndex node;
  };
  std::optional<KeyHolder> find_encryption_keys(const std::vector<ByteView>& keys) const;
  std::optional<NodeIndex> find_encryption_key(ByteView key) const;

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

  // A failed read of a lazy tree: the node reads as blank and the tree keeps
  // the error, which every group operation reports.
  lv::Status status() const;

  // Nodes written since the last clear_changes, and the cached hashes.
  const std::set<uint32_t>& changed() const { return changed_; }
  void clear_changes() { changed_.clear(); }
  const std::optional<Bytes>& cached_hash(NodeIndex x) const { return slot(x.value).hash; }
  // For storage: the source of the nodes not in memory, and a node read
  // elsewhere (a stored pending commit's difference), marked changed.
  void set_source(std::shared_ptr<const NodeSource> source) { source_ = std::move(source); }
  const NodeSource* source() const { return source_.get(); }
  void put_changed(NodeIndex x, std::optional<Node> n, std::optional<Bytes> hash);
  // Takes another shape without touching any node (a stored successor's).
  void reshape(uint32_t n_leaves, std::set<uint32_t> blank_leaves);

  friend bool operator==(const RatchetTree& a, const RatchetTree& b) {
    return a.n_leaves_ == b.n_leaves_ && a.to_nodes() == b.to_nodes();
  }

 private:
  struct Slot {
    std::optional<Node> node;
    std::optional<Bytes> hash;
  };
  using Slots = std::map<uint32_t, Slot>;
  // Nodes that copies share, with an index of their keys by the first eight
  // bytes, built when first asked, so that the uniqueness checks of a tree
  // held in memory read a few nodes instead of all.
  struct Base {
    Slots slots;
    mutable std::once_flag indexed;
    mutable std::unordered_multimap<uint64_t, uint32_t> encryption_keys, signature_keys;
    const std::unordered_multimap<uint64_t, uint32_t>& index(KeyKind kind) const;
  };
  void share() const;  // moves a large overlay into a new shared base
  const Slot& slot(uint32_t x) const;
  Slot& mutable_slot(uint32_t x) const;  // loaded first; x inside the tree
  void touch(NodeIndex x);               // marks x changed and drops cached hashes up to the root
  void resize(uint32_t n_leaves);
  // True when the subtree under x holds a non-blank node.
  bool occupied(NodeIndex x) const;
  bool leaves_occupied(NodeIndex x) const;  // a non-blank leaf under x
  // A node in memory holding one of `keys` (of this kind; parents' keys
  // count when asked): this layer is scanned, the base asked by its index.
  struct Hit {
    size_t key;
    uint32_t node;
  };
  std::optional<Hit> find_in_memory(KeyKind kind, bool parents,
                                    const std::vector<ByteView>& keys) const;
  bool in_memory(uint32_t x) const { return slots_.count(x) || (base_ && base_->slots.count(x)); }
  lv::Result<Bytes> hash_excluding(const CipherSuite& cs, NodeIndex x,
                                   const std::vector<LeafIndex>& excluded) const;

  uint32_t n_leaves_ = 0;
  // Nodes in memory (all of them for a tree without a source), with their
  // cached hashes; the others are read from the source when first needed.
  // slots_ is this tree's own layer over base_, which copies share and
  // nobody changes; slots_ shadows base_.
  mutable Slots slots_;
  mutable std::shared_ptr<const Base> base_;
  mutable bool slots_in_base_ = false;  // slots_ holds nothing base_ lacks
  std::set<uint32_t> blank_leaves_;
  std::shared_ptr<const NodeSource> source_;
  // Every non-blank parent has a non-blank leaf below it, so a subtree is
  // empty when its leaves are: true for trees built here and for trees that
  // pass validation; from_nodes checks it.
  bool sound_ = true;
  mutable std::optional<lv::Error> fault_;
  std::set<uint32_t> changed_;
};

// What the caller decides about leaf lifetimes during validation.
struct LifetimePolicy {
  bool check = false;  // off: lifetimes are not compared with the clock
  uint64_t now = 0;    // seconds since the epoch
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
// position; credentials against the other members too: see below). Used for
// key packages, updates, commits and whole trees.
lv::Status validate_leaf_node(const CipherSuite& cs, const LeafNode& leaf,
                              const Extensions& group_extensions, const LifetimePolicy& lifetime);

// A leaf that enters the tree (an Add, or an Update or a committer's new
// leaf replacing leaf `replaces`) against the other members (section 7.3):
// they all support its credential type, and it supports every credential
// type they use. Members of a valid tree support every type in use, so one
// member's leaf (`prefer` when given) answers unless the new leaf brings or
// drops a type that member does not use; only then are all leaves read.
lv::Status check_credential_support(const RatchetTree& tree, const LeafNode& leaf,
                                    std::optional<LeafIndex> replaces,
                                    std::optional<LeafIndex> prefer = std::nullopt);

}  // namespace mls
