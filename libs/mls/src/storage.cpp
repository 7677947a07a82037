/*
 * Keeps groups and key packages in an ordered key-value map and loads groups back lazily.
 * load_group reads the record, blank leaves, proposals and pending commit at once, while tree
 * nodes and secrets are fetched on demand through sources that share one Link. save_group writes
 * the differences back and, at a new epoch, bumps the group's version, so that copies loaded
 * earlier fail with kStaleGroup instead of mixing two states. The map, the versions and the
 * counters belong to Storage and are guarded by its mutex, one call at a time; a save made of many
 * calls is not one atomic step.
 */
#include "mls/storage.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "lv/crypto.h"
#include "mls/framing.h"

namespace mls {

namespace {

// Key layout: "k" ref -> key package bundle; "g" len(id) id tag [index]
// -> a group's entries.
enum Tag : uint8_t {
  // These letters are part of the stored keys, so changing one cuts off the entries already
  // written under it.
  kRecord = 'R',
  kNode = 'N',
  kBlanks = 'F',
  kKeyIndex = 'K',
  kSecretNode = 'S',
  kSecretLeaf = 'L',
  kProposal = 'P',
  kPending = 'C',
};

// The length goes before the id so that no group's prefix is the start of another's. Without it,
// the prefix of id "ab" would also match the keys of id "abc", and delete_group on the first would
// erase both.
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
    // Big-endian, so that byte order in the map equals numeric order: index 258 becomes 00 00 01
    // 02 and sorts after 255, 00 00 00 ff. load_group relies on this to get proposals back in
    // their order.
    for (int i = 3; i >= 0; --i) k.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return k;
}

// A key in the key index: its kind and digest (X-Wing keys are long). Leaf
// keys ('e', 's') lead to a leaf index, parent keys ('p') to a node index.
constexpr uint8_t kParentKey = 'p';

// The kind byte stands before the digest, so the same key bytes can have one entry per kind
// without clashing.
Bytes key_index_key(ByteView gid, uint8_t kind, ByteView key) {
  Bytes k = group_key(gid, kKeyIndex);
  k.push_back(kind);
  Bytes d = lv::sha256(key);
  k.insert(k.end(), d.begin(), d.end());
  return k;
}
Bytes key_index_key(ByteView gid, KeyKind kind, ByteView key) {
  return key_index_key(gid, static_cast<uint8_t>(kind), key);
}

// A missing entry is an empty optional, not an error; an error means that the stored value is not
// four bytes long.
lv::Result<std::optional<uint32_t>> read_index(const Storage& s, const Bytes& key) {
  auto v = s.get(key);
  if (!v) return std::optional<uint32_t>{};
  if (v->size() != 4) return lv::err("a stored key index entry of the wrong size");
  return std::optional<uint32_t>((uint32_t((*v)[0]) << 24) | (uint32_t((*v)[1]) << 16) |
                                 (uint32_t((*v)[2]) << 8) | uint32_t((*v)[3]));
}

// Big-endian, the form read_index takes apart: 258 is stored as 00 00 01 02 and read back as (1 <<
// 8) | 2.
Bytes u32_bytes(uint32_t v) {
  return Bytes{static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
               static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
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
  // load_group_context reads the first two fields and the start of the record by hand in this
  // order, so a change here must be made there too.
  MLS_FIELDS(cipher_suite, n_leaves, record)
};

// A hash without a node is a blank parent whose hash is cached. A blank leaf has no entry of this
// kind at all.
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

struct StoredBlanks {
  std::vector<uint32_t> leaves;  // ascending
  MLS_FIELDS(leaves)
};

// The pending commit: its message and the successor as the difference from
// the current state (the nodes it changed, its shape, record and secret tree).
struct StoredPending {
  Bytes message;
  // Set when the pending commit has no successor group. The fields below then keep their defaults,
  // and load_group ignores them.
  bool removes_self = false;
  StoredRecord next;
  std::vector<uint32_t> blank_leaves;
  std::vector<IndexedNode> nodes;
  SecretTree::State secrets;
  MLS_FIELDS(message, removes_self, next, blank_leaves, nodes, secrets)
};

// Requires strictly ascending leaves inside the tree, which also rules out duplicates. With four
// leaves, {1, 3} passes, while {3, 1}, {1, 1} and {4} fail, and so does {0, 1, 2, 3}, which would
// leave no member.
lv::Result<std::set<uint32_t>> blank_set(const std::vector<uint32_t>& leaves, uint32_t n_leaves) {
  std::set<uint32_t> out;
  for (uint32_t l : leaves) {
    if (l >= n_leaves || (!out.empty() && l <= *out.rbegin()))
      return lv::err("blank leaves: out of order or outside the tree");
    // The order check above makes the end the right position, so the hint keeps each insertion
    // cheap.
    out.insert(out.end(), l);
  }
  if (out.size() >= n_leaves && n_leaves > 0) return lv::err("blank leaves: the tree is empty");
  return out;
}

lv::Status check_leaf_count(uint32_t n) {
  // A power of two shares no bit with its predecessor: 8 & 7 is 0, but 6 & 5 is 4. Zero would pass
  // that test and needs its own.
  if (n == 0 || n > tree::kMaxLeaves || (n & (n - 1))) return lv::err("bad leaf count");
  return {};
}

// What a lazily read group holds on to: the storage and the version of the
// group's stored state it was loaded at.
struct Link {
  // Not owned: the storage must outlive each group that still reads through this link.
  const Storage* storage;
  Bytes gid;
  uint64_t version;

  lv::Status check() const {
    if (storage->version(gid) != version)
      return lv::Error::tagged(kStaleGroup, "the group changed in storage since it was loaded");
    return {};
  }
};

class StoredNodes final : public NodeSource {
 public:
  explicit StoredNodes(std::shared_ptr<const Link> link) : link_(std::move(link)) {}
  const Link& link() const { return *link_; }

  lv::Result<Entry> fetch(NodeIndex x) const override {
    LV_CHECK(link_->check());
    auto v = link_->storage->get(group_key(link_->gid, kNode, x.value));
    // An absent entry is a normal answer, since write_tree erases those of blank leaves and of
    // blank parents without a cached hash.
    if (!v) return Entry{};
    StoredNode sn = LV_TRY_CTX("stored tree node", decode<StoredNode>(*v));
    return Entry{std::move(sn.node), std::move(sn.hash)};
  }

  lv::Result<std::optional<LeafIndex>> leaf_with_key(KeyKind kind, ByteView key) const override {
    LV_CHECK(link_->check());
    auto l = LV_TRY(read_index(*link_->storage, key_index_key(link_->gid, kind, key)));
    if (!l) return std::optional<LeafIndex>{};
    return std::optional<LeafIndex>(LeafIndex(*l));
  }

  lv::Result<std::optional<NodeIndex>> parent_with_key(ByteView key) const override {
    LV_CHECK(link_->check());
    auto x = LV_TRY(read_index(*link_->storage, key_index_key(link_->gid, kParentKey, key)));
    if (!x) return std::optional<NodeIndex>{};
    return std::optional<NodeIndex>(NodeIndex(*x));
  }

 private:
  std::shared_ptr<const Link> link_;
};

class StoredSecrets final : public SecretSource {
 public:
  explicit StoredSecrets(std::shared_ptr<const Link> link) : link_(std::move(link)) {}
  const Link& link() const { return *link_; }

  lv::Result<std::optional<Secret>> node_secret(NodeIndex x) const override {
    LV_CHECK(link_->check());
    auto v = link_->storage->get(group_key(link_->gid, kSecretNode, x.value));
    if (!v) return std::optional<Secret>{};
    auto n = LV_TRY_CTX("stored secret", decode<SecretTree::NodeSecret>(*v));
    // The record names its own node, so an entry filed under the wrong key is caught before its
    // secret is used.
    if (n.node != x) return lv::err("stored secret: a record of another node");
    return std::optional<Secret>(std::move(n.secret));
  }

  lv::Result<std::optional<SecretTree::LeafRatchets>> ratchets(LeafIndex l) const override {
    LV_CHECK(link_->check());
    auto v = link_->storage->get(group_key(link_->gid, kSecretLeaf, l.value));
    if (!v) return std::optional<SecretTree::LeafRatchets>{};
    auto r = LV_TRY_CTX("stored ratchets", decode<SecretTree::LeafRatchets>(*v));
    return std::optional<SecretTree::LeafRatchets>(std::move(r));
  }

 private:
  std::shared_ptr<const Link> link_;
};

// Takes the group's version as of now, so call it after any bump the new link should survive.
std::shared_ptr<const Link> link_to(const Storage& s, ByteView gid) {
  return std::make_shared<const Link>(Link{&s, to_bytes(gid), s.version(gid)});
}

// The link of a group read lazily, if it is.
const Link* link_of(const Group& g) {
  // A group built in memory has no such source; the cast then gives null, and save_group skips its
  // link checks.
  if (const auto* n = dynamic_cast<const StoredNodes*>(g.tree().source())) return &n->link();
  return nullptr;
}

lv::Result<StoredRecord> read_record(const Storage& s, ByteView gid) {
  auto v = s.get(group_key(gid, kRecord));
  if (!v) return lv::Error::tagged(kNoGroup, "no such group");
  return LV_TRY_CTX("group record", decode<StoredRecord>(*v));
}

lv::Result<std::set<uint32_t>> read_blanks(const Storage& s, ByteView gid, uint32_t n_leaves) {
  auto v = s.get(group_key(gid, kBlanks));
  // The first save writes this list even when no leaf is blank, so its absence is an error and
  // does not mean a full tree.
  if (!v) return lv::err("group: no list of blank leaves");
  StoredBlanks b = LV_TRY_CTX("blank leaves", decode<StoredBlanks>(*v));
  return blank_set(b.leaves, n_leaves);
}

void put_keys(Storage& s, ByteView gid, const LeafNode& leaf, uint32_t index) {
  s.put(key_index_key(gid, KeyKind::encryption, leaf.encryption_key), u32_bytes(index));
  s.put(key_index_key(gid, KeyKind::signature, leaf.signature_key), u32_bytes(index));
}

void erase_keys(Storage& s, ByteView gid, const LeafNode& leaf) {
  s.erase(key_index_key(gid, KeyKind::encryption, leaf.encryption_key));
  s.erase(key_index_key(gid, KeyKind::signature, leaf.signature_key));
}

// The changed nodes, the key index in step with the changed leaves, and the
// blank leaves. The old leaves' keys come from their stored entries.
lv::Status write_tree(Storage& s, ByteView gid, const RatchetTree& tree,
                      const std::optional<StoredRecord>& old) {
  uint32_t stored_width = 0;
  std::set<uint32_t> old_blanks;
  if (old) {
    stored_width = static_cast<uint32_t>(tree::node_width(old->n_leaves));
    old_blanks = LV_TRY(read_blanks(s, gid, old->n_leaves));
  }
  // Gathered before anything is erased or overwritten, because the loops below replace the very
  // entries these keys are read from.
  std::vector<LeafNode> retired;
  std::map<uint32_t, Bytes> old_parent_keys;
  if (old) {
    for (uint32_t i : tree.changed()) {
      // Skips nodes the stored tree did not have. Even indexes are leaves, so node 6 is leaf 3,
      // and a leaf that was blank has no old entry to read.
      if (i >= stored_width || (i % 2 == 0 && old_blanks.count(i / 2))) continue;
      auto v = s.get(group_key(gid, kNode, i));
      if (!v) continue;
      StoredNode sn = LV_TRY_CTX("stored tree node", decode<StoredNode>(*v));
      if (!sn.node) continue;
      if (auto* l = sn.node->get_if<LeafNode>())
        retired.push_back(std::move(*l));
      else
        old_parent_keys[i] = std::move(sn.node->get<ParentNode>().encryption_key);
    }
  }
  // When the tree shrinks, the entries past its new width go. From four leaves to two the width
  // falls from 7 to 3, so nodes 3 to 6 are erased.
  for (uint32_t i = tree.width(); i < stored_width; ++i) s.erase(group_key(gid, kNode, i));
  for (uint32_t i : tree.changed()) {
    if (i >= tree.width()) continue;
    NodeIndex x(i);
    // Blank leaves hash from their index alone; blank parents keep their hash.
    if (tree.blank(x) && (tree::is_leaf(x) || !tree.cached_hash(x))) {
      s.erase(group_key(gid, kNode, i));
      continue;
    }
    StoredNode sn{tree.node(x), tree.cached_hash(x)};
    s.put(group_key(gid, kNode, i), LV_TRY(encode(sn)));
  }
  // Erase first, then put. A leaf that changed but kept its signature key is in both steps, and so
  // is a key that moved to another leaf; in the other order the erase would remove the fresh
  // entry.
  for (const LeafNode& l : retired) erase_keys(s, gid, l);
  for (uint32_t i : tree.changed()) {
    if (i % 2 || i >= tree.width()) continue;
    if (const LeafNode* l = tree.leaf(LeafIndex(i / 2))) put_keys(s, gid, *l, i / 2);
  }
  // Parent keys: a node whose key stayed (its hash alone changed) writes nothing.
  for (const auto& [i, key] : old_parent_keys) {
    // A node that is now past the width or blank has no parent here, so its old key leaves the
    // index. As with leaves, this runs before the puts, so a key that moved from one node to
    // another ends up indexed at its new place.
    const ParentNode* p = i < tree.width() ? tree.parent_node(NodeIndex(i)) : nullptr;
    if (!p || p->encryption_key != key) s.erase(key_index_key(gid, kParentKey, key));
  }
  for (uint32_t i : tree.changed()) {
    if (i % 2 == 0 || i >= tree.width()) continue;
    const ParentNode* p = tree.parent_node(NodeIndex(i));
    if (!p) continue;
    auto was = old_parent_keys.find(i);
    if (was == old_parent_keys.end() || was->second != p->encryption_key)
      s.put(key_index_key(gid, kParentKey, p->encryption_key), u32_bytes(i));
  }
  // Most saves leave the blank leaves as they were, and then the list is not written again.
  if (!old || tree.blank_leaves() != old_blanks) {
    StoredBlanks b{{tree.blank_leaves().begin(), tree.blank_leaves().end()}};
    s.put(group_key(gid, kBlanks), LV_TRY(encode(b)));
  }
  // The node accessors used above hand back no error of their own, so a failed lazy read has to be
  // picked up from the tree's status.
  return tree.status();
}

void write_secrets(Storage& s, ByteView gid, const SecretTree& st, bool whole) {
  if (whole) {
    // A new epoch's secret tree shares nothing with the old one.
    s.erase_prefix(group_key(gid, kSecretNode));
    s.erase_prefix(group_key(gid, kSecretLeaf));
    SecretTree::State all = st.state();
    for (const auto& n : all.nodes) s.put(group_key(gid, kSecretNode, n.node.value), *encode(n));
    for (const auto& l : all.leaves) s.put(group_key(gid, kSecretLeaf, l.leaf.value), *encode(l));
    return;
  }
  // Within an epoch only the differences are written. Deleted nodes and leaves are erased here as
  // well, or a later load would bring back secrets the tree has already dropped.
  SecretTree::Changes c = st.changes();
  for (const auto& n : c.nodes) s.put(group_key(gid, kSecretNode, n.node.value), *encode(n));
  for (NodeIndex n : c.deleted_nodes) s.erase(group_key(gid, kSecretNode, n.value));
  for (const auto& l : c.leaves) s.put(group_key(gid, kSecretLeaf, l.leaf.value), *encode(l));
  for (LeafIndex l : c.deleted_leaves) s.erase(group_key(gid, kSecretLeaf, l.value));
}

}  // namespace

// Only the source is locked, since nobody else can reach an object still under construction. The
// versions come along unchanged, but existing links keep pointing at the source.
Storage::Storage(const Storage& other) {
  std::shared_lock lock(other.mutex_);
  map_ = other.map_;
  versions_ = other.versions_;
  base_version_ = other.base_version_;
  last_version_ = other.last_version_;
  reads_ = other.reads_.load();
  writes_ = other.writes_.load();
}

Storage& Storage::operator=(const Storage& other) {
  if (this == &other) return *this;
  Map copy;
  uint64_t their_last;
  {
    // The source is copied under its own lock, which is released before this object's lock is
    // taken. Holding both could deadlock when two threads assign a to b and b to a at once.
    std::shared_lock lock(other.mutex_);
    copy = other.map_;
    their_last = other.last_version_;
  }
  std::unique_lock lock(mutex_);
  map_ = std::move(copy);
  versions_.clear();
  // The new base version must differ from each version handed out here before, so that links into
  // the old contents go stale. With 5 here and 9 there, the base becomes 10.
  last_version_ = std::max(last_version_, their_last);
  base_version_ = ++last_version_;
  return *this;
}

// Swaps the whole contents. Dropping the per-group versions and raising the base makes links to
// any group stale, whether or not its entries differ.
void Storage::replace(Map m) {
  std::unique_lock lock(mutex_);
  map_ = std::move(m);
  versions_.clear();
  base_version_ = ++last_version_;
}

uint64_t Storage::version(ByteView gid) const {
  std::shared_lock lock(mutex_);
  auto it = versions_.find(to_bytes(gid));
  // A group not bumped since the last assignment or replace shares the base version, even if it
  // does not exist.
  return it == versions_.end() ? base_version_ : it->second;
}

void Storage::bump_version(ByteView gid) {
  std::unique_lock lock(mutex_);
  // One counter serves all groups, so a group that is deleted and created again does not get back
  // a version an old link may hold.
  versions_[to_bytes(gid)] = ++last_version_;
}

// Returns a copy, which stays valid after the lock is released. Misses count as reads too.
std::optional<Bytes> Storage::get(ByteView key) const {
  std::shared_lock lock(mutex_);
  ++reads_;
  auto it = map_.find(Bytes(key.begin(), key.end()));
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

// Runs f with the shared lock held and without copying the value. The callback must not write to
// this storage, which would deadlock, nor keep the view after it returns.
bool Storage::visit(ByteView key, const std::function<void(ByteView)>& f) const {
  std::shared_lock lock(mutex_);
  ++reads_;
  auto it = map_.find(Bytes(key.begin(), key.end()));
  if (it == map_.end()) return false;
  f(ByteView(it->second));
  return true;
}

void Storage::put(ByteView key, ByteView value) {
  std::unique_lock lock(mutex_);
  ++writes_;
  map_[Bytes(key.begin(), key.end())] = Bytes(value.begin(), value.end());
}

void Storage::erase(ByteView key) {
  std::unique_lock lock(mutex_);
  auto it = map_.find(Bytes(key.begin(), key.end()));
  // Erasing an absent key is allowed and does not count as a write.
  if (it == map_.end()) return;
  ++writes_;
  map_.erase(it);
}

std::vector<std::pair<Bytes, Bytes>> Storage::scan(ByteView prefix) const {
  std::shared_lock lock(mutex_);
  std::vector<std::pair<Bytes, Bytes>> out;
  Bytes p(prefix.begin(), prefix.end());
  // Keys with a common prefix lie next to each other in the map, so the walk starts at the first
  // key not below the prefix and stops at the first that lacks it.
  for (auto it = map_.lower_bound(p); it != map_.end(); ++it) {
    if (it->first.size() < p.size() || !std::equal(p.begin(), p.end(), it->first.begin())) break;
    ++reads_;
    out.push_back(*it);
  }
  return out;
}

void Storage::erase_prefix(ByteView prefix) {
  std::unique_lock lock(mutex_);
  Bytes p(prefix.begin(), prefix.end());
  auto it = map_.lower_bound(p);
  while (it != map_.end() && it->first.size() >= p.size() &&
         std::equal(p.begin(), p.end(), it->first.begin())) {
    ++writes_;
    it = map_.erase(it);
  }
}

// Files the bundle under its reference and returns that reference, the handle for finding or
// deleting it. Storing the same package again replaces the entry.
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
  // An entry that does not decode is reported as absent, so callers cannot tell it from a missing
  // one.
  if (!b) return std::nullopt;
  return std::move(*b);
}

void delete_key_package(Storage& s, ByteView ref) { s.erase(kp_key(ref)); }

// The returned function refers to the storage and does not copy it, so it must not outlive it.
KeyPackageLookup key_package_lookup(const Storage& s) {
  return [&s](const Bytes& ref) { return find_key_package(s, ref); };
}

bool has_group(const Storage& s, ByteView group_id) {
  return s.get(group_key(group_id, kRecord)).has_value();
}

lv::Result<GroupContext> load_group_context(const Storage& s, ByteView gid) {
  // The record's leading fields, up to the epoch's context, read in place;
  // the rest (the epoch's secrets) stays unread and uncopied.
  StoredRecord sr;
  // The callback returns nothing, so a decoding error is carried out in this variable and kept
  // apart from a missing record.
  std::optional<std::string> failure;
  bool found = s.visit(group_key(gid, kRecord), [&](ByteView v) {
    tls::Reader r(v);
    tls::read(r, sr.cipher_suite);
    tls::read(r, sr.n_leaves);
    tls::read(r, sr.record.context);
    if (!r.ok()) failure = r.error();
  });
  if (!found) return lv::Error::tagged(kNoGroup, "no such group");
  if (failure) return lv::err("group record: decode: " + *failure);
  if (sr.record.context.group_id != to_bytes(gid)) return lv::err("group record of another group");
  return std::move(sr.record.context);
}

// Everything decoded from storage is checked before it is used: leaf count, group id, blank
// leaves, and the shape of a pending successor. Nodes and secrets are left to their sources, so
// their errors show up later, on first use.
lv::Result<Group> load_group(const Storage& s, ByteView gid) {
  StoredRecord sr = LV_TRY(read_record(s, gid));
  CipherSuite cs = LV_TRY(CipherSuite::find(sr.cipher_suite));
  LV_CHECK_CTX("group record", check_leaf_count(sr.n_leaves));
  if (sr.record.context.group_id != to_bytes(gid)) return lv::err("group record of another group");
  std::set<uint32_t> blanks = LV_TRY(read_blanks(s, gid, sr.n_leaves));
  auto link = link_to(s, gid);
  RatchetTree tree =
      RatchetTree::lazy(sr.n_leaves, std::move(blanks), std::make_shared<StoredNodes>(link));
  SecretTree secrets = SecretTree::lazy(sr.n_leaves, std::make_shared<StoredSecrets>(link));
  std::vector<StoredProposal> proposals;
  // The scan returns keys in order, and the index is big-endian, so the proposals keep the
  // positions they had when saved.
  for (auto& [k, v] : s.scan(group_key(gid, kProposal)))
    proposals.push_back(LV_TRY_CTX("proposal", decode<StoredProposal>(v)));
  std::optional<PendingCommit> pending;
  if (auto v = s.get(group_key(gid, kPending))) {
    StoredPending sp = LV_TRY_CTX("pending commit", decode<StoredPending>(*v));
    // The null successor stays when the commit removes this member, as there is no next state to
    // hold.
    pending = PendingCommit{sp.message, nullptr};
    if (!sp.removes_self) {
      // The successor reads what it did not change from the current tree.
      LV_CHECK_CTX("pending commit", check_leaf_count(sp.next.n_leaves));
      // Copies the lazy tree along with its source, then gives the copy the successor's shape
      // before laying the stored changes over it.
      RatchetTree next = tree;
      next.reshape(sp.next.n_leaves,
                   LV_TRY_CTX("pending commit", blank_set(sp.blank_leaves, sp.next.n_leaves)));
      for (auto& n : sp.nodes) {
        if (n.index >= next.width()) return lv::err("pending commit: node outside the tree");
        // Even indexes must hold leaf nodes and odd ones parent nodes. A blank entry has no type
        // and passes.
        if (n.node.node && n.node.node->is<LeafNode>() != tree::is_leaf(NodeIndex(n.index)))
          return lv::err("pending commit: a node of the wrong type");
        // Both sides are 0 or 1: the entry is blank, and the leaf is listed as blank. Index 6 is
        // leaf 3, so a blank node 6 needs a 3 in the list, and a filled one needs it absent.
        if (tree::is_leaf(NodeIndex(n.index)) &&
            !n.node.node != next.blank_leaves().count(n.index / 2))
          return lv::err("pending commit: a leaf disagrees with the blank leaves");
        next.put_changed(NodeIndex(n.index), std::move(n.node.node), std::move(n.node.hash));
      }
      SecretTree ns = LV_TRY_CTX("pending commit", SecretTree::from_state(sp.secrets));
      // The successor starts with no proposals and no pending commit of its own.
      pending->next = std::make_shared<Group>(
          Group::assemble(cs, sp.next.record, std::move(next), std::move(ns), {}, std::nullopt));
    }
  }
  return Group::assemble(cs, std::move(sr.record), std::move(tree), std::move(secrets),
                         std::move(proposals), std::move(pending));
}

// Works in three stages: check and hash, reading whatever is needed of the old state; write
// record, tree, secrets, proposals and pending commit; then clear the change lists and, at a new
// epoch, renew the links. A failure in the second stage returns with the earlier writes in place
// and the change lists uncleared.
lv::Status save_group(Storage& s, Group& g) {
  Bytes gid = g.group_id();
  if (const Link* l = link_of(g)) {
    // A lazy group writes only its changes, which make sense only on top of the state they were
    // loaded from.
    if (l->storage != &s) return lv::err("save group: the group was loaded from another storage");
    LV_CHECK_CTX("save group", l->check());
  }
  std::optional<StoredRecord> old;
  if (auto v = s.get(group_key(gid, kRecord))) {
    old = LV_TRY_CTX("group record", decode<StoredRecord>(*v));
    LV_CHECK_CTX("group record", check_leaf_count(old->n_leaves));
  }
  // Also true for a first save, so the whole secret tree is written then.
  bool new_epoch = !old || old->record.context.epoch != g.epoch();
  // Hashes are stored with their nodes, so a load needs no rehashing. Every
  // read of the old state happens before the first write.
  LV_TRY(g.tree().tree_hash(g.suite()));
  LV_CHECK(g.tree().status());
  const auto& pending = g.pending_commit();
  StoredPending sp;
  if (pending) {
    sp.message = pending->message;
    sp.removes_self = !pending->next;
    if (pending->next) {
      const Group& n = *pending->next;
      LV_TRY(n.tree().tree_hash(n.suite()));
      LV_CHECK(n.tree().status());
      sp.next = {n.suite().id(), n.tree().n_leaves(), n.record()};
      sp.blank_leaves.assign(n.tree().blank_leaves().begin(), n.tree().blank_leaves().end());
      // A changed node past the successor's width is left out; load_group would refuse it, and
      // reshape sets the width anyway.
      for (uint32_t i : n.tree().changed())
        if (i < n.tree().width())
          sp.nodes.push_back(
              {i, {n.tree().node(NodeIndex(i)), n.tree().cached_hash(NodeIndex(i))}});
      LV_CHECK(n.tree().status());
      // The successor's secrets are stored whole, since they share nothing with the current
      // epoch's tree.
      sp.secrets = n.secret_tree().state();
    }
  }

  StoredRecord sr{g.suite().id(), g.tree().n_leaves(), g.record()};
  s.put(group_key(gid, kRecord), LV_TRY(encode(sr)));
  // The record has just been overwritten, so the previous shape is passed in from the copy read
  // earlier. The old blank list is still in storage for write_tree to read.
  LV_CHECK(write_tree(s, gid, g.tree(), old));
  write_secrets(s, gid, g.secret_tree(), new_epoch);

  if (new_epoch) s.erase_prefix(group_key(gid, kProposal));
  // The store only grows within an epoch, unless a proposal was taken out
  // again: entries that moved are rewritten, and those past its end go.
  const auto& props = g.proposal_store();
  uint32_t i = 0;
  // With three entries stored and two left, 0 and 1 are compared and rewritten only if they
  // differ, then the next loop erases 2 and stops at 3. Indexes have no gaps, so the first missing
  // one marks the end.
  for (; i < props.size(); ++i) {
    Bytes k = group_key(gid, kProposal, i);
    Bytes v = LV_TRY(encode(props[i]));
    if (auto held = s.get(k); !held || *held != v) s.put(k, std::move(v));
  }
  for (Bytes k = group_key(gid, kProposal, i); s.get(k); k = group_key(gid, kProposal, ++i))
    s.erase(k);
  // One entry, rewritten so that a replaced pending commit leaves nothing behind.
  if (!pending)
    s.erase(group_key(gid, kPending));
  else
    s.put(group_key(gid, kPending), LV_TRY(encode(sp)));

  // From here on the storage matches the group, so the next save starts from empty change lists.
  // Clearing them before the writes would lose the changes.
  g.mutable_tree().clear_changes();
  g.mutable_secret_tree().clear_changes();
  if (new_epoch) {
    // Older copies of the group are stale from now on; this one reads on if
    // it reads from here at all (a group built in memory stays on its own).
    s.bump_version(gid);
    // Made after the bump so that it carries the new version; a link made before would fail its
    // first check.
    auto link = link_to(s, gid);
    if (g.tree().source()) g.mutable_tree().set_source(std::make_shared<StoredNodes>(link));
    if (g.secret_tree().source())
      g.mutable_secret_tree().set_source(std::make_shared<StoredSecrets>(link));
    auto& p = g.mutable_pending_commit();
    if (p && p->next && p->next->tree().source()) {
      // The successor's own secret tree is in the pending entry, not here.
      auto next = std::make_shared<Group>(*p->next);
      // The source is replaced on a copy, so other holders of the shared successor see no change.
      next->mutable_tree().set_source(std::make_shared<StoredNodes>(link));
      p->next = std::move(next);
    }
  }
  return {};
}

// The prefix covers the record and every other entry of the group. The bump makes lazy copies
// still in memory fail instead of reading erased nodes as blank.
void delete_group(Storage& s, ByteView group_id) {
  s.erase_prefix(group_prefix(group_id));
  s.bump_version(group_id);
}

lv::Result<StagedWelcome> stage_welcome(ByteView welcome, const Storage& s,
                                        ByteView signature_private_key,
                                        const JoinOptions& options) {
  JoinOptions o = options;
  // Asks the storage first and the caller's own check, if there is one, only when the group is not
  // found there. The storage is held by reference.
  o.holds_group = [&s, asked = options.holds_group](const Bytes& gid) {
    return has_group(s, gid) || (asked && asked(gid));
  };
  return stage_welcome(welcome, key_package_lookup(s), signature_private_key, o);
}

lv::Status join_group(Storage& s, const StagedWelcome& staged) {
  if (!staged.group) return lv::err("no group").in("join");
  // Saving changes the group's links and change lists, and the staged one is const, so a copy is
  // saved.
  Group g = *staged.group;
  if (has_group(s, g.group_id()))
    return lv::Error::tagged(kGroupHeld, "a group of this ID is held already").in("join");
  LV_CHECK_IN("join", save_group(s, g));
  // Runs after the save, so a failed join keeps the key package for another try. A last-resort
  // package stays, as it may serve further joins.
  if (!staged.last_resort) delete_key_package(s, staged.key_package_ref);
  return {};
}

}  // namespace mls
