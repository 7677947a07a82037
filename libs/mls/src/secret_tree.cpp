/*
 * Turns one encryption secret at the root of a binary tree into two ratchets per leaf, handshake
 * and application, which give a key and nonce for each generation. Secrets are expanded downwards
 * on demand: the first use of a leaf replaces its nearest stored ancestor with the secrets of the
 * siblings along the way. Senders advance through next_key; receivers can look with peek_key and
 * then spend with consume_key, or do both with take_key. Stored nodes and ratchets may be loaded
 * lazily from a source. Touched entries are collected in dirty sets, which changes() reports until
 * clear_changes() empties them.
 */
#include "mls/secret_tree.h"

#include <algorithm>
#include <limits>

#include "mls/tree_math.h"

namespace mls {

namespace {

// No key is handed out for this generation. Using it would make the next generation wrap round to
// 0.
constexpr uint32_t kLastGeneration = std::numeric_limits<uint32_t>::max();

lv::Result<Secret> child_secret(const CipherSuite& cs, ByteView parent, bool left) {
  std::string_view side = left ? "left" : "right";
  return expand_with_label(cs, parent, "tree", lv::view(side), cs.hash_size());
}

// Moves the chain from the secret of one generation to the secret of the next. It takes the same
// input as key_at but a different label, so a message key and the following chain secret are
// separate outputs.
lv::Result<Secret> advance(const CipherSuite& cs, ByteView secret, uint32_t generation) {
  return derive_tree_secret(cs, secret, "secret", generation, cs.hash_size());
}

lv::Result<RatchetKey> key_at(const CipherSuite& cs, ByteView secret, uint32_t generation) {
  RatchetKey k;
  k.generation = generation;
  k.key = LV_TRY(derive_tree_secret(cs, secret, "key", generation, cs.key_size()));
  k.nonce = LV_TRY(derive_tree_secret(cs, secret, "nonce", generation, cs.nonce_size()));
  return k;
}

// The pair's order is a convention used throughout: first is handshake, second is application.
// Every choice by RatchetKind below depends on it.
lv::Result<std::pair<SenderRatchet, SenderRatchet>> seed_ratchets(const CipherSuite& cs,
                                                                  ByteView leaf_secret) {
  std::pair<SenderRatchet, SenderRatchet> r;
  r.first.secret = LV_TRY(expand_with_label(cs, leaf_secret, "handshake", {}, cs.hash_size()));
  r.second.secret = LV_TRY(expand_with_label(cs, leaf_secret, "application", {}, cs.hash_size()));
  return r;
}

// Clearing the lowest set bit leaves zero only for a power of two: 8 & 7 is 0, while 6 & 5 is 4.
// Zero is excluded separately because it would pass the bit test.
bool power_of_two(uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

lv::Result<SecretTree> SecretTree::create(const CipherSuite& cs, ByteView encryption_secret,
                                          uint32_t n_leaves) {
  if (!power_of_two(n_leaves) || n_leaves > tree::kMaxLeaves)
    return lv::err("secret tree: leaf count must be a power of two up to 2^31");
  if (encryption_secret.size() != cs.hash_size())
    return lv::err("secret tree: encryption secret has the wrong size");
  SecretTree t;
  t.n_leaves_ = n_leaves;
  // Only the root is stored at first, and set_node marks it dirty, so a new tree already has a
  // change to report.
  t.set_node(tree::root(n_leaves).value, to_secret(encryption_secret));
  return t;
}

// Reads nothing from the source yet. node_secret and leaf_ratchets ask it the first time an entry
// is needed.
SecretTree SecretTree::lazy(uint32_t n_leaves, std::shared_ptr<const SecretSource> source) {
  SecretTree t;
  t.n_leaves_ = n_leaves;
  t.source_ = std::move(source);
  return t;
}

// Returns null when the secret is absent, which is not an error. Absence is cached as an empty
// entry, so the source is asked once per node, and a node emptied by seed_leaf is not loaded again
// from the source. Loading does not mark the node dirty.
lv::Result<const Secret*> SecretTree::node_secret(uint32_t node) const {
  auto it = nodes_.find(node);
  if (it == nodes_.end()) {
    std::optional<Secret> v;
    if (source_) v = LV_TRY_CTX("secret tree", source_->node_secret(NodeIndex(node)));
    it = nodes_.emplace(node, std::move(v)).first;
  }
  return it->second ? &*it->second : nullptr;
}

// Works like node_secret, with null meaning that the leaf has no ratchets yet and must be seeded
// from the tree.
lv::Result<SecretTree::Ratchets*> SecretTree::leaf_ratchets(uint32_t leaf) const {
  auto it = ratchets_.find(leaf);
  if (it == ratchets_.end()) {
    std::optional<Ratchets> v;
    if (source_) {
      auto r = LV_TRY_CTX("secret tree", source_->ratchets(LeafIndex(leaf)));
      if (r) {
        if (r->leaf.value != leaf) return lv::err("secret tree: a stored record of another leaf");
        v = Ratchets{std::move(r->handshake), std::move(r->application)};
      }
    }
    it = ratchets_.emplace(leaf, std::move(v)).first;
  }
  return it->second ? &*it->second : nullptr;
}

void SecretTree::set_node(uint32_t node, std::optional<Secret> s) {
  nodes_[node] = std::move(s);
  dirty_nodes_.insert(node);
}

// The leaf's node and its direct path, leaf first.
std::vector<NodeIndex> SecretTree::leaf_to_root(LeafIndex leaf) const {
  NodeIndex x = tree::to_node(leaf);
  std::vector<NodeIndex> path{x};
  auto up = tree::direct_path(x, n_leaves_);
  path.insert(path.end(), up.begin(), up.end());
  return path;
}

// Read-only counterpart of seed_leaf: finds the nearest stored ancestor, or the leaf's own node,
// and derives down to the leaf on a copy, storing none of the intermediate secrets.
lv::Result<Secret> SecretTree::leaf_secret(const CipherSuite& cs, LeafIndex leaf) const {
  std::vector<NodeIndex> path = leaf_to_root(leaf);
  for (size_t i = 0; i < path.size(); ++i) {
    const Secret* found = LV_TRY(node_secret(path[i].value));
    if (!found) continue;
    Secret s = *found;
    // A left child has a smaller node index than its parent, so the comparison tells which side
    // the path takes.
    for (size_t j = i; j > 0; --j) s = LV_TRY(child_secret(cs, s, path[j - 1] < path[j]));
    return s;
  }
  return lv::err("secret tree: secret of leaf " + std::to_string(leaf.value) + " is gone");
}

// Creates the leaf's ratchets and removes the secret they came from, so that it can't be derived
// again from the tree. With 4 leaves and only root 3 stored, seeding leaf 2 (node 4) follows 3, 5,
// 4: it stores siblings 1 and 6, empties node 3 and keeps ratchets for leaf 2. The other leaves
// stay reachable through nodes 1 and 6.
lv::Status SecretTree::seed_leaf(const CipherSuite& cs, LeafIndex leaf) {
  std::vector<NodeIndex> path = leaf_to_root(leaf);
  for (size_t i = 0; i < path.size(); ++i) {
    const Secret* found = LV_TRY(node_secret(path[i].value));
    if (!found) continue;
    Secret s = *found;
    // Derive first, so that a failure leaves the tree as it was.
    std::vector<std::pair<uint32_t, Secret>> siblings;
    // Both children are derived at each step: one continues the path, the other must be kept or
    // its whole subtree would lose its keys once the ancestor is removed.
    for (size_t j = i; j > 0; --j) {
      NodeIndex here = path[j], next = path[j - 1];
      bool go_left = next < here;
      Secret l = LV_TRY(child_secret(cs, s, true));
      Secret r = LV_TRY(child_secret(cs, s, false));
      NodeIndex other = go_left ? *tree::right(here) : *tree::left(here);
      if (go_left) {
        siblings.emplace_back(other.value, std::move(r));
        s = std::move(l);
      } else {
        siblings.emplace_back(other.value, std::move(l));
        s = std::move(r);
      }
    }
    Ratchets seeded = LV_TRY(seed_ratchets(cs, s));
    // The node is emptied, not erased. The empty entry hides any copy in the source and shows up
    // in changes() as a deletion.
    set_node(path[i].value, std::nullopt);
    for (auto& [n, v] : siblings) set_node(n, std::move(v));
    ratchets_[leaf.value] = std::move(seeded);
    dirty_leaves_.insert(leaf.value);
    return {};
  }
  return lv::err("secret tree: secret of leaf " + std::to_string(leaf.value) + " is gone");
}

// Finds a ratchet without changing the tree's secrets. For an unseeded leaf the result is built in
// scratch and the returned pointer refers to it, so scratch must outlive the use of the pointer.
lv::Result<const SenderRatchet*> SecretTree::ratchet(const CipherSuite& cs, LeafIndex leaf,
                                                     RatchetKind kind,
                                                     SenderRatchet& scratch) const {
  if (leaf.value >= n_leaves_)
    return lv::err("secret tree: leaf " + std::to_string(leaf.value) + " is outside the tree");
  if (const Ratchets* have = LV_TRY(leaf_ratchets(leaf.value)))
    return kind == RatchetKind::handshake ? &have->first : &have->second;
  Secret s = LV_TRY(leaf_secret(cs, leaf));
  auto pair = LV_TRY(seed_ratchets(cs, s));
  scratch = kind == RatchetKind::handshake ? std::move(pair.first) : std::move(pair.second);
  return static_cast<const SenderRatchet*>(&scratch);
}

// Sender side: returns the key of the current generation and moves the ratchet one step on,
// seeding the leaf on first use.
lv::Result<RatchetKey> SecretTree::next_key(const CipherSuite& cs, LeafIndex leaf,
                                            RatchetKind kind) {
  if (leaf.value >= n_leaves_)
    return lv::err("secret tree: leaf " + std::to_string(leaf.value) + " is outside the tree");
  if (!LV_TRY(leaf_ratchets(leaf.value))) LV_CHECK(seed_leaf(cs, leaf));
  auto& pair = *LV_TRY(leaf_ratchets(leaf.value));
  SenderRatchet& r = kind == RatchetKind::handshake ? pair.first : pair.second;
  if (r.next == kLastGeneration) return lv::err("secret tree: ratchet exhausted");
  // The key and the following secret are both derived before the ratchet changes, so a failed
  // derivation leaves it at the same generation.
  RatchetKey k = LV_TRY(key_at(cs, r.secret, r.next));
  Secret following = LV_TRY(advance(cs, r.secret, r.next));
  dirty_leaves_.insert(leaf.value);
  r.secret = std::move(following);
  ++r.next;
  // A sender never needs its own older keys.
  r.skipped.clear();
  return k;
}

// Gives the key for a received generation without spending it, so repeated calls return the same
// key until consume_key runs. Past generations are served only from the skipped list; later ones
// are reached by advancing a copy of the chain secret.
lv::Result<RatchetKey> SecretTree::peek_key(const CipherSuite& cs, LeafIndex leaf, RatchetKind kind,
                                            uint32_t generation,
                                            const RatchetConfig& config) const {
  SenderRatchet scratch;
  const SenderRatchet* r = LV_TRY(ratchet(cs, leaf, kind, scratch));
  if (generation < r->next) {
    for (const auto& k : r->skipped)
      if (k.generation == generation) return k;
    return lv::err("secret tree: generation " + std::to_string(generation) +
                   " was already used or is too old");
  }
  if (generation == kLastGeneration) return lv::err("secret tree: generation out of range");
  // The generation is at least r->next here, so the difference can't go below zero. The limit
  // bounds how many derivations one requested generation can cause.
  if (uint64_t{generation} - r->next > config.maximum_forward_distance)
    return lv::err("secret tree: generation " + std::to_string(generation) + " is too far ahead");
  Secret s = r->secret;
  for (uint32_t g = r->next; g < generation; ++g) s = LV_TRY(advance(cs, s, g));
  return key_at(cs, s, generation);
}

// Spends a generation so that it can't be used again. A past one is erased from the skipped list;
// a current or future one moves the ratchet just beyond it, saving keys for recent generations
// that were jumped over.
lv::Status SecretTree::consume_key(const CipherSuite& cs, LeafIndex leaf, RatchetKind kind,
                                   uint32_t generation, const RatchetConfig& config) {
  if (leaf.value >= n_leaves_)
    return lv::err("secret tree: leaf " + std::to_string(leaf.value) + " is outside the tree");
  if (!LV_TRY(leaf_ratchets(leaf.value))) LV_CHECK(seed_leaf(cs, leaf));
  auto& pair = *LV_TRY(leaf_ratchets(leaf.value));
  SenderRatchet& r = kind == RatchetKind::handshake ? pair.first : pair.second;
  dirty_leaves_.insert(leaf.value);
  if (generation < r.next) {
    auto it = std::find_if(r.skipped.begin(), r.skipped.end(),
                           [&](const RatchetKey& k) { return k.generation == generation; });
    if (it == r.skipped.end())
      return lv::err("secret tree: generation " + std::to_string(generation) +
                     " was already used or is too old");
    r.skipped.erase(it);
    return {};
  }
  if (generation == kLastGeneration) return lv::err("secret tree: generation out of range");
  if (uint64_t{generation} - r.next > config.maximum_forward_distance)
    return lv::err("secret tree: generation " + std::to_string(generation) + " is too far ahead");
  uint64_t new_next = uint64_t{generation} + 1;
  // Skipped generations that stay within the tolerance keep their keys.
  auto kept = [&](uint64_t g) { return g + config.out_of_order_tolerance + 1 >= new_next; };
  Secret s = r.secret;
  for (uint32_t g = r.next; g < generation; ++g) {
    if (kept(g)) r.skipped.push_back(LV_TRY(key_at(cs, s, g)));
    s = LV_TRY(advance(cs, s, g));
  }
  r.secret = LV_TRY(advance(cs, s, generation));
  r.next = static_cast<uint32_t>(new_next);
  // Also drops keys saved by earlier jumps. Continuing the example, consuming generation 8 next
  // keeps 6 and 7 and removes 3 and 4.
  std::erase_if(r.skipped, [&](const RatchetKey& k) { return !kept(k.generation); });
  return {};
}

// The key has to be fetched first, because after consume_key it can no longer be derived or found.
// If the peek fails, nothing is consumed.
lv::Result<RatchetKey> SecretTree::take_key(const CipherSuite& cs, LeafIndex leaf, RatchetKind kind,
                                            uint32_t generation, const RatchetConfig& config) {
  RatchetKey k = LV_TRY(peek_key(cs, leaf, kind, generation, config));
  LV_CHECK(consume_key(cs, leaf, kind, generation, config));
  return k;
}

// Copies the entries held in memory and leaves out the empty ones. Records of a lazy tree that
// haven't been read from its source are not fetched.
SecretTree::State SecretTree::state() const {
  State st;
  st.n_leaves = n_leaves_;
  for (const auto& [n, s] : nodes_)
    if (s) st.nodes.push_back({NodeIndex(n), *s});
  for (const auto& [l, r] : ratchets_)
    if (r) st.leaves.push_back({LeafIndex(l), r->first, r->second});
  return st;
}

// A dirty entry with a value is reported as an update, an empty one as a deletion. Both lists are
// needed to bring a stored copy up to date.
SecretTree::Changes SecretTree::changes() const {
  Changes c;
  for (uint32_t n : dirty_nodes_) {
    auto it = nodes_.find(n);
    if (it != nodes_.end() && it->second)
      c.nodes.push_back({NodeIndex(n), *it->second});
    else
      c.deleted_nodes.push_back(NodeIndex(n));
  }
  for (uint32_t l : dirty_leaves_) {
    auto it = ratchets_.find(l);
    if (it != ratchets_.end() && it->second)
      c.leaves.push_back({LeafIndex(l), it->second->first, it->second->second});
    else
      c.deleted_leaves.push_back(LeafIndex(l));
  }
  return c;
}

void SecretTree::clear_changes() {
  dirty_nodes_.clear();
  dirty_leaves_.clear();
}

lv::Result<Bytes> SecretTree::serialize() const { return encode(state()); }

lv::Result<SecretTree> SecretTree::deserialize(ByteView data) {
  State st = LV_TRY_CTX("secret tree", decode<State>(data));
  return from_state(std::move(st));
}

// Rebuilds a tree from decoded data, checking node and leaf indexes against the tree's size. Each
// restored entry is marked dirty, so changes() on the result reports the full content.
lv::Result<SecretTree> SecretTree::from_state(State st) {
  if (!power_of_two(st.n_leaves) || st.n_leaves > tree::kMaxLeaves)
    return lv::err("secret tree: bad leaf count");
  SecretTree t;
  t.n_leaves_ = st.n_leaves;
  uint64_t width = tree::node_width(st.n_leaves);
  for (auto& n : st.nodes) {
    if (n.node.value >= width) return lv::err("secret tree: node outside the tree");
    t.set_node(n.node.value, std::move(n.secret));
  }
  for (auto& l : st.leaves) {
    if (l.leaf.value >= st.n_leaves) return lv::err("secret tree: leaf outside the tree");
    t.ratchets_[l.leaf.value] = Ratchets{std::move(l.handshake), std::move(l.application)};
    t.dirty_leaves_.insert(l.leaf.value);
  }
  return t;
}

lv::Result<SenderDataKey> sender_data_key(const CipherSuite& cs, ByteView sender_data_secret,
                                          ByteView ciphertext) {
  // The sample is the start of the ciphertext, up to the hash size. A shorter ciphertext is used
  // whole, so first() is never asked for more bytes than there are.
  ByteView sample = ciphertext.first(std::min(ciphertext.size(), cs.hash_size()));
  SenderDataKey k;
  k.key = LV_TRY(expand_with_label(cs, sender_data_secret, "key", sample, cs.key_size()));
  k.nonce = LV_TRY(expand_with_label(cs, sender_data_secret, "nonce", sample, cs.nonce_size()));
  return k;
}

}  // namespace mls
