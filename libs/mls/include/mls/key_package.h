// Key packages (RFC 9420 section 10): generation with their private keys,
// strict decoding of exactly one package, and validation.
#pragma once

#include <optional>

#include "mls/crypto.h"
#include "mls/extensions.h"
#include "mls/nodes.h"
#include "mls/ratchet_tree.h"

namespace mls {

struct KeyPackageOptions {
  Credential credential;
  Capabilities capabilities;
  Lifetime lifetime;
  Extensions leaf_extensions;
  bool last_resort = false;
};

// A key package with the private halves of its init and leaf keys.
struct KeyPackageBundle {
  KeyPackage key_package;
  Secret init_private_key;
  Secret encryption_private_key;
  MLS_FIELDS(key_package, init_private_key, encryption_private_key)
  friend bool operator==(const KeyPackageBundle&, const KeyPackageBundle&) = default;
};

lv::Result<KeyPackageBundle> generate_key_package(const CipherSuite& cs,
                                                  const SignatureKeyPair& signer,
                                                  const KeyPackageOptions& options);

// Decodes one KeyPackage (bare, or wrapped in an MLSMessage) with no trailing bytes.
lv::Result<KeyPackage> decode_key_package(ByteView data);

bool is_last_resort(const KeyPackage& kp);

// Section 10.1: version, suite, both signatures, the leaf node (as a
// key-package leaf, against the group's extensions), and distinct init and
// encryption keys that can both be encrypted to.
lv::Status validate_key_package(const CipherSuite& cs, const KeyPackage& kp,
                                const Extensions& group_extensions,
                                const LifetimePolicy& lifetime = {});

}  // namespace mls
