/*
 * Stores, edits, hashes and validates a group's ratchet tree, with leaves at even node indices and
 * parents at odd ones. Reads go through slot(), which tries this tree's own layer, then a base
 * shared between copies, then a NodeSource. Edits go to the layer and are noted in changed_.
 * blank_leaves_ must stay in step with the leaves, because emptiness is mostly judged from it
 * without reading nodes. A failed read looks like a blank node and is kept in fault_, so callers
 * must consult status() before relying on a result.
 */
#include "mls/ratchet_tree.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "mls/signing.h"

namespace mls {

namespace {

// Finds the smallest power-of-two leaf count whose full tree has at least this many nodes. For a
// width of 5 it passes 1 leaf (1 node) and 2 leaves (3 nodes) and stops at 4 leaves (7 nodes).
uint32_t leaves_for_width(uint64_t width) {
  uint32_t n = 1;
  while (tree::node_width(n) < width) n *= 2;
  return n;
}

// Extension and proposal types every implementation supports (section 7.2):
// they are never listed in capabilities.
bool default_extension(ExtensionType t) { return t >= 1 && t <= 5; }
bool default_proposal(ProposalType t) { return t >= 1 && t <= 7; }

template <class T>
bool contains(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

}  // namespace

// Takes the node list without its trailing blanks and fills it up to a full tree: 5 nodes become
// 7, with nodes 5 and 6 blank.
lv::Result<RatchetTree> RatchetTree::from_nodes(std::vector<std::optional<Node>> nodes) {
  if (nodes.empty()) return lv::err("ratchet tree: empty");
  if (nodes.size() % 2 == 0) return lv::err("ratchet tree: even number of nodes");
  // Trailing blanks are refused so that a tree has a single encoding; to_nodes() trims them on the
  // way out.
  if (!nodes.back()) return lv::err("ratchet tree: the last node is blank");
  if (nodes.size() > tree::node_width(tree::kMaxLeaves)) return lv::err("ratchet tree: too large");
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i]) continue;
    bool want_leaf = i % 2 == 0;
    if (want_leaf != nodes[i]->is<LeafNode>())
      return lv::err("ratchet tree: node " + std::to_string(i) + " has the wrong type");
  }
  RatchetTree t;
  uint32_t n = leaves_for_width(nodes.size());
  t.n_leaves_ = n;
  nodes.resize(tree::node_width(n));
  // Every node is new to whoever stores this tree.
  for (uint32_t i = 0; i < nodes.size(); ++i) {
    if (i % 2 == 0 && !nodes[i]) t.blank_leaves_.insert(i / 2);
    t.changed_.insert(i);
    t.slots_.emplace_hint(t.slots_.end(), i, Slot{std::move(nodes[i]), std::nullopt});
  }
  for (uint32_t i = 1; i < t.width(); i += 2) {
    const ParentNode* p = t.parent_node(NodeIndex(i));
    if (!p) continue;
    // Unmerged leaves must name leaves inside the tree.
    for (LeafIndex l : p->unmerged_leaves)
      if (l.value >= n) return lv::err("ratchet tree: unmerged leaf outside the tree");
    // A parent that holds a key above nothing but blank leaves breaks the shortcut in occupied(),
    // which looks at leaves alone. Clearing sound_ makes it walk the nodes instead.
    if (!t.leaves_occupied(NodeIndex(i))) t.sound_ = false;
  }
  return t;
}

// The copy shares the base and does not duplicate it. share() may replace o's base, so base_ is
// taken in the body after that call and not in the initializer list.
RatchetTree::RatchetTree(const RatchetTree& o)
    : n_leaves_(o.n_leaves_),
      blank_leaves_(o.blank_leaves_),
      source_(o.source_),
      sound_(o.sound_),
      fault_(o.fault_),
      changed_(o.changed_) {
  o.share();
  base_ = o.base_;
  // Once the layer has been folded into the base, the copy can start with an empty layer of its
  // own.
  if (!o.slots_in_base_) slots_ = o.slots_;
  slots_in_base_ = slots_.empty();
}

RatchetTree& RatchetTree::operator=(const RatchetTree& o) {
  if (this != &o) {
    // Copying before moving leaves this tree as it was if the copy throws.
    RatchetTree copy(o);
    *this = std::move(copy);
  }
  return *this;
}

// Folds the layer into a new base when that pays off. Over a base of 800 slots a layer of 99 is
// left alone (792 is below 800) and one of 100 is folded. The old base is not modified, since
// other trees may hold it, and slots_ keeps its entries, so references into it stay usable.
void RatchetTree::share() const {
  if (slots_in_base_) return;
  size_t base_size = base_ ? base_->slots.size() : 0;
  // Rebuilding the base costs O(n); doing it once the layer is an eighth of
  // the base keeps the cost per change constant.
  if (slots_.size() <= 16 || slots_.size() * 8 < base_size) return;
  auto merged = std::make_shared<Base>();
  if (base_) merged->slots = base_->slots;
  for (const auto& [x, sl] : slots_) merged->slots[x] = sl;
  base_ = std::move(merged);
  slots_in_base_ = true;
}

