// Signatures over leaf nodes, key packages and group infos (RFC 9420
// sections 7.2, 10, 12.4.3), each with its own label.
#pragma once

#include <optional>

#include "mls/crypto.h"
#include "mls/messages.h"
#include "mls/nodes.h"

namespace mls {

// Signs with the key whose public half is leaf.signature_key.
lv::Status sign_leaf_node(const CipherSuite& cs, LeafNode& leaf, ByteView signature_private_key,
                          const std::optional<LeafPosition>& where);
bool verify_leaf_node(const CipherSuite& cs, const LeafNode& leaf,
                      const std::optional<LeafPosition>& where);

// Signs with the key of the key package's leaf node.
lv::Status sign_key_package(const CipherSuite& cs, KeyPackage& kp, ByteView signature_private_key);
// The key package's own signature and its leaf node's, both under the leaf's key.
bool verify_key_package(const CipherSuite& cs, const KeyPackage& kp);

lv::Status sign_group_info(const CipherSuite& cs, GroupInfo& gi, ByteView signature_private_key);
bool verify_group_info(const CipherSuite& cs, const GroupInfo& gi, ByteView signer_public_key);

}  // namespace mls
