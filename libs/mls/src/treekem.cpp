/*
 * Builds, checks and applies update paths, which give a committer's leaf and the nodes above it
 * new keys. The creator derives a chain of path secrets up the filtered direct path and encrypts
 * each one to the resolution of that node's copath child; a receiver decrypts one of them and
 * derives the rest upwards. Both sides run check_update_path on the old tree, then set_path_nodes,
 * then the parent hashes, then the new leaf, and only then ask context_for for the context that
 * the encryption is bound to. The tree is edited in place without rollback, so after an error it
 * may be partly changed.
 */
#include "mls/treekem.h"

#include <algorithm>

#include "lv/crypto.h"
#include "mls/signing.h"

namespace mls {

namespace {

// Only leaves can be excluded; a parent node in a resolution stays, whichever leaves are below it.
bool excluded_node(const std::vector<LeafIndex>& excluded, NodeIndex n) {
  return tree::is_leaf(n) &&
         std::find(excluded.begin(), excluded.end(), tree::to_leaf(n)) != excluded.end();
}

// The order of the result matters: ciphertext i of a path node belongs to target i, so creator and
// receiver must get the same list.
std::vector<NodeIndex> targets(const RatchetTree& tree, NodeIndex copath_child,
                               const std::vector<LeafIndex>& excluded) {
  auto res = tree.resolution(copath_child);
  std::erase_if(res, [&](NodeIndex n) { return excluded_node(excluded, n); });
  return res;
}

}  // namespace

// Keeps a private key only while the tree still has its public key at that node. The width is
// tested first, so that no lookup is made for a node that a smaller tree no longer has.
void prune_node_keys(NodeKeys& keys, const RatchetTree& tree) {
  std::erase_if(keys, [&](const NodeKey& k) {
    if (k.node.value >= tree.width() || tree.blank(k.node) || !tree.node(k.node)) return true;
    const Node& n = *tree.node(k.node);
    const Bytes& pub =
        n.is<LeafNode>() ? n.get<LeafNode>().encryption_key : n.get<ParentNode>().encryption_key;
    return pub != k.public_key;
  });
}

// The pointer goes into keys and is valid only until that container changes. Null means that no
// key is held for the node.
const NodeKey* find_node_key(const NodeKeys& keys, NodeIndex node) {
  for (const auto& k : keys)
    if (k.node == node) return &k;
  return nullptr;
}

// The label "node" separates this secret from the "path" one in next_path_secret, so a node's key
// pair and the next step of the chain come from different derivations of the same path secret.
lv::Result<hpke::KeyPair> node_key_pair(const CipherSuite& cs, ByteView path_secret) {
  Secret node_secret = LV_TRY(derive_secret(cs, path_secret, "node"));
  return cs.derive_hpke_key_pair(node_secret);
}

lv::Result<Secret> next_path_secret(const CipherSuite& cs, ByteView path_secret) {
  return derive_secret(cs, path_secret, "path");
}

static void set_path_nodes(RatchetTree& tree, LeafIndex from,
                           const std::vector<RatchetTree::PathStep>& fdp,
                           const std::vector<Bytes>& keys) {
  // The whole direct path is blanked first, since fdp can leave out some of its nodes and these
  // must not keep their old keys.
  for (NodeIndex p : tree::direct_path(tree::to_node(from), tree.n_leaves()))
    if (!tree.blank(p)) tree.set_node(p, std::nullopt);
  // keys must have an entry for each fdp node. The other ParentNode fields start empty; both
  // callers run set_path_parent_hashes right after this.
  for (size_t k = 0; k < fdp.size(); ++k)
    tree.set_node(fdp[k].node, Node(ParentNode{keys[k], {}, {}}));
}

// Has to run before set_path_nodes: it compares with the committer's old leaf, and once the new
// keys were in the tree the search for keys already in use would find them.
lv::Status check_update_path(const CipherSuite& cs, const RatchetTree& tree, LeafIndex from,
                             const LeafNode& leaf, const std::vector<Bytes>& path_keys,
                             const Extensions& group_extensions) {
  if (leaf.leaf_node_source() != LeafNodeSource::commit)
    return lv::err("update path: the leaf's source is not commit");
  LV_CHECK_CTX("update path", validate_leaf_node(cs, leaf, group_extensions, {}));
  LV_CHECK_CTX("update path", check_credential_support(tree, leaf, from));
  const LeafNode* old = tree.leaf(from);
  if (!old) {
    // A null leaf can also come from an error held by the tree, so that error is reported before
    // the leaf is called blank.
    LV_CHECK(tree.status());
    return lv::err("update path: the committer's leaf is blank");
  }
  if (old->encryption_key == leaf.encryption_key)
    return lv::err("update path: the committer's encryption key did not change");
  // Signature keys are unique in the tree, so only a changed one can be another's.
  if (leaf.signature_key != old->signature_key &&
      tree.find_key(KeyKind::signature, leaf.signature_key))
    return lv::err("update path: the leaf has another member's signature key");
  // The leaf's key goes in with the path keys, so the checks below also catch a path node that
  // repeats it. The views borrow from leaf and path_keys.
  std::vector<ByteView> keys{leaf.encryption_key};
  for (const Bytes& k : path_keys) {
    LV_CHECK_CTX("update path", cs.check_hpke_public_key(k));
    keys.push_back(k);
  }
  for (size_t i = 0; i < keys.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (std::equal(keys[i].begin(), keys[i].end(), keys[j].begin(), keys[j].end()))
        return lv::err("update path: a public key used twice");
  if (auto at = tree.find_encryption_keys(keys))
    return lv::err("update path: a public key already at node " + std::to_string(at->node.value));
  // A search that found nothing counts only if the tree holds no error.
  return tree.status();
}

lv::Result<CreatedPath> create_update_path(const CipherSuite& cs, RatchetTree& tree, LeafIndex from,
                                           LeafNode leaf, ByteView signature_private_key,
                                           const Bytes& group_id,
                                           const Extensions& group_extensions,
                                           const std::vector<LeafIndex>& excluded,
                                           const ContextFor& context_for) {
  CreatedPath out;
  auto fdp = tree.filtered_direct_path(from);
  hpke::KeyPair leaf_keys = cs.generate_hpke_key_pair();
  // The first path secret is random and each later one is derived from the one before. With three
  // path nodes they use ps0, ps1 and ps2, and the commit secret is the step after ps2. With no
  // path nodes it is the step after ps0.
  Secret ps = lv::random_secret(cs.hash_size());
  std::vector<Bytes> pubs;
  for (size_t k = 0; k < fdp.size(); ++k) {
    if (k > 0) ps = LV_TRY(next_path_secret(cs, ps));
    hpke::KeyPair kp = LV_TRY(node_key_pair(cs, ps));
    out.path_secrets.push_back(ps);
    pubs.push_back(kp.public_key);
    out.keys.push_back({fdp[k].node, kp.public_key, std::move(kp.private_key)});
  }
  out.commit_secret = LV_TRY(next_path_secret(cs, ps));
  // The leaf key pair is generated on its own and not derived from a path secret, so no path
  // secret leads to it.
  leaf.encryption_key = leaf_keys.public_key;
  // An empty commit source is enough for check_update_path, which wants the source kind; the
  // parent hash isn't known until the path nodes are in the tree.
  leaf.source = CommitSource{};
  LV_CHECK(check_update_path(cs, tree, from, leaf, pubs, group_extensions));
  set_path_nodes(tree, from, fdp, pubs);
  Bytes leaf_ph = LV_TRY(tree.set_path_parent_hashes(cs, from));
  // The parent hash must be in the leaf before signing, because receivers verify the signature
  // over the finished leaf and then compare this hash with their own.
  leaf.source = CommitSource{leaf_ph};
  LV_CHECK(sign_leaf_node(cs, leaf, signature_private_key, LeafPosition{group_id, from}));
  tree.set_node(tree::to_node(from), Node(leaf));
  out.keys.push_back({tree::to_node(from), leaf_keys.public_key, std::move(leaf_keys.private_key)});

  // Taken after the new leaf is set, so that it describes the final tree. Receivers must reach the
  // same context or decryption fails.
  out.context = LV_TRY(context_for(tree));
  Bytes ctx = LV_TRY(encode(out.context));
  out.path.leaf_node = std::move(leaf);
  for (size_t k = 0; k < fdp.size(); ++k) {
    // A node whose targets are all excluded is still sent, with an empty ciphertext list, so that
    // the node count matches the filtered path.
    UpdatePathNode node{pubs[k], {}};
    for (NodeIndex t : targets(tree, fdp[k].copath_child, excluded)) {
      if (!tree.node(t)) {
        LV_CHECK(tree.status());
        return lv::err("update path: node " + std::to_string(t.value) + " is blank");
      }
      const Node& n = *tree.node(t);
      const Bytes& pub =
          n.is<LeafNode>() ? n.get<LeafNode>().encryption_key : n.get<ParentNode>().encryption_key;
      hpke::Sealed s =
          LV_TRY(encrypt_with_label(cs, pub, "UpdatePathNode", ctx, out.path_secrets[k]));
      node.encrypted_path_secret.push_back({std::move(s.enc), std::move(s.ciphertext)});
    }
    out.path.nodes.push_back(std::move(node));
  }
  return out;
}

lv::Status merge_update_path_public(const CipherSuite& cs, RatchetTree& tree, LeafIndex from,
                                    const UpdatePath& path, const Bytes& group_id,
                                    const Extensions& group_extensions) {
  auto fdp = tree.filtered_direct_path(from);
  // set_path_nodes indexes the keys by path position, so the lengths must agree before it runs.
  if (path.nodes.size() != fdp.size())
    return lv::err("update path: " + std::to_string(path.nodes.size()) + " nodes for a path of " +
                   std::to_string(fdp.size()));
  const auto* src = path.leaf_node.source.get_if<CommitSource>();
  if (!src) return lv::err("update path: the leaf's source is not commit");
  if (!verify_leaf_node(cs, path.leaf_node, LeafPosition{group_id, from}))
    return lv::err("update path: bad leaf signature");
  std::vector<Bytes> pubs;
  pubs.reserve(path.nodes.size());
  for (const auto& n : path.nodes) pubs.push_back(n.encryption_key);
  LV_CHECK(check_update_path(cs, tree, from, path.leaf_node, pubs, group_extensions));
  set_path_nodes(tree, from, fdp, pubs);
  Bytes leaf_ph = LV_TRY(tree.set_path_parent_hashes(cs, from));
  // The hash can only be recomputed once the new path nodes are in place, so a mismatch is found
  // after the tree has changed.
  if (leaf_ph != src->parent_hash) return lv::err("update path: bad parent hash");
  tree.set_node(tree::to_node(from), Node(path.leaf_node));
  return {};
}

lv::Result<ReceivedPath> apply_update_path(const CipherSuite& cs, RatchetTree& tree, LeafIndex from,
                                           const UpdatePath& path, LeafIndex me,
                                           const NodeKeys& my_keys, const Bytes& group_id,
                                           const Extensions& group_extensions,
                                           const std::vector<LeafIndex>& excluded,
                                           const ContextFor& context_for) {
  // The target node and ciphertext are chosen on the tree before the path:
  // the resolution is of copath nodes, which the path does not touch.
  auto fdp = tree.filtered_direct_path(from);
  if (path.nodes.size() != fdp.size()) return lv::err("update path: wrong length");
  // k == fdp.size() stands for "not found". Copath subtrees don't overlap, so at most one covers
  // this member; for the committer itself none does.
  size_t k = fdp.size();
  NodeIndex mine = tree::to_node(me);
  for (size_t i = 0; i < fdp.size(); ++i)
    if (tree::is_descendant(mine, fdp[i].copath_child)) {
      k = i;
      break;
    }
  if (k == fdp.size()) return lv::err("update path: no path node covers this member");
  auto res = targets(tree, fdp[k].copath_child, excluded);
  // Equal counts make position i in the resolution name ciphertext i, and keep the later index pos
  // in range.
  if (path.nodes[k].encrypted_path_secret.size() != res.size())
    return lv::err("update path: wrong number of ciphertexts");
  size_t pos = res.size();
  const NodeKey* key = nullptr;
  for (size_t i = 0; i < res.size(); ++i)
    if ((key = find_node_key(my_keys, res[i]))) {
      pos = i;
      break;
    }
  if (!key) return lv::err("update path: no private key for this member's resolution");

  // Merging comes before decrypting, because the context is made from the updated tree. key stays
  // valid, as my_keys isn't changed.
  LV_CHECK(merge_update_path_public(cs, tree, from, path, group_id, group_extensions));
  ReceivedPath out;
  out.context = LV_TRY(context_for(tree));
  Bytes ctx = LV_TRY(encode(out.context));
  const HPKECiphertext& ct = path.nodes[k].encrypted_path_secret[pos];
  Bytes ps_bytes =
      LV_TRY_CTX("update path", decrypt_with_label(cs, key->private_key, "UpdatePathNode", ctx,
                                                   ct.kem_output, ct.ciphertext));
  Secret ps = to_secret(ps_bytes);
  lv::wipe(ps_bytes.data(), ps_bytes.size());
  // Saved before the loop moves ps on: this is the secret of fdp[k], the lowest path node above
  // this member.
  out.path_secret = ps;
  for (size_t i = k; i < fdp.size(); ++i) {
    // Path nodes below k stay unknown here. With three nodes and k = 1, the decrypted secret
    // serves node 1, one step gives node 2, and another gives the commit secret.
    if (i > k) ps = LV_TRY(next_path_secret(cs, ps));
    hpke::KeyPair kp = LV_TRY(node_key_pair(cs, ps));
    // Shows that the encrypted secret belongs to the public keys now in the tree; otherwise this
    // member would hold keys that don't fit them.
    if (kp.public_key != path.nodes[i].encryption_key)
      return lv::err("update path: a path key does not match its secret");
    out.keys.push_back({fdp[i].node, kp.public_key, std::move(kp.private_key)});
  }
  out.commit_secret = LV_TRY(next_path_secret(cs, ps));
  return out;
}

}  // namespace mls