// Reads nothing yet; slot() fetches nodes on first use. The set must name the blank leaves in
// full, because a leaf that is neither in it nor in the source is recorded as a fault.
RatchetTree RatchetTree::lazy(uint32_t n_leaves, std::set<uint32_t> blank_leaves,
                              std::shared_ptr<const NodeSource> source) {
  RatchetTree t;
  t.n_leaves_ = n_leaves;
  t.blank_leaves_ = std::move(blank_leaves);
  t.source_ = std::move(source);
  return t;
}

// Takes over a given shape without noting anything in changed_, unlike resize(). The old width
// must be read before n_leaves_ is replaced.
void RatchetTree::reshape(uint32_t n_leaves, std::set<uint32_t> blank_leaves) {
  uint32_t old_width = width();
  n_leaves_ = n_leaves;
  blank_leaves_ = std::move(blank_leaves);
  slots_in_base_ = false;
  slots_.erase(slots_.lower_bound(width()), slots_.end());
  // New nodes start blank, whatever an older shape left in the base.
  for (uint32_t i = old_width; i < width(); ++i) slots_[i] = Slot{};
}

// Stores a node together with a hash the caller already knows. Unlike set_node() it leaves the
// ancestors' cached hashes alone, so these are stale until they are put or touched as well.
void RatchetTree::put_changed(NodeIndex x, std::optional<Node> n, std::optional<Bytes> hash) {
  if (x.value >= width()) return;
  if (tree::is_leaf(x)) {
    if (n)
      blank_leaves_.erase(x.value / 2);
    else
      blank_leaves_.insert(x.value / 2);
  }
  slots_in_base_ = false;
  slots_[x.value] = Slot{std::move(n), std::move(hash)};
  changed_.insert(x.value);
}

// Even this const read can write: what the source returns is cached in the layer. An index past
// the width gives a shared blank slot.
const RatchetTree::Slot& RatchetTree::slot(uint32_t x) const {
  static const Slot kOutside;
  if (x >= width()) return kOutside;
  auto it = slots_.find(x);
  if (it != slots_.end()) return it->second;
  if (base_) {
    auto b = base_->slots.find(x);
    if (b != base_->slots.end()) return b->second;
  }
  Slot s;
  bool is_leaf = x % 2 == 0;
  // A leaf known to be blank is not asked for.
  if (source_ && !(is_leaf && blank_leaves_.count(x / 2))) {
    auto fail = [&](lv::Error e) {
      // Keeps the first fault. The slot is still cached as blank below, so the node is not fetched
      // a second time.
      if (!fault_) fault_ = std::move(e);
    };
    auto e = source_->fetch(NodeIndex(x));
    if (!e) {
      fail(std::move(e).error().wrap("tree node " + std::to_string(x)));
    } else if (e->node && e->node->is<LeafNode>() != is_leaf) {
      fail(lv::err("stored tree: node " + std::to_string(x) + " has the wrong type"));
    } else if (is_leaf && !e->node) {
      // The source may report a parent as blank, but a leaf outside blank_leaves_ has to exist.
      fail(lv::err("stored tree: leaf " + std::to_string(x / 2) + " is missing"));
    } else {
      s.node = std::move(e->node);
      s.hash = std::move(e->hash);
    }
  }
  slots_in_base_ = false;
  return slots_.emplace(x, std::move(s)).first->second;
}

// Brings a slot into the layer before it is written to, because the base may be shared with other
// trees. slot() may have added the entry itself after a fetch, hence the second lookup; otherwise
// the base's version is copied up.
RatchetTree::Slot& RatchetTree::mutable_slot(uint32_t x) const {
  slots_in_base_ = false;
  auto it = slots_.find(x);
  if (it != slots_.end()) return it->second;
  const Slot& now = slot(x);  // from the base, read, or blank
  it = slots_.find(x);
  if (it != slots_.end()) return it->second;
  return slots_.emplace(x, now).first->second;
}

lv::Status RatchetTree::status() const {
  if (fault_) return *fault_;
  return {};
}

// Reads the whole tree. Nodes that could not be read come out as blank, so status() has to be
// checked afterwards.
std::vector<std::optional<Node>> RatchetTree::to_nodes() const {
  std::vector<std::optional<Node>> out;
  out.reserve(width());
  for (uint32_t i = 0; i < width(); ++i) out.push_back(slot(i).node);
  while (!out.empty() && !out.back()) out.pop_back();
  return out;
}

// Null stands for a blank leaf, an index outside the tree or a failed read; status() tells the
// last one apart.
const LeafNode* RatchetTree::leaf(LeafIndex i) const {
  if (i.value >= n_leaves_ || blank_leaves_.count(i.value)) return nullptr;
  const auto& n = slot(tree::to_node(i).value).node;
  return n ? n->get_if<LeafNode>() : nullptr;
}

const ParentNode* RatchetTree::parent_node(NodeIndex x) const {
  if (tree::is_leaf(x)) return nullptr;
  const auto& n = slot(x.value).node;
  return n ? n->get_if<ParentNode>() : nullptr;
}

