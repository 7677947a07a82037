#include "mls/secret_tree.h"

#include <algorithm>
#include <limits>

#include "mls/tree_math.h"

namespace mls {

namespace {

constexpr uint32_t kLastGeneration = std::numeric_limits<uint32_t>::max();

lv::Result<Secret> child_secret(const CipherSuite& cs, ByteView parent, bool left) {
  std::string_view side = left ? "left" : "right";
  return expand_with_label(cs, parent, "tree", lv::view(side), cs.hash_size());
}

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

lv::Result<std::pair<SenderRatchet, SenderRatchet>> seed_ratchets(const CipherSuite& cs,
                                                                  ByteView leaf_secret) {
  std::pair<SenderRatchet, SenderRatchet> r;
  r.first.secret = LV_TRY(expand_with_label(cs, leaf_secret, "handshake", {}, cs.hash_size()));
  r.second.secret = LV_TRY(expand_with_label(cs, leaf_secret, "application", {}, cs.hash_size()));
  return r;
}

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
  t.nodes_[tree::root(n_leaves).value] = to_secret(encryption_secret);
  return t;
}

// The leaf's node and its direct path, leaf first.
std::vector<NodeIndex> SecretTree::leaf_to_root(LeafIndex leaf) const {
  NodeIndex x = tree::to_node(leaf);
  std::vector<NodeIndex> path{x};
  auto up = tree::direct_path(x, n_leaves_);
  path.insert(path.end(), up.begin(), up.end());
  return path;
}

lv::Result<Secret> SecretTree::leaf_secret(const CipherSuite& cs, LeafIndex leaf) const {
  std::vector<NodeIndex> path = leaf_to_root(leaf);
  for (size_t i = 0; i < path.size(); ++i) {
    auto it = nodes_.find(path[i].value);
    if (it == nodes_.end()) continue;
    Secret s = it->second;
    for (size_t j = i; j > 0; --j) s = LV_TRY(child_secret(cs, s, path[j - 1] < path[j]));
    return s;
  }
  return lv::err("secret tree: secret of leaf " + std::to_string(leaf.value) + " is gone");
}

lv::Status SecretTree::seed_leaf(const CipherSuite& cs, LeafIndex leaf) {
  std::vector<NodeIndex> path = leaf_to_root(leaf);
  for (size_t i = 0; i < path.size(); ++i) {
    auto it = nodes_.find(path[i].value);
    if (it == nodes_.end()) continue;
    Secret s = std::move(it->second);
    nodes_.erase(it);
    for (size_t j = i; j > 0; --j) {
      NodeIndex here = path[j], next = path[j - 1];
      bool go_left = next < here;
      Secret l = LV_TRY(child_secret(cs, s, true));
      Secret r = LV_TRY(child_secret(cs, s, false));
      NodeIndex other = go_left ? *tree::right(here) : *tree::left(here);
      nodes_[other.value] = go_left ? std::move(r) : std::move(l);
      s = go_left ? std::move(l) : std::move(r);
    }
    ratchets_[leaf.value] = LV_TRY(seed_ratchets(cs, s));
    return {};
  }
  return lv::err("secret tree: secret of leaf " + std::to_string(leaf.value) + " is gone");
}

lv::Result<const SenderRatchet*> SecretTree::ratchet(const CipherSuite& cs, LeafIndex leaf,
                                                     RatchetKind kind,
                                                     SenderRatchet& scratch) const {
  if (leaf.value >= n_leaves_)
    return lv::err("secret tree: leaf " + std::to_string(leaf.value) + " is outside the tree");
  auto it = ratchets_.find(leaf.value);
  if (it != ratchets_.end())
    return kind == RatchetKind::handshake ? &it->second.first : &it->second.second;
  Secret s = LV_TRY(leaf_secret(cs, leaf));
  auto pair = LV_TRY(seed_ratchets(cs, s));
  scratch = kind == RatchetKind::handshake ? std::move(pair.first) : std::move(pair.second);
  return static_cast<const SenderRatchet*>(&scratch);
}

lv::Result<RatchetKey> SecretTree::next_key(const CipherSuite& cs, LeafIndex leaf,
                                            RatchetKind kind) {
  if (leaf.value >= n_leaves_)
    return lv::err("secret tree: leaf " + std::to_string(leaf.value) + " is outside the tree");
  if (!ratchets_.count(leaf.value)) LV_CHECK(seed_leaf(cs, leaf));
  auto& pair = ratchets_[leaf.value];
  SenderRatchet& r = kind == RatchetKind::handshake ? pair.first : pair.second;
  if (r.next == kLastGeneration) return lv::err("secret tree: ratchet exhausted");
  RatchetKey k = LV_TRY(key_at(cs, r.secret, r.next));
  r.secret = LV_TRY(advance(cs, r.secret, r.next));
  ++r.next;
  // A sender never needs its own older keys.
  r.skipped.clear();
  return k;
}

lv::Result<RatchetKey> SecretTree::peek_key(const CipherSuite& cs, LeafIndex leaf,
                                            RatchetKind kind, uint32_t generation,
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
  if (uint64_t{generation} - r->next > config.maximum_forward_distance)
    return lv::err("secret tree: generation " + std::to_string(generation) +
                   " is too far ahead");
  Secret s = r->secret;
  for (uint32_t g = r->next; g < generation; ++g) s = LV_TRY(advance(cs, s, g));
  return key_at(cs, s, generation);
}

lv::Status SecretTree::consume_key(const CipherSuite& cs, LeafIndex leaf, RatchetKind kind,
                                   uint32_t generation, const RatchetConfig& config) {
  if (leaf.value >= n_leaves_)
    return lv::err("secret tree: leaf " + std::to_string(leaf.value) + " is outside the tree");
  if (!ratchets_.count(leaf.value)) LV_CHECK(seed_leaf(cs, leaf));
  auto& pair = ratchets_[leaf.value];
  SenderRatchet& r = kind == RatchetKind::handshake ? pair.first : pair.second;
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
    return lv::err("secret tree: generation " + std::to_string(generation) +
                   " is too far ahead");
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
  std::erase_if(r.skipped, [&](const RatchetKey& k) { return !kept(k.generation); });
  return {};
}

lv::Result<RatchetKey> SecretTree::take_key(const CipherSuite& cs, LeafIndex leaf,
                                            RatchetKind kind, uint32_t generation,
                                            const RatchetConfig& config) {
  RatchetKey k = LV_TRY(peek_key(cs, leaf, kind, generation, config));
  LV_CHECK(consume_key(cs, leaf, kind, generation, config));
  return k;
}

SecretTree::State SecretTree::state() const {
  State st;
  st.n_leaves = n_leaves_;
  for (const auto& [n, s] : nodes_) st.nodes.push_back({NodeIndex(n), s});
  for (const auto& [l, r] : ratchets_) st.leaves.push_back({LeafIndex(l), r.first, r.second});
  return st;
}

lv::Result<Bytes> SecretTree::serialize() const { return encode(state()); }

lv::Result<SecretTree> SecretTree::deserialize(ByteView data) {
  State st = LV_TRY_CTX("secret tree", decode<State>(data));
  return from_state(std::move(st));
}

lv::Result<SecretTree> SecretTree::from_state(State st) {
  if (!power_of_two(st.n_leaves) || st.n_leaves > tree::kMaxLeaves)
    return lv::err("secret tree: bad leaf count");
  SecretTree t;
  t.n_leaves_ = st.n_leaves;
  uint64_t width = tree::node_width(st.n_leaves);
  for (auto& n : st.nodes) {
    if (n.node.value >= width) return lv::err("secret tree: node outside the tree");
    t.nodes_[n.node.value] = std::move(n.secret);
  }
  for (auto& l : st.leaves) {
    if (l.leaf.value >= st.n_leaves) return lv::err("secret tree: leaf outside the tree");
    t.ratchets_[l.leaf.value] = {std::move(l.handshake), std::move(l.application)};
  }
  return t;
}

lv::Result<SenderDataKey> sender_data_key(const CipherSuite& cs, ByteView sender_data_secret,
                                          ByteView ciphertext) {
  ByteView sample = ciphertext.first(std::min(ciphertext.size(), cs.hash_size()));
  SenderDataKey k;
  k.key = LV_TRY(expand_with_label(cs, sender_data_secret, "key", sample, cs.key_size()));
  k.nonce = LV_TRY(expand_with_label(cs, sender_data_secret, "nonce", sample, cs.nonce_size()));
  return k;
}

}  // namespace mls
