// Leaf nodes, parent nodes and key packages (RFC 9420 sections 7.1-7.2, 10).
#pragma once

#include <optional>
#include <vector>

#include "mls/codec.h"
#include "mls/credential.h"
#include "mls/types.h"

namespace mls {

struct UpdateSource {
  MLS_FIELDS()
  friend bool operator==(const UpdateSource&, const UpdateSource&) = default;
};
struct CommitSource {
  Bytes parent_hash;
  MLS_FIELDS(parent_hash)
  friend bool operator==(const CommitSource&, const CommitSource&) = default;
};
// leaf_node_source and what it selects: a lifetime, nothing, or a parent hash.
using LeafNodeSourceData =
    tls::Select<LeafNodeSource, tls::Case<LeafNodeSource::key_package, Lifetime>,
                tls::Case<LeafNodeSource::update, UpdateSource>,
                tls::Case<LeafNodeSource::commit, CommitSource>>;

struct LeafNode {
  Bytes encryption_key;
  Bytes signature_key;
  Credential credential;
  Capabilities capabilities;
  LeafNodeSourceData source;
  Extensions extensions;
  Bytes signature;
  MLS_FIELDS(encryption_key, signature_key, credential, capabilities, source, extensions, signature)
  friend bool operator==(const LeafNode&, const LeafNode&) = default;

  LeafNodeSource leaf_node_source() const { return source.tag(); }
};

// Where a leaf node signed for update or commit sits; key-package leaves have none.
struct LeafPosition {
  Bytes group_id;
  LeafIndex leaf_index;
};

// LeafNodeTBS: the leaf node without its signature, plus the group and leaf
// for update and commit sources. Fails when the position is missing for
// those sources.
lv::Result<Bytes> leaf_node_tbs(const LeafNode& leaf, const std::optional<LeafPosition>& where);

struct ParentNode {
  Bytes encryption_key;
  Bytes parent_hash;
  std::vector<LeafIndex> unmerged_leaves;
  MLS_FIELDS(encryption_key, parent_hash, unmerged_leaves)
  friend bool operator==(const ParentNode&, const ParentNode&) = default;
};

using Node = tls::Select<NodeType, tls::Case<NodeType::leaf, LeafNode>,
                         tls::Case<NodeType::parent, ParentNode>>;

struct KeyPackage {
  ProtocolVersion version = ProtocolVersion::mls10;
  CipherSuiteId cipher_suite = 0;
  Bytes init_key;
  LeafNode leaf_node;
  Extensions extensions;
  Bytes signature;
  MLS_FIELDS(version, cipher_suite, init_key, leaf_node, extensions, signature)
  friend bool operator==(const KeyPackage&, const KeyPackage&) = default;
};

// KeyPackageTBS: the key package without its signature.
lv::Result<Bytes> key_package_tbs(const KeyPackage& kp);

}  // namespace mls