// Leaves are answered from blank_leaves_ alone, while a parent has to be read.
bool RatchetTree::blank(NodeIndex x) const {
  if (tree::is_leaf(x)) return x.value / 2 >= n_leaves_ || blank_leaves_.count(x.value / 2);
  return !slot(x.value).node;
}

// Walks the leaf indices and the sorted blank set side by side, so no node is read and the result
// ascends. Four leaves with 1 and 3 blank give 0 and 2.
std::vector<LeafIndex> RatchetTree::members() const {
  std::vector<LeafIndex> out;
  auto b = blank_leaves_.begin();
  for (uint32_t i = 0; i < n_leaves_; ++i) {
    if (b != blank_leaves_.end() && *b == i) {
      ++b;
      continue;
    }
    out.push_back(LeafIndex(i));
  }
  return out;
}

namespace {

bool same_key(const Bytes& k, ByteView key) {
  return k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin());
}

// Keys are compared by their first eight bytes first: most nodes differ there.
uint64_t key_head(ByteView k) {
  // Shorter keys leave the remaining bytes zero. Equal keys have equal heads, but different keys
  // may share one, so same_key() must confirm a match.
  uint64_t h = 0;
  if (!k.empty()) std::memcpy(&h, k.data(), std::min<size_t>(k.size(), 8));
  return h;
}

// Null means that the node takes no part in the search: parents have no signature key, and are
// left out altogether when the caller wants leaves.
const Bytes* key_of(const Node& n, KeyKind kind, bool parents) {
  if (const auto* l = n.get_if<LeafNode>())
    return kind == KeyKind::encryption ? &l->encryption_key : &l->signature_key;
  if (!parents || kind != KeyKind::encryption) return nullptr;
  return &n.get<ParentNode>().encryption_key;
}

}  // namespace

const std::unordered_multimap<uint64_t, uint32_t>& RatchetTree::Base::index(KeyKind kind) const {
  // Built on first use and once per base, guarded because several trees may share the base. The
  // index is not updated later, so the base's slots must not change once it exists.
  std::call_once(indexed, [this] {
    for (const auto& [x, s] : slots) {
      if (!s.node) continue;
      encryption_keys.emplace(key_head(*key_of(*s.node, KeyKind::encryption, true)), x);
      if (const auto* l = s.node->get_if<LeafNode>())
        signature_keys.emplace(key_head(l->signature_key), x);
    }
  });
  return kind == KeyKind::encryption ? encryption_keys : signature_keys;
}

// Searches what is already loaded and fetches nothing. The hit gives the position in keys along
// with the node index.
std::optional<RatchetTree::Hit> RatchetTree::find_in_memory(
    KeyKind kind, bool parents, const std::vector<ByteView>& keys) const {
  std::vector<uint64_t> heads;
  heads.reserve(keys.size());
  for (ByteView k : keys) heads.push_back(key_head(k));
  auto match = [&](uint32_t x, const Slot& s) -> std::optional<size_t> {
    // The base may still hold nodes beyond the present width or leaves blanked since; neither
    // counts as a match.
    if (x >= width() || !s.node) return std::nullopt;
    if (x % 2 == 0 && blank_leaves_.count(x / 2)) return std::nullopt;
    const Bytes* k = key_of(*s.node, kind, parents);
    if (!k) return std::nullopt;
    uint64_t h = key_head(*k);
    for (size_t j = 0; j < keys.size(); ++j)
      if (heads[j] == h && same_key(*k, keys[j])) return j;
    return std::nullopt;
  };
  // This layer first: it shadows the base, and the stored nodes.
  if (!slots_in_base_)
    for (const auto& [x, s] : slots_)
      if (auto j = match(x, s)) return Hit{*j, x};
  if (!base_) return std::nullopt;
  const auto& index = base_->index(kind);
  for (size_t j = 0; j < keys.size(); ++j) {
    auto [lo, hi] = index.equal_range(heads[j]);
    for (auto it = lo; it != hi; ++it) {
      uint32_t x = it->second;
      // The layer has its own version of this node, compared above, so the base's version is out
      // of date.
      if (!slots_in_base_ && slots_.count(x)) continue;
      if (match(x, base_->slots.at(x)) == j) return Hit{j, x};
    }
  }
  return std::nullopt;
}

std::optional<LeafIndex> RatchetTree::find_key(KeyKind kind, ByteView key) const {
  if (auto hit = find_in_memory(kind, false, {key})) return LeafIndex(hit->node / 2);
  if (!source_) return std::nullopt;
  auto r = source_->leaf_with_key(kind, key);
  // A failed lookup returns the same nullopt as a key that is not there, and only the recorded
  // fault tells them apart.
  if (!r) {
    if (!fault_) fault_ = std::move(r).error().wrap("key index");
    return std::nullopt;
  }
  if (!*r || (*r)->value >= n_leaves_) return std::nullopt;
  LeafIndex l = **r;
  if (in_memory(tree::to_node(l).value)) return std::nullopt;  // checked above
  const LeafNode* stored = leaf(l);
  // The index entry is confirmed against the leaf it names before it is reported.
  if (stored &&
      same_key(kind == KeyKind::encryption ? stored->encryption_key : stored->signature_key, key))
    return l;
  return std::nullopt;
}

