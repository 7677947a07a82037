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

// Applies a fresh path from `from` to `tree` (which already holds the
// commit's proposals). `leaf` is the committer's new leaf node without keys,
// parent hash or signature; `excluded` are leaves that joined in this commit.
lv::Result<CreatedPath> create_update_path(const CipherSuite& cs, RatchetTree& tree,
                                           LeafIndex from, LeafNode leaf,
                                           ByteView signature_private_key,
                                           const Bytes& group_id,
                                           const std::vector<LeafIndex>& excluded,
                                           const ContextFor& context_for);

struct ReceivedPath {
  Secret commit_secret;
  NodeKeys keys;             // path keys this member learned
  Secret path_secret;        // at the lowest common ancestor (for tests)
  GroupContext context;
};

// Applies a received path to `tree` (after the proposals), checks the leaf
// and the parent hashes, and decrypts the path secret addressed to `me`.
lv::Result<ReceivedPath> apply_update_path(const CipherSuite& cs, RatchetTree& tree,
                                           LeafIndex from, const UpdatePath& path,
                                           LeafIndex me, const NodeKeys& my_keys,
                                           const Bytes& group_id,
                                           const std::vector<LeafIndex>& excluded,
                                           const ContextFor& context_for);

// Only the public part: sets the path's keys and parent hashes and checks them.
lv::Status merge_update_path_public(const CipherSuite& cs, RatchetTree& tree, LeafIndex from,
                                    const UpdatePath& path, const Bytes& group_id);

// Path secrets from a path secret upwards: the key pair of a node, the next secret.
lv::Result<hpke::KeyPair> node_key_pair(const CipherSuite& cs, ByteView path_secret);
lv::Result<Secret> next_path_secret(const CipherSuite& cs, ByteView path_secret);

}  // namespace mls
