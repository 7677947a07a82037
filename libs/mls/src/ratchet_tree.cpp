#include "mls/ratchet_tree.h"

#include <algorithm>
#include <map>

#include "mls/signing.h"

namespace mls {

namespace {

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

lv::Result<RatchetTree> RatchetTree::from_nodes(std::vector<std::optional<Node>> nodes) {
  if (nodes.empty()) return lv::err("ratchet tree: empty");
  if (nodes.size() % 2 == 0) return lv::err("ratchet tree: even number of nodes");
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
  t.nodes_ = std::move(nodes);
  t.hashes_.assign(t.nodes_.size(), std::nullopt);
  for (uint32_t i = 0; i < t.nodes_.size(); ++i)
    if (t.nodes_[i]) t.changed_.insert(i);
  // Unmerged leaves must name leaves inside the tree.
  for (uint32_t i = 1; i < t.nodes_.size(); i += 2) {
    if (const ParentNode* p = t.parent_node(NodeIndex(i)))
      for (LeafIndex l : p->unmerged_leaves)
        if (l.value >= n) return lv::err("ratchet tree: unmerged leaf outside the tree");
  }
  return t;
}

std::vector<std::optional<Node>> RatchetTree::to_nodes() const {
  std::vector<std::optional<Node>> out(nodes_.begin(), nodes_.end());
  while (!out.empty() && !out.back()) out.pop_back();
  return out;
}

const LeafNode* RatchetTree::leaf(LeafIndex i) const {
  if (i.value >= n_leaves_) return nullptr;
  const auto& n = nodes_[tree::to_node(i).value];
  return n ? n->get_if<LeafNode>() : nullptr;
}

const ParentNode* RatchetTree::parent_node(NodeIndex x) const {
  if (x.value >= nodes_.size()) return nullptr;
  const auto& n = nodes_[x.value];
  return n ? n->get_if<ParentNode>() : nullptr;
}

std::vector<LeafIndex> RatchetTree::members() const {
  std::vector<LeafIndex> out;
  for (uint32_t i = 0; i < n_leaves_; ++i)
    if (leaf(LeafIndex(i))) out.push_back(LeafIndex(i));
  return out;
}

void RatchetTree::touch(NodeIndex x) {
  changed_.insert(x.value);
  hashes_[x.value].reset();
  for (NodeIndex p : tree::direct_path(x, n_leaves_)) {
    hashes_[p.value].reset();
    changed_.insert(p.value);
  }
}

void RatchetTree::resize(uint32_t n) {
  uint32_t old_width = width();
  n_leaves_ = n;
  nodes_.resize(tree::node_width(n));
  hashes_.resize(nodes_.size());
  // The root moved: every cached hash above the old tree is stale.
  if (nodes_.size() > old_width) {
    for (uint32_t i = old_width; i < nodes_.size(); ++i) changed_.insert(i);
  } else {
    for (uint32_t i = static_cast<uint32_t>(nodes_.size()); i < old_width; ++i) changed_.insert(i);
  }
  for (NodeIndex p : tree::direct_path(NodeIndex(0), n)) {
    hashes_[p.value].reset();
    changed_.insert(p.value);
  }
}

void RatchetTree::set_node(NodeIndex x, std::optional<Node> n) {
  nodes_.at(x.value) = std::move(n);
  touch(x);
}

LeafIndex RatchetTree::add_leaf(LeafNode leaf) {
  uint32_t slot = n_leaves_;
  for (uint32_t i = 0; i < n_leaves_; ++i) {
    if (!nodes_[2 * i]) {
      slot = i;
      break;
    }
  }
  if (slot == n_leaves_) resize(n_leaves_ == 0 ? 1 : n_leaves_ * 2);
  LeafIndex li(slot);
  NodeIndex x = tree::to_node(li);
  set_node(x, Node(std::move(leaf)));
  for (NodeIndex p : tree::direct_path(x, n_leaves_)) {
    auto& n = nodes_[p.value];
    if (n) {
      n->get<ParentNode>().unmerged_leaves.push_back(li);
      touch(p);
    }
  }
  return li;
}

void RatchetTree::update_leaf(LeafIndex i, LeafNode leaf) {
  NodeIndex x = tree::to_node(i);
  set_node(x, Node(std::move(leaf)));
  for (NodeIndex p : tree::direct_path(x, n_leaves_))
    if (nodes_[p.value]) set_node(p, std::nullopt);
}

void RatchetTree::remove_leaf(LeafIndex i) {
  NodeIndex x = tree::to_node(i);
  set_node(x, std::nullopt);
  for (NodeIndex p : tree::direct_path(x, n_leaves_))
    if (nodes_[p.value]) set_node(p, std::nullopt);
  truncate();
}

void RatchetTree::truncate() {
  while (n_leaves_ > 1) {
    uint32_t half = n_leaves_ / 2;
    bool blank_right = true;
    for (uint32_t i = 2 * half; i < nodes_.size() && blank_right; ++i)
      if (nodes_[i]) blank_right = false;
    if (!blank_right) break;
    resize(half);
  }
}

std::vector<NodeIndex> RatchetTree::resolution(NodeIndex x) const {
  std::vector<NodeIndex> out;
  std::vector<NodeIndex> stack{x};
  // Depth-first, left before right.
  while (!stack.empty()) {
    NodeIndex n = stack.back();
    stack.pop_back();
    const auto& node = nodes_[n.value];
    if (node) {
      out.push_back(n);
      if (const ParentNode* p = node->get_if<ParentNode>())
        for (LeafIndex l : p->unmerged_leaves) out.push_back(tree::to_node(l));
    } else if (!tree::is_leaf(n)) {
      stack.push_back(*tree::right(n));
      stack.push_back(*tree::left(n));
    }
  }
  return out;
}

std::vector<RatchetTree::PathStep> RatchetTree::filtered_direct_path(LeafIndex i) const {
  std::vector<PathStep> out;
  NodeIndex x = tree::to_node(i);
  auto path = tree::direct_path(x, n_leaves_);
  auto cop = tree::copath(x, n_leaves_);
  for (size_t k = 0; k < path.size(); ++k)
    if (!resolution(cop[k]).empty()) out.push_back({path[k], cop[k]});
  return out;
}

lv::Result<Bytes> RatchetTree::hash_excluding(const CipherSuite& cs, NodeIndex x,
                                              const std::vector<LeafIndex>& excluded) const {
  bool plain = excluded.empty();
  if (plain && hashes_[x.value]) return *hashes_[x.value];
  tls::Writer w;
  const auto& node = nodes_[x.value];
  if (tree::is_leaf(x)) {
    LeafIndex li = tree::to_leaf(x);
    w.u8(static_cast<uint8_t>(NodeType::leaf));
    w.u32(li.value);
    bool present = node && !contains(excluded, li);
    w.u8(present ? 1 : 0);
    if (present) tls::write(w, node->get<LeafNode>());
  } else {
    Bytes lh = LV_TRY(hash_excluding(cs, *tree::left(x), excluded));
    Bytes rh = LV_TRY(hash_excluding(cs, *tree::right(x), excluded));
    w.u8(static_cast<uint8_t>(NodeType::parent));
    w.u8(node ? 1 : 0);
    if (node) {
      ParentNode p = node->get<ParentNode>();
      if (!plain)
        std::erase_if(p.unmerged_leaves, [&](LeafIndex l) { return contains(excluded, l); });
      tls::write(w, p);
    }
    tls::write(w, lh);
    tls::write(w, rh);
  }
  if (!w.ok()) return lv::err("tree hash: " + w.error());
  Bytes h = cs.hash(w.take());
  if (plain) hashes_[x.value] = h;
  return h;
}

lv::Result<Bytes> RatchetTree::node_hash(const CipherSuite& cs, NodeIndex x) const {
  if (x.value >= nodes_.size()) return lv::err("tree hash: node outside the tree");
  return hash_excluding(cs, x, {});
}

lv::Result<Bytes> RatchetTree::tree_hash(const CipherSuite& cs) const {
  if (n_leaves_ == 0) return lv::err("tree hash: empty tree");
  return hash_excluding(cs, tree::root(n_leaves_), {});
}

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

lv::Result<Bytes> RatchetTree::set_path_parent_hashes(const CipherSuite& cs, LeafIndex from) {
  auto fdp = filtered_direct_path(from);
  Bytes above;  // parent hash the next node down must carry
  for (size_t k = fdp.size(); k-- > 0;) {
    auto& node = nodes_[fdp[k].node.value];
    if (!node) return lv::err("parent hash: a path node is blank");
    node->get<ParentNode>().parent_hash = above;
    touch(fdp[k].node);
    above = LV_TRY(parent_hash(cs, fdp[k].node, fdp[k].copath_child));
  }
  return above;
}

lv::Status RatchetTree::verify_parent_hashes(const CipherSuite& cs) const {
  for (uint32_t i = 1; i < nodes_.size(); i += 2) {
    NodeIndex p(i);
    const ParentNode* pn = parent_node(p);
    if (!pn) continue;
    bool ok = false;
    for (int side = 0; side < 2 && !ok; ++side) {
      NodeIndex child = side == 0 ? *tree::left(p) : *tree::right(p);
      NodeIndex sibling = side == 0 ? *tree::right(p) : *tree::left(p);
      Bytes want = LV_TRY(parent_hash(cs, p, sibling));
      for (NodeIndex d : resolution(child)) {
        if (tree::is_leaf(d) && contains(pn->unmerged_leaves, tree::to_leaf(d))) continue;
        const Node& n = *nodes_[d.value];
        const Bytes* got = nullptr;
        if (const ParentNode* dp = n.get_if<ParentNode>()) got = &dp->parent_hash;
        else if (const auto* src = n.get<LeafNode>().source.get_if<CommitSource>())
          got = &src->parent_hash;
        if (got && *got == want) {
          ok = true;
          break;
        }
      }
    }
    if (!ok) return lv::err("parent hash of node " + std::to_string(i) + " is not valid");
  }
  return {};
}

void RatchetTree::restore(uint32_t n_leaves, std::vector<std::optional<Node>> nodes,
                          std::vector<std::optional<Bytes>> hashes) {
  n_leaves_ = n_leaves;
  nodes_ = std::move(nodes);
  hashes_ = std::move(hashes);
  hashes_.resize(nodes_.size());
  changed_.clear();
}

lv::Status validate_leaf_node(const CipherSuite& cs, const LeafNode& leaf,
                              const Extensions& group_extensions,
                              const LifetimePolicy& lifetime) {
  const Capabilities& caps = leaf.capabilities;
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
  if (lifetime.check) {
    if (const Lifetime* lt = leaf.source.get_if<Lifetime>())
      if (lifetime.now < lt->not_before || lifetime.now > lt->not_after)
        return lv::err("leaf node: outside its lifetime");
  }
  return {};
}

lv::Status validate_tree(const CipherSuite& cs, const RatchetTree& tree, const Bytes& group_id,
                         const Extensions& group_extensions, const LifetimePolicy& lifetime) {
  if (tree.n_leaves() == 0) return lv::err("tree: empty");
  std::map<Bytes, uint32_t> enc_keys, sig_keys;
  std::vector<CredentialType> in_use;
  for (LeafIndex i : tree.members()) {
    const LeafNode& leaf = *tree.leaf(i);
    std::string where = "leaf " + std::to_string(i.value);
    std::optional<LeafPosition> pos;
    if (leaf.leaf_node_source() != LeafNodeSource::key_package) pos = LeafPosition{group_id, i};
    if (!verify_leaf_node(cs, leaf, pos)) return lv::err("tree: " + where + ": bad signature");
    LV_CHECK_CTX("tree: " + where, validate_leaf_node(cs, leaf, group_extensions, lifetime));
    if (!enc_keys.emplace(leaf.encryption_key, i.value).second)
      return lv::err("tree: " + where + ": encryption key used twice");
    if (!sig_keys.emplace(leaf.signature_key, i.value).second)
      return lv::err("tree: " + where + ": signature key used twice");
    if (!contains(in_use, leaf.credential.tag())) in_use.push_back(leaf.credential.tag());
  }
  for (LeafIndex i : tree.members())
    for (CredentialType t : in_use)
      if (!contains(tree.leaf(i)->capabilities.credentials, t))
        return lv::err("tree: leaf " + std::to_string(i.value) +
                       " does not support a credential type in use");
  for (uint32_t x = 1; x < tree.width(); x += 2) {
    const ParentNode* p = tree.parent_node(NodeIndex(x));
    if (!p) continue;
    if (!enc_keys.emplace(p->encryption_key, x).second)
      return lv::err("tree: node " + std::to_string(x) + ": encryption key used twice");
    for (LeafIndex l : p->unmerged_leaves) {
      NodeIndex ln = tree::to_node(l);
      if (!tree::is_descendant(ln, NodeIndex(x)) || !tree.leaf(l))
        return lv::err("tree: node " + std::to_string(x) + ": bad unmerged leaf");
      // Every non-blank node between the leaf and this one lists it too.
      for (NodeIndex a : tree::direct_path(ln, tree.n_leaves())) {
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

}  // namespace mls