// Looks for all the keys in memory before asking the source, which is then asked key by key, leaf
// before parent. The key reported is therefore not always the first one present: keys[1] in the
// layer wins over keys[0] found only in the source.
std::optional<RatchetTree::KeyHolder> RatchetTree::find_encryption_keys(
    const std::vector<ByteView>& keys) const {
  if (auto hit = find_in_memory(KeyKind::encryption, true, keys))
    return KeyHolder{hit->key, NodeIndex(hit->node)};
  if (!source_) return std::nullopt;
  // The stored tree's index; an entry whose node is in memory was checked above.
  auto stored = [&](uint32_t x, ByteView key) {
    // The source's index describes the stored version of a node, which no longer applies once a
    // version is in memory.
    if (x >= width() || in_memory(x)) return false;
    const auto& n = slot(x).node;
    if (!n || n->is<LeafNode>() != tree::is_leaf(NodeIndex(x))) return false;
    if (tree::is_leaf(NodeIndex(x)) && blank_leaves_.count(x / 2)) return false;
    return same_key(*key_of(*n, KeyKind::encryption, true), key);
  };
  auto failed = [&](lv::Error e) {
    if (!fault_) fault_ = std::move(e).wrap("key index");
    return std::nullopt;
  };
  for (size_t j = 0; j < keys.size(); ++j) {
    auto l = source_->leaf_with_key(KeyKind::encryption, keys[j]);
    if (!l) return failed(std::move(l).error());
    if (*l && (*l)->value < n_leaves_ && stored(tree::to_node(**l).value, keys[j]))
      return KeyHolder{j, tree::to_node(**l)};
    auto p = source_->parent_with_key(keys[j]);
    if (!p) return failed(std::move(p).error());
    if (*p && !tree::is_leaf(**p) && stored((*p)->value, keys[j])) return KeyHolder{j, **p};
  }
  return std::nullopt;
}

std::optional<NodeIndex> RatchetTree::find_encryption_key(ByteView key) const {
  if (auto h = find_encryption_keys({key})) return h->node;
  return std::nullopt;
}

// A node's hash covers its whole subtree, so a change at x outdates the cached hashes of x and its
// ancestors up to the root. They are noted as changed for the same reason.
void RatchetTree::touch(NodeIndex x) {
  changed_.insert(x.value);
  mutable_slot(x.value).hash.reset();
  for (NodeIndex p : tree::direct_path(x, n_leaves_)) {
    mutable_slot(p.value).hash.reset();
    changed_.insert(p.value);
  }
}

// The callers here keep n a power of two by doubling or halving it. After shrinking, changed_ also
// names the indices that have gone, so whoever reads it must expect nodes past the width.
void RatchetTree::resize(uint32_t n) {
  uint32_t old_n = n_leaves_;
  uint32_t old_width = width();
  n_leaves_ = n;
  uint32_t w = width();
  // Nodes keep their indices and subtrees, so only the nodes that appear or
  // go change; the hashes of the old nodes stay valid.
  slots_in_base_ = false;
  if (w > old_width) {
    for (uint32_t i = old_width; i < w; ++i) {
      slots_[i] = Slot{};  // shadows whatever the base held there
      changed_.insert(i);
    }
    // New leaves start blank and have to be listed as such, or slot() would try to fetch them from
    // the source.
    for (uint32_t i = old_n; i < n; ++i) blank_leaves_.insert(blank_leaves_.end(), i);
  } else {
    slots_.erase(slots_.lower_bound(w), slots_.end());
    for (uint32_t i = w; i < old_width; ++i) changed_.insert(i);
    blank_leaves_.erase(blank_leaves_.lower_bound(n), blank_leaves_.end());
  }
}

// Replaces or blanks a node without reading the old one, then invalidates the hashes above it. An
// index past the width is ignored.
void RatchetTree::set_node(NodeIndex x, std::optional<Node> n) {
  if (x.value >= width()) return;
  if (tree::is_leaf(x)) {
    if (n)
      blank_leaves_.erase(x.value / 2);
    else
      blank_leaves_.insert(x.value / 2);
  }
  slots_in_base_ = false;
  Slot& s = slots_[x.value];
  s.node = std::move(n);
  s.hash.reset();
  touch(x);
}

// Fills the leftmost blank leaf, or doubles the tree if there is none: with 4 occupied leaves the
// new one becomes leaf 4, at node 8, in a tree of 8 leaves.
LeafIndex RatchetTree::add_leaf(LeafNode leaf) {
  uint32_t slot = blank_leaves_.empty() ? n_leaves_ : *blank_leaves_.begin();
  if (slot == n_leaves_) resize(n_leaves_ == 0 ? 1 : n_leaves_ * 2);
  LeafIndex li(slot);
  NodeIndex x = tree::to_node(li);
  set_node(x, Node(std::move(leaf)));
  // Ancestors keep their keys, but the new member does not know the private halves. Listing it as
  // unmerged makes resolution() name its leaf next to such a node, so that it is still reached.
  for (NodeIndex p : tree::direct_path(x, n_leaves_)) {
    auto& n = mutable_slot(p.value).node;
    if (n) {
      n->get<ParentNode>().unmerged_leaves.push_back(li);
      touch(p);
    }
  }
  return li;
}

