/*
 * Signs and verifies leaf nodes, key packages and group infos, with a separate label for each
 * kind. Signers store the result in the object's signature field, and verifiers rebuild the same
 * bytes from the object, so a signed field changed afterwards makes verification fail. An encoding
 * failure is an error when signing and plain false when verifying.
 */
#include "mls/signing.h"

namespace mls {

lv::Status sign_leaf_node(const CipherSuite& cs, LeafNode& leaf, ByteView signature_private_key,
                          const std::optional<LeafPosition>& where) {
  Bytes tbs = LV_TRY(leaf_node_tbs(leaf, where));
  leaf.signature = LV_TRY(sign_with_label(cs, signature_private_key, "LeafNodeTBS", tbs));
  return {};
}

bool verify_leaf_node(const CipherSuite& cs, const LeafNode& leaf,
                      const std::optional<LeafPosition>& where) {
  auto tbs = leaf_node_tbs(leaf, where);
  return tbs.ok() && verify_with_label(cs, leaf.signature_key, "LeafNodeTBS", *tbs, leaf.signature);
}

// The leaf node is part of the signed bytes, so it must be complete and signed before this is
// called.
lv::Status sign_key_package(const CipherSuite& cs, KeyPackage& kp, ByteView signature_private_key) {
  Bytes tbs = LV_TRY(key_package_tbs(kp));
  kp.signature = LV_TRY(sign_with_label(cs, signature_private_key, "KeyPackageTBS", tbs));
  return {};
}

bool verify_key_package(const CipherSuite& cs, const KeyPackage& kp) {
  // The leaf check below passes no position, which leaf_node_tbs accepts only for this source.
  if (kp.leaf_node.leaf_node_source() != LeafNodeSource::key_package) return false;
  auto tbs = key_package_tbs(kp);
  return tbs.ok() &&
         verify_with_label(cs, kp.leaf_node.signature_key, "KeyPackageTBS", *tbs, kp.signature) &&
         verify_leaf_node(cs, kp.leaf_node, std::nullopt);
}

lv::Status sign_group_info(const CipherSuite& cs, GroupInfo& gi, ByteView signature_private_key) {
  Bytes tbs = LV_TRY(group_info_tbs(gi));
  gi.signature = LV_TRY(sign_with_label(cs, signature_private_key, "GroupInfoTBS", tbs));
  return {};
}

bool verify_group_info(const CipherSuite& cs, const GroupInfo& gi, ByteView signer_public_key) {
  auto tbs = group_info_tbs(gi);
  return tbs.ok() && verify_with_label(cs, signer_public_key, "GroupInfoTBS", *tbs, gi.signature);
}

}  // namespace mls
