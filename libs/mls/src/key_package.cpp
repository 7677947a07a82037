/*
 * Builds, decodes and validates key packages, with which a client can be added to a group.
 * Generation fills in the leaf and signs from the inside out, and hands back the public package
 * together with its two private keys. Validation repeats the same rules from the receiver's side.
 */
#include "mls/key_package.h"

#include "mls/messages.h"
#include "mls/signing.h"

namespace mls {

lv::Result<KeyPackageBundle> generate_key_package(const CipherSuite& cs,
                                                  const SignatureKeyPair& signer,
                                                  const KeyPackageOptions& options) {
  // The init key and the leaf's encryption key must be separate pairs; validate_key_package()
  // refuses a package where they are equal.
  hpke::KeyPair init = cs.generate_hpke_key_pair();
  hpke::KeyPair enc = cs.generate_hpke_key_pair();
  KeyPackageBundle b;
  KeyPackage& kp = b.key_package;
  kp.cipher_suite = cs.id();
  kp.init_key = init.public_key;
  LeafNode& leaf = kp.leaf_node;
  leaf.encryption_key = enc.public_key;
  leaf.signature_key = signer.public_key;
  leaf.credential = options.credential;
  leaf.capabilities = options.capabilities;
  leaf.source = options.lifetime;
  leaf.extensions = options.leaf_extensions;
  // The leaf is signed first because the package's signature covers it, and the last-resort
  // extension has to be in place before that second signature. There is no leaf position to sign
  // yet, hence nullopt.
  LV_CHECK_CTX("key package", sign_leaf_node(cs, leaf, signer.private_key, std::nullopt));
  if (options.last_resort) kp.extensions.push_back(LV_TRY(make_extension(LastResortExt{})));
  LV_CHECK_CTX("key package", sign_key_package(cs, kp, signer.private_key));
  b.init_private_key = std::move(init.private_key);
  b.encryption_private_key = std::move(enc.private_key);
  return b;
}

lv::Result<KeyPackage> decode_key_package(ByteView data) {
  // An MLSMessage starts with version 1 then wire format 5; a bare package
  // starts with version 1 then a cipher suite, which is never 5 here.
  if (data.size() >= 4 && data[0] == 0 && data[1] == 1 && data[2] == 0 && data[3] == 5) {
    // If the wrapper does not decode to a key package, control falls through and the error comes
    // from the bare decoding.
    auto msg = decode<MLSMessage>(data);
    if (msg && msg->body.is<KeyPackage>()) return msg->body.get<KeyPackage>();
  }
  return LV_TRY_CTX("key package", decode<KeyPackage>(data));
}

bool is_last_resort(const KeyPackage& kp) {
  return find_extension(kp.extensions, extension_type::kLastResort) != nullptr;
}

lv::Status validate_key_package(const CipherSuite& cs, const KeyPackage& kp,
                                const Extensions& group_extensions,
                                const LifetimePolicy& lifetime) {
  if (kp.version != ProtocolVersion::mls10) return lv::err("key package: wrong version");
  if (kp.cipher_suite != cs.id()) return lv::err("key package: wrong cipher suite");
  // A leaf from an update or a commit is bound to a place in one group, so it cannot serve to join
  // another.
  if (kp.leaf_node.leaf_node_source() != LeafNodeSource::key_package)
    return lv::err("key package: leaf source is not key_package");
  if (!verify_key_package(cs, kp)) return lv::err("key package: bad signature");
  LV_CHECK_CTX("key package", validate_leaf_node(cs, kp.leaf_node, group_extensions, lifetime));
  LV_CHECK_CTX("key package", check_unique_extensions(kp.extensions));
  LV_CHECK_CTX("key package: init key", cs.check_hpke_public_key(kp.init_key));
  if (kp.init_key == kp.leaf_node.encryption_key)
    return lv::err("key package: init key equals the encryption key");
  return {};
}

}  // namespace mls