// Blanks every parent above the replaced leaf, so the old path keys are no longer used and
// resolution() falls through to the nodes below them.
void RatchetTree::update_leaf(LeafIndex i, LeafNode leaf) {
  NodeIndex x = tree::to_node(i);
  set_node(x, Node(std::move(leaf)));
  for (NodeIndex p : tree::direct_path(x, n_leaves_))
    if (!blank(p)) set_node(p, std::nullopt);
}

// The tree is shortened last, because the direct path has to be computed for the shape in which
// the leaf was removed.
void RatchetTree::remove_leaf(LeafIndex i) {
  NodeIndex x = tree::to_node(i);
  set_node(x, std::nullopt);
  for (NodeIndex p : tree::direct_path(x, n_leaves_))
    if (!blank(p)) set_node(p, std::nullopt);
  truncate();
}

// Halves the tree while its right half is empty. With 8 leaves and members at 0, 1 and 2, leaves 4
// to 7 go; then leaf 2 lies in the right half of the remaining 4 and the loop stops. One leaf is
// kept even if it is blank.
void RatchetTree::truncate() {
  while (n_leaves_ > 1) {
    if (occupied(*tree::right(tree::root(n_leaves_)))) break;
    resize(n_leaves_ / 2);
  }
}

// Leaves under x, clipped to the tree.
static std::pair<uint32_t, uint32_t> leaf_range(NodeIndex x, uint32_t n_leaves) {
  // A node at level k spans 2^k leaves. Node 5 is at level 1, so its span is 2 and its first leaf
  // is (5 + 1 - 2) / 2 = 2; the result is 2 and 4, with the end excluded. The final max keeps the
  // range empty, not reversed, for a subtree that starts past the last leaf.
  uint64_t span = uint64_t{1} << tree::level(x);
  uint64_t lo = (uint64_t{x.value} + 1 - span) / 2;
  uint64_t hi = std::min<uint64_t>(lo + span, n_leaves);
  return {static_cast<uint32_t>(lo), static_cast<uint32_t>(std::max(lo, hi))};
}

// Compares the range with the sorted blank set step by step. The first leaf the set does not
// contain is occupied, which ends the walk.
bool RatchetTree::leaves_occupied(NodeIndex x) const {
  auto [lo, hi] = leaf_range(x, n_leaves_);
  auto it = blank_leaves_.lower_bound(lo);
  for (uint32_t l = lo; l < hi; ++l, ++it)
    if (it == blank_leaves_.end() || *it != l) return true;
  return false;
}

// Tells whether the resolution of x would be non-empty.
bool RatchetTree::occupied(NodeIndex x) const {
  if (x.value >= width()) return false;
  if (sound_) return leaves_occupied(x);
  // Without sound_ the leaves are not enough, since a parent may hold a key with no member below
  // it, so the subtree is searched node by node.
  std::vector<NodeIndex> stack{x};
  while (!stack.empty()) {
    NodeIndex n = stack.back();
    stack.pop_back();
    if (!blank(n)) return true;
    if (!tree::is_leaf(n)) {
      stack.push_back(*tree::left(n));
      stack.push_back(*tree::right(n));
    }
  }
  return false;
}

// Lists the nodes whose keys together cover the members under x. If node 3 is blank, node 1 holds
// a key with leaf 1 unmerged, node 5 is blank and leaf 2 is its one occupied leaf, the result is
// nodes 1, 2 and 4. The order is part of the protocol and must not change.
std::vector<NodeIndex> RatchetTree::resolution(NodeIndex x) const {
  std::vector<NodeIndex> out;
  std::vector<NodeIndex> stack{x};
  // Depth-first, left before right; empty subtrees are skipped unread.
  while (!stack.empty()) {
    NodeIndex n = stack.back();
    stack.pop_back();
    if (!occupied(n)) continue;
    const auto& node = slot(n.value).node;
    if (node) {
      out.push_back(n);
      if (const ParentNode* p = node->get_if<ParentNode>())
        for (LeafIndex l : p->unmerged_leaves) out.push_back(tree::to_node(l));
    } else if (!tree::is_leaf(n)) {
      // The right child is pushed first so that the left one is popped first.
      stack.push_back(*tree::right(n));
      stack.push_back(*tree::left(n));
    }
  }
  return out;
}

// Leaves out path nodes whose other child has nobody under it, as there is no one there to share a
// key with. In a tree of 4 with leaf 1 blank and leaf 2 occupied, leaf 0 has the path 1, 3 but the
// filtered path is just node 3, with copath child 5.
std::vector<RatchetTree::PathStep> RatchetTree::filtered_direct_path(LeafIndex i) const {
  std::vector<PathStep> out;
  NodeIndex x = tree::to_node(i);
  auto path = tree::direct_path(x, n_leaves_);
  auto cop = tree::copath(x, n_leaves_);
  for (size_t k = 0; k < path.size(); ++k)
    if (occupied(cop[k])) out.push_back({path[k], cop[k]});
  return out;
}

