// TreeKEM (RFC 9420 sections 7.4-7.6, 12.4.2): path secrets, UpdatePath
// creation and processing, and encryption to the copath resolutions.
#pragma once

#include <functional>
#include <vector>

#include "mls/crypto.h"
#include "mls/messages.h"
#include "mls/ratchet_tree.h"

namespace mls {

// A private HPKE key this member holds for a tree node, with its public half
// so that a key whose node changed is recognised as stale.
struct NodeKey {
  NodeIndex node;
  Bytes public_key;
  Secret private_key;
  MLS_FIELDS(node, public_key, private_key)
  friend bool operator==(const NodeKey&, const NodeKey&) = default;
};
using NodeKeys = std::vector<NodeKey>;

// Keeps only the keys whose node still carries the same public key.
void prune_node_keys(NodeKeys& keys, const RatchetTree& tree);
const NodeKey* find_node_key(const NodeKeys& keys, NodeIndex node);

// The provisional group context for a given tree; the path is encrypted
// under it, and it depends on the tree hash after the path is applied.
using ContextFor = std::function<lv::Result<GroupContext>(const RatchetTree&)>;

struct CreatedPath {
  UpdatePath path;
  Secret commit_secret;
  std::vector<Secret> path_secrets;  // one per filtered-direct-path node
  NodeKeys keys;                     // new leaf key and path keys
  GroupContext context;              // the provisional context used
};

// The committer's new leaf and path keys (section 12.4.2), on the tree
// after the commit's proposals and before its path: a valid leaf for the
// group's extensions (the new ones, after a GroupContextExtensions) and the
// other members, a new encryption key, the committer's own signature key,
// and public keys that are well formed, distinct and in no node of the tree.
// Both the committer and every receiver check it.
lv::Status check_update_path(const CipherSuite& cs, const RatchetTree& tree, LeafIndex from,
                             const LeafNode& leaf, const std::vector<Bytes>& path_keys,
                             const Extensions& group_extensions);

// Applies a fresh path from `from` to `tree` (which already holds the
// commit's proposals). `leaf` is the committer's new leaf node without keys,
// parent hash or signature; `excluded` are leaves that joined in this commit.
lv::Result<CreatedPath> create_update_path(const CipherSuite& cs, RatchetTree& tree, LeafIndex from,
                                           LeafNode leaf, ByteView signature_private_key,
                                           const Bytes& group_id,
                                           const Extensions& group_extensions,
                                           const std::vector<LeafIndex>& excluded,
                                           const ContextFor& context_for);

struct ReceivedPath {
  Secret commit_secret;
  NodeKeys keys;       // path keys this member learned
  Secret path_secret;  // at the lowest common ancestor (for tests)
  GroupContext context;
};

// Applies a received path to `tree` (after the proposals), checks the leaf
// and the parent hashes, and decrypts the path secret addressed to `me`.
lv::Result<ReceivedPath> apply_update_path(const CipherSuite& cs, RatchetTree& tree, LeafIndex from,
                                           const UpdatePath& path, LeafIndex me,
                                           const NodeKeys& my_keys, const Bytes& group_id,
                                           const Extensions& group_extensions,
                                           const std::vector<LeafIndex>& excluded,
                                           const ContextFor& context_for);

// Only the public part: checks the path (check_update_path, the leaf's
// signature and parent hash) and sets its keys and parent hashes.
lv::Status merge_update_path_public(const CipherSuite& cs, RatchetTree& tree, LeafIndex from,
                                    const UpdatePath& path, const Bytes& group_id,
                                    const Extensions& group_extensions);

// Path secrets from a path secret upwards: the key pair of a node, the next secret.
lv::Result<hpke::KeyPair> node_key_pair(const CipherSuite& cs, ByteView path_secret);
lv::Result<Secret> next_path_secret(const CipherSuite& cs, ByteView path_secret);

}  // namespace mls
