#include "mls/storage.h"

#include "mls/framing.h"

namespace mls {

namespace {

// Key layout: "k" ref -> key package bundle; "g" len(id) id tag [index]
// -> a group's entries.
enum Tag : uint8_t {
  kRecord = 'R',
  kNode = 'N',
  kSecretNode = 'S',
  kSecretLeaf = 'L',
  kProposal = 'P',
  kPending = 'C',
};

Bytes group_prefix(ByteView gid) {
  Bytes k{'g'};
  tls::Writer w;
  w.varint(gid.size());
  Bytes len = w.take();
  k.insert(k.end(), len.begin(), len.end());
  k.insert(k.end(), gid.begin(), gid.end());
  return k;
}

Bytes group_key(ByteView gid, Tag tag, std::optional<uint32_t> index = std::nullopt) {
  Bytes k = group_prefix(gid);
  k.push_back(tag);
  if (index) {
    uint32_t v = *index;
    for (int i = 3; i >= 0; --i) k.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return k;
}

Bytes kp_key(ByteView ref) {
  Bytes k{'k'};
  k.insert(k.end(), ref.begin(), ref.end());
  return k;
}

struct StoredRecord {
  CipherSuiteId cipher_suite = 0;
  uint32_t n_leaves = 0;
  EpochRecord record;
  MLS_FIELDS(cipher_suite, n_leaves, record)
};

struct StoredNode {
  std::optional<Node> node;
  std::optional<Bytes> hash;
  MLS_FIELDS(node, hash)
};

struct IndexedNode {
  uint32_t index = 0;
  StoredNode node;
  MLS_FIELDS(index, node)
};

// The pending commit: its message and the successor as the difference from
// the current state (the nodes it changed, its record and secret tree).
struct StoredPending {
  Bytes message;
  bool removes_self = false;
  StoredRecord next;
  std::vector<IndexedNode> nodes;
  SecretTree::State secrets;
  MLS_FIELDS(message, removes_self, next, nodes, secrets)
};

uint32_t index_of(ByteView key) {
  size_t n = key.size();
  return (uint32_t(key[n - 4]) << 24) | (uint32_t(key[n - 3]) << 16) |
         (uint32_t(key[n - 2]) << 8) | uint32_t(key[n - 1]);
}

lv::Status write_changed_nodes(Storage& s, ByteView gid, RatchetTree& tree,
                               uint32_t stored_width) {
  // Every stored node of the old width beyond the current width goes.
  for (uint32_t i = tree.width(); i < stored_width; ++i) s.erase(group_key(gid, kNode, i));
  for (uint32_t i : tree.changed()) {
    if (i >= tree.width()) continue;
    NodeIndex x(i);
    if (tree.blank(x) && !tree.cached_hash(x)) {
      s.erase(group_key(gid, kNode, i));
      continue;
    }
    StoredNode sn{tree.node(x), tree.cached_hash(x)};
    s.put(group_key(gid, kNode, i), LV_TRY(encode(sn)));
  }
  tree.clear_changes();
  return {};
}

void write_secret_tree(Storage& s, ByteView gid, const SecretTree::State& now,
                       const SecretTree::State& before) {
  std::map<uint32_t, const SecretTree::NodeSecret*> old_nodes;
  std::map<uint32_t, const SecretTree::LeafRatchets*> old_leaves;
  for (const auto& n : before.nodes) old_nodes[n.node.value] = &n;
  for (const auto& l : before.leaves) old_leaves[l.leaf.value] = &l;
  for (const auto& n : now.nodes) {
    auto it = old_nodes.find(n.node.value);
    if (it == old_nodes.end() || !(*it->second == n))
      s.put(group_key(gid, kSecretNode, n.node.value), *encode(n));
    if (it != old_nodes.end()) old_nodes.erase(it);
  }
  for (const auto& [i, _] : old_nodes) s.erase(group_key(gid, kSecretNode, i));
  for (const auto& l : now.leaves) {
    auto it = old_leaves.find(l.leaf.value);
    if (it == old_leaves.end() || !(*it->second == l))
      s.put(group_key(gid, kSecretLeaf, l.leaf.value), *encode(l));
    if (it != old_leaves.end()) old_leaves.erase(it);
  }
  for (const auto& [i, _] : old_leaves) s.erase(group_key(gid, kSecretLeaf, i));
}

// The secret tree as it is stored now, rebuilt from its entries.
lv::Result<SecretTree::State> read_secret_tree(const Storage& s, ByteView gid, uint32_t n_leaves) {
  SecretTree::State st;
  st.n_leaves = n_leaves;
  for (auto& [k, v] : s.scan(group_key(gid, kSecretNode)))
    st.nodes.push_back(LV_TRY_CTX("secret tree", decode<SecretTree::NodeSecret>(v)));
  for (auto& [k, v] : s.scan(group_key(gid, kSecretLeaf)))
    st.leaves.push_back(LV_TRY_CTX("secret tree", decode<SecretTree::LeafRatchets>(v)));
  return st;
}

}  // namespace

std::optional<Bytes> Storage::get(ByteView key) const {
  ++reads_;
  auto it = map_.find(Bytes(key.begin(), key.end()));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void Storage::put(ByteView key, ByteView value) {
  ++writes_;
  map_[Bytes(key.begin(), key.end())] = Bytes(value.begin(), value.end());
}

void Storage::erase(ByteView key) {
  auto it = map_.find(Bytes(key.begin(), key.end()));
  if (it == map_.end()) return;
  ++writes_;
  map_.erase(it);
}

std::vector<std::pair<Bytes, Bytes>> Storage::scan(ByteView prefix) const {
  std::vector<std::pair<Bytes, Bytes>> out;
  Bytes p(prefix.begin(), prefix.end());
  for (auto it = map_.lower_bound(p); it != map_.end(); ++it) {
    if (it->first.size() < p.size() || !std::equal(p.begin(), p.end(), it->first.begin())) break;
    ++reads_;
    out.push_back(*it);
  }
  return out;
}

void Storage::erase_prefix(ByteView prefix) {
  Bytes p(prefix.begin(), prefix.end());
  auto it = map_.lower_bound(p);
  while (it != map_.end() && it->first.size() >= p.size() &&
         std::equal(p.begin(), p.end(), it->first.begin())) {
    ++writes_;
    it = map_.erase(it);
  }
}

lv::Result<Bytes> store_key_package(Storage& s, const CipherSuite& cs,
                                    const KeyPackageBundle& bundle) {
  Bytes ref = LV_TRY_CTX("key package", make_key_package_ref(cs, bundle.key_package));
  s.put(kp_key(ref), LV_TRY(encode(bundle)));
  return ref;
}

std::optional<KeyPackageBundle> find_key_package(const Storage& s, ByteView ref) {
  auto v = s.get(kp_key(ref));
  if (!v) return std::nullopt;
  auto b = decode<KeyPackageBundle>(*v);
  if (!b) return std::nullopt;
  return std::move(*b);
}

void delete_key_package(Storage& s, ByteView ref) { s.erase(kp_key(ref)); }

KeyPackageLookup key_package_lookup(const Storage& s) {
  return [&s](const Bytes& ref) { return find_key_package(s, ref); };
}

bool has_group(const Storage& s, ByteView group_id) {
  return s.get(group_key(group_id, kRecord)).has_value();
}

static lv::Result<StoredRecord> read_record(const Storage& s, ByteView gid) {
  auto v = s.get(group_key(gid, kRecord));
  if (!v) return lv::Error::tagged("mls.no_group", "no such group");
  return LV_TRY_CTX("group record", decode<StoredRecord>(*v));
}

lv::Result<Group> load_group(const Storage& s, ByteView gid) {
  StoredRecord sr = LV_TRY(read_record(s, gid));
  CipherSuite cs = LV_TRY(CipherSuite::find(sr.cipher_suite));
  if (sr.n_leaves == 0 || sr.n_leaves > tree::kMaxLeaves || (sr.n_leaves & (sr.n_leaves - 1)))
    return lv::err("group record: bad leaf count");
  uint32_t width = static_cast<uint32_t>(tree::node_width(sr.n_leaves));
  std::vector<std::optional<Node>> nodes(width);
  std::vector<std::optional<Bytes>> hashes(width);
  for (auto& [k, v] : s.scan(group_key(gid, kNode))) {
    uint32_t i = index_of(k);
    if (i >= width) return lv::err("group: a tree node outside the tree");
    StoredNode sn = LV_TRY_CTX("tree node", decode<StoredNode>(v));
    nodes[i] = std::move(sn.node);
    hashes[i] = std::move(sn.hash);
  }
  RatchetTree tree;
  tree.restore(sr.n_leaves, std::move(nodes), std::move(hashes));
  SecretTree::State st = LV_TRY(read_secret_tree(s, gid, sr.n_leaves));
  SecretTree secrets = LV_TRY(SecretTree::from_state(st));
  std::vector<StoredProposal> proposals;
  for (auto& [k, v] : s.scan(group_key(gid, kProposal)))
    proposals.push_back(LV_TRY_CTX("proposal", decode<StoredProposal>(v)));
  std::optional<PendingCommit> pending;
  if (auto v = s.get(group_key(gid, kPending))) {
    StoredPending sp = LV_TRY_CTX("pending commit", decode<StoredPending>(*v));
    pending = PendingCommit{sp.message, nullptr};
    if (!sp.removes_self) {
      RatchetTree next = tree;
      uint32_t nw = static_cast<uint32_t>(tree::node_width(sp.next.n_leaves));
      std::vector<std::optional<Node>> nn(nw);
      std::vector<std::optional<Bytes>> nh(nw);
      for (uint32_t i = 0; i < std::min(nw, width); ++i) {
        nn[i] = next.node(NodeIndex(i));
        nh[i] = next.cached_hash(NodeIndex(i));
      }
      for (auto& n : sp.nodes) {
        if (n.index >= nw) return lv::err("pending commit: node outside the tree");
        nn[n.index] = std::move(n.node.node);
        nh[n.index] = std::move(n.node.hash);
      }
      next.restore(sp.next.n_leaves, std::move(nn), std::move(nh));
      SecretTree ns = LV_TRY(SecretTree::from_state(sp.secrets));
      pending->next = std::make_shared<Group>(
          Group::assemble(cs, sp.next.record, std::move(next), std::move(ns), {}, std::nullopt));
    }
  }
  Group g = Group::assemble(cs, std::move(sr.record), std::move(tree), std::move(secrets),
                            std::move(proposals), std::move(pending));
  g.set_stored_secrets(std::move(st));
  return g;
}

lv::Status save_group(Storage& s, Group& g) {
  ByteView gid = g.group_id();
  uint32_t stored_width = 0;
  bool new_epoch = true;
  if (auto v = s.get(group_key(gid, kRecord))) {
    if (auto old = decode<StoredRecord>(*v)) {
      stored_width = static_cast<uint32_t>(tree::node_width(old->n_leaves));
      new_epoch = old->record.context.epoch != g.epoch();
    }
  }
  // Hashes are stored with their nodes, so a load needs no rehashing.
  LV_TRY(g.tree().tree_hash(g.suite()));
  StoredRecord sr{g.suite().id(), g.tree().n_leaves(), g.record()};
  s.put(group_key(gid, kRecord), LV_TRY(encode(sr)));
  LV_CHECK(write_changed_nodes(s, gid, g.mutable_tree(), stored_width));
  SecretTree::State now = g.secret_tree().state();
  if (new_epoch) {
    // A new epoch's secret tree shares nothing with the old one.
    s.erase_prefix(group_key(gid, kSecretNode));
    s.erase_prefix(group_key(gid, kSecretLeaf));
    write_secret_tree(s, gid, now, {});
  } else {
    write_secret_tree(s, gid, now, g.stored_secrets());
  }
  g.set_stored_secrets(std::move(now));

  if (new_epoch) s.erase_prefix(group_key(gid, kProposal));
  const auto& props = g.proposal_store();
  for (uint32_t i = 0; i < props.size(); ++i) {
    Bytes k = group_key(gid, kProposal, i);
    if (!s.get(k)) s.put(k, LV_TRY(encode(props[i])));
  }
  const auto& pending = g.pending_commit();
  if (!pending) {
    s.erase(group_key(gid, kPending));
  } else {
    // One entry, rewritten so that a replaced pending commit leaves nothing behind.
    StoredPending sp;
    sp.message = pending->message;
    sp.removes_self = !pending->next;
    if (pending->next) {
      const Group& n = *pending->next;
      LV_TRY(n.tree().tree_hash(n.suite()));
      sp.next = {n.suite().id(), n.tree().n_leaves(), n.record()};
      for (uint32_t i : n.tree().changed())
        if (i < n.tree().width())
          sp.nodes.push_back({i, {n.tree().node(NodeIndex(i)), n.tree().cached_hash(NodeIndex(i))}});
      sp.secrets = n.secret_tree().state();
    }
    s.put(group_key(gid, kPending), LV_TRY(encode(sp)));
  }
  return {};
}

void delete_group(Storage& s, ByteView group_id) { s.erase_prefix(group_prefix(group_id)); }

lv::Status join_group(Storage& s, const StagedWelcome& staged) {
  if (!staged.group) return lv::err("join: no group");
  Group g = *staged.group;
  if (has_group(s, g.group_id())) delete_group(s, g.group_id());
  LV_CHECK_CTX("join", save_group(s, g));
  if (!staged.last_resort) delete_key_package(s, staged.key_package_ref);
  return {};
}

}  // namespace mls