lv::Result<Bytes> RatchetTree::hash_excluding(const CipherSuite& cs, NodeIndex x,
                                              const std::vector<LeafIndex>& excluded) const {
  // Only the subtrees holding an excluded leaf hash differently.
  bool plain = std::none_of(excluded.begin(), excluded.end(),
                            [&](LeafIndex l) { return tree::is_descendant(tree::to_node(l), x); });
  if (plain) {
    // A cached hash describes the full subtree, so it is used, and stored below, just when no
    // excluded leaf lies under x.
    if (const auto& h = slot(x.value).hash) return *h;
  }
  tls::Writer w;
  if (tree::is_leaf(x)) {
    LeafIndex li = tree::to_leaf(x);
    const LeafNode* node = leaf(li);
    w.u8(static_cast<uint8_t>(NodeType::leaf));
    w.u32(li.value);
    // An excluded leaf is hashed exactly like a blank one; its index goes in either way.
    bool present = node && !contains(excluded, li);
    w.u8(present ? 1 : 0);
    if (present) tls::write(w, *node);
  } else {
    Bytes lh = LV_TRY(hash_excluding(cs, *tree::left(x), excluded));
    Bytes rh = LV_TRY(hash_excluding(cs, *tree::right(x), excluded));
    const ParentNode* node = parent_node(x);
    w.u8(static_cast<uint8_t>(NodeType::parent));
    w.u8(node ? 1 : 0);
    if (node) {
      if (plain) {
        tls::write(w, *node);
      } else {
        // Edits a copy, because the exclusion applies to this hash and not to the tree.
        ParentNode p = *node;
        std::erase_if(p.unmerged_leaves, [&](LeafIndex l) { return contains(excluded, l); });
        tls::write(w, p);
      }
    }
    tls::write(w, lh);
    tls::write(w, rh);
  }
  if (!w.ok()) return lv::err("tree hash: " + w.error());
  Bytes h = cs.hash(w.take());
  if (plain) mutable_slot(x.value).hash = h;
  return h;
}

lv::Result<Bytes> RatchetTree::node_hash(const CipherSuite& cs, NodeIndex x) const {
  if (x.value >= width()) return lv::err("tree hash: node outside the tree");
  return hash_excluding(cs, x, {});
}

lv::Result<Bytes> RatchetTree::tree_hash(const CipherSuite& cs) const {
  if (n_leaves_ == 0) return lv::err("tree hash: empty tree");
  return hash_excluding(cs, tree::root(n_leaves_), {});
}

// The sibling is hashed without p's unmerged leaves, that is, as it was when p's key was set.
// Members added since then therefore do not alter the value.
lv::Result<Bytes> RatchetTree::parent_hash(const CipherSuite& cs, NodeIndex p,
                                           NodeIndex sibling) const {
  const ParentNode* node = parent_node(p);
  if (!node) return lv::err("parent hash of a blank node");
  Bytes sib = LV_TRY(hash_excluding(cs, sibling, node->unmerged_leaves));
  tls::Writer w;
  tls::write(w, node->encryption_key);
  tls::write(w, node->parent_hash);
  tls::write(w, sib);
  return cs.hash(w.take());
}

// Works from the top down, because a node's parent hash covers the parent_hash stored in it, which
// must be final first. On a filtered path of nodes 1 and 3, node 3 gets an empty value, node 1 the
// hash of node 3, and the hash of node 1 is returned for the leaf to carry. The path nodes must
// already hold their keys.
lv::Result<Bytes> RatchetTree::set_path_parent_hashes(const CipherSuite& cs, LeafIndex from) {
  auto fdp = filtered_direct_path(from);
  Bytes above;  // parent hash the next node down must carry
  for (size_t k = fdp.size(); k-- > 0;) {
    auto& node = mutable_slot(fdp[k].node.value).node;
    if (!node) return lv::err("parent hash: a path node is blank");
    node->get<ParentNode>().parent_hash = above;
    touch(fdp[k].node);
    above = LV_TRY(parent_hash(cs, fdp[k].node, fdp[k].copath_child));
  }
  return above;
}

// Shows for each parent with a key that it was set by a commit from one side. Either child may be
// that side, so both are tried: the expected hash is computed with the other child as sibling, and
// a node in this child's resolution must carry it.
lv::Status RatchetTree::verify_parent_hashes(const CipherSuite& cs) const {
  for (uint32_t i = 1; i < width(); i += 2) {
    NodeIndex p(i);
    const ParentNode* pn = parent_node(p);
    if (!pn) continue;
    bool ok = false;
    for (int side = 0; side < 2 && !ok; ++side) {
      NodeIndex child = side == 0 ? *tree::left(p) : *tree::right(p);
      NodeIndex sibling = side == 0 ? *tree::right(p) : *tree::left(p);
      Bytes want = LV_TRY(parent_hash(cs, p, sibling));
      // P's unmerged leaves under this child, as nodes.
      std::vector<NodeIndex> unmerged;
      for (LeafIndex l : pn->unmerged_leaves)
        if (tree::is_descendant(tree::to_node(l), child)) unmerged.push_back(tree::to_node(l));
      std::sort(unmerged.begin(), unmerged.end());
      std::vector<NodeIndex> res = resolution(child);
      for (NodeIndex d : res) {
        const auto& n = node(d);
        if (!n) continue;
        // Stays null for a leaf whose source is not a commit, as such a leaf carries no parent
        // hash.
        const Bytes* got = nullptr;
        if (const ParentNode* dp = n->get_if<ParentNode>())
          got = &dp->parent_hash;
        else if (const auto* src = n->get<LeafNode>().source.get_if<CommitSource>())
          got = &src->parent_hash;
        if (!got || *got != want) continue;
        // D set P's key, so everything else below this child joined since:
        // the child's resolution without D is exactly P's unmerged leaves there.
        std::vector<NodeIndex> rest;
        for (NodeIndex r : res)
          if (r != d) rest.push_back(r);
        // Both lists are sorted because resolution order need not be index order, and the
        // comparison is about membership alone.
        std::sort(rest.begin(), rest.end());
        if (rest == unmerged) {
          ok = true;
          break;
        }
      }
    }
    if (!ok) return lv::err("parent hash of node " + std::to_string(i) + " is not valid");
  }
  // Parents that could not be read were passed over as blank, so a recorded fault has to turn
  // success into failure.
  return status();
}

// Checks a leaf against its own capabilities and the group's demands. The signature is not looked
// at here; validate_tree() verifies it separately, since that can need the leaf's position.
lv::Status validate_leaf_node(const CipherSuite& cs, const LeafNode& leaf,
                              const Extensions& group_extensions, const LifetimePolicy& lifetime) {
  const Capabilities& caps = leaf.capabilities;
  LV_CHECK_CTX("leaf node", cs.check_hpke_public_key(leaf.encryption_key));
  if (!contains(caps.versions, ProtocolVersion::mls10))
    return lv::err("leaf node: MLS 1.0 not among its versions");
  if (!contains(caps.cipher_suites, cs.id()))
    return lv::err("leaf node: the group's cipher suite is not among its suites");
  if (!contains(caps.credentials, leaf.credential.tag()))
    return lv::err("leaf node: its credential type is not among its capabilities");
  for (const Extension& e : leaf.extensions)
    if (!default_extension(e.extension_type) && !contains(caps.extensions, e.extension_type))
      return lv::err("leaf node: extension " + extension_type_name(e.extension_type) +
                     " is not among its capabilities");
  LV_CHECK_CTX("leaf node", check_unique_extensions(leaf.extensions));
  // A group without this extension demands nothing extra, and the three loops are skipped.
  auto req = LV_TRY_CTX("leaf node", read_extension<RequiredCapabilitiesExt>(group_extensions));
  if (req) {
    for (ExtensionType t : req->extension_types)
      if (!default_extension(t) && !contains(caps.extensions, t))
        return lv::err("leaf node: does not support the required extension " +
                       extension_type_name(t));
    for (ProposalType t : req->proposal_types)
      if (!default_proposal(t) && !contains(caps.proposals, t))
        return lv::err("leaf node: does not support the required proposal " +
                       proposal_type_name(t));
    for (CredentialType t : req->credential_types)
      if (!contains(caps.credentials, t))
        return lv::err("leaf node: does not support a required credential type");
  }
  // Every group context extension must be one the member understands.
  for (const Extension& e : group_extensions)
    if (!default_extension(e.extension_type) && !contains(caps.extensions, e.extension_type))
      return lv::err("leaf node: does not support the group extension " +
                     extension_type_name(e.extension_type));
  // Both ends of the range are valid: with 100 and 200 as bounds, 100 and 200 pass and 201 fails.
  // Leaves from updates or commits carry no lifetime and are not tested.
  if (lifetime.check) {
    if (const Lifetime* lt = leaf.source.get_if<Lifetime>())
      if (lifetime.now < lt->not_before || lifetime.now > lt->not_after)
        return lv::err("leaf node: outside its lifetime");
  }
  return {};
}

// Goes over the leaves first, then the parents, and leaves the parent hashes for last because they
// need the most hashing.
lv::Status validate_tree(const CipherSuite& cs, const RatchetTree& tree, const Bytes& group_id,
                         const Extensions& group_extensions, const LifetimePolicy& lifetime) {
  if (tree.n_leaves() == 0) return lv::err("tree: empty");
  // Leaves and parents share the encryption key map, so a parent that repeats a leaf's key is
  // caught too.
  std::map<Bytes, uint32_t> enc_keys, sig_keys;
  std::vector<CredentialType> in_use;
  for (LeafIndex i : tree.members()) {
    const LeafNode* lp = tree.leaf(i);
    if (!lp) {
      LV_CHECK_CTX("tree", tree.status());
      return lv::err("tree: leaf " + std::to_string(i.value) + " is missing");
    }
    const LeafNode& leaf = *lp;
    std::string where = "leaf " + std::to_string(i.value);
    std::optional<LeafPosition> pos;
    // A leaf from a key package was signed before it had a place in a group. Other leaves are
    // verified together with the group ID and their index, so one copied to another position
    // fails.
    if (leaf.leaf_node_source() != LeafNodeSource::key_package) pos = LeafPosition{group_id, i};
    if (!verify_leaf_node(cs, leaf, pos)) return lv::err("tree: " + where + ": bad signature");
    LV_CHECK_CTX("tree: " + where, validate_leaf_node(cs, leaf, group_extensions, lifetime));
    if (!enc_keys.emplace(leaf.encryption_key, i.value).second)
      return lv::err("tree: " + where + ": encryption key used twice");
    if (!sig_keys.emplace(leaf.signature_key, i.value).second)
      return lv::err("tree: " + where + ": signature key used twice");
    if (!contains(in_use, leaf.credential.tag())) in_use.push_back(leaf.credential.tag());
  }
  // Needs a second pass, because the set of credential types in use is complete only after the
  // first.
  for (LeafIndex i : tree.members())
    for (CredentialType t : in_use)
      if (!contains(
              tree.leaf(i) ? tree.leaf(i)->capabilities.credentials : std::vector<CredentialType>{},
              t))
        return lv::err("tree: leaf " + std::to_string(i.value) +
                       " does not support a credential type in use");
  for (uint32_t x = 1; x < tree.width(); x += 2) {
    const ParentNode* p = tree.parent_node(NodeIndex(x));
    if (!p) continue;
    LV_CHECK_CTX("tree: node " + std::to_string(x), cs.check_hpke_public_key(p->encryption_key));
    if (!enc_keys.emplace(p->encryption_key, x).second)
      return lv::err("tree: node " + std::to_string(x) + ": encryption key used twice");
    for (LeafIndex l : p->unmerged_leaves) {
      NodeIndex ln = tree::to_node(l);
      if (!tree::is_descendant(ln, NodeIndex(x)) || !tree.leaf(l))
        return lv::err("tree: node " + std::to_string(x) + ": bad unmerged leaf");
      // Every non-blank node between the leaf and this one lists it too.
      for (NodeIndex a : tree::direct_path(ln, tree.n_leaves())) {
        // The rule concerns the nodes strictly below x; those above it need not list the leaf.
        if (a.value == x) break;
        const ParentNode* an = tree.parent_node(a);
        if (an && !contains(an->unmerged_leaves, l))
          return lv::err("tree: node " + std::to_string(x) + ": unmerged leaf not listed below");
      }
    }
  }
  LV_CHECK_CTX("tree", tree.verify_parent_hashes(cs));
  return {};
}

// Checks one new leaf against the members without reading all of them where possible. It relies on
// the tree already keeping the rule that every member supports every credential type in use, so a
// single reference member can answer for the rest.
lv::Status check_credential_support(const RatchetTree& tree, const LeafNode& leaf,
                                    std::optional<LeafIndex> replaces,
                                    std::optional<LeafIndex> prefer) {
  std::vector<LeafIndex> others = tree.members();
  // The leaf being replaced no longer counts, neither for what it uses nor for what it supports.
  if (replaces) std::erase(others, *replaces);
  if (others.empty()) return {};
  LeafIndex ref = others.front();
  // The preferred member is taken as reference if it stays in the group and its leaf can be read;
  // otherwise the first remaining member serves.
  if (prefer && prefer != replaces && tree.leaf(*prefer)) ref = *prefer;
  const LeafNode* r = tree.leaf(ref);
  if (!r) {
    LV_CHECK(tree.status());
    return lv::err("leaf " + std::to_string(ref.value) + " is missing");
  }
  // Reads each remaining leaf, so it is kept for questions the reference member cannot settle.
  auto each_other = [&](const auto& fn) -> lv::Status {
    for (LeafIndex i : others) {
      const LeafNode* l = tree.leaf(i);
      if (!l) {
        LV_CHECK(tree.status());
        return lv::err("leaf " + std::to_string(i.value) + " is missing");
      }
      LV_CHECK(fn(i, *l));
    }
    return {};
  };
  CredentialType type = leaf.credential.tag();
  auto unsupported = [&](LeafIndex i) {
    return lv::err("leaf node: member " + std::to_string(i.value) +
                   " does not support its credential type");
  };
  if (!contains(r->capabilities.credentials, type)) return unsupported(ref);
  // A type the reference member uses is in use, so everyone supports it.
  if (type != r->credential.tag()) {
    LV_CHECK(each_other([&](LeafIndex i, const LeafNode& l) -> lv::Status {
      if (!contains(l.capabilities.credentials, type)) return unsupported(i);
      return {};
    }));
  }
  // The types in use are among those the reference member supports.
  for (CredentialType t : r->capabilities.credentials) {
    if (contains(leaf.capabilities.credentials, t)) continue;
    auto in_use = lv::err("leaf node: does not support a credential type in use");
    if (t == r->credential.tag()) return in_use;
    LV_CHECK(each_other([&](LeafIndex, const LeafNode& l) -> lv::Status {
      if (l.credential.tag() == t) return in_use;
      return {};
    }));
  }
  return {};
}

}  // namespace mls
