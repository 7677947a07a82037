/*
 * Seals and opens the two layers of a Welcome. GroupInfo is encrypted once under a key from the
 * welcome secret, while GroupSecrets are encrypted to each new member's init key with the
 * encrypted GroupInfo as context. So encrypt_group_info has to run first, and changed GroupInfo
 * bytes make the group secrets fail to open.
 */
#include "mls/welcome.h"

#include <algorithm>

namespace mls {

// The four-iterator std::equal also compares lengths, so a prefix doesn't match. The pointer goes
// into welcome; null means there is no entry for this key package.
const EncryptedGroupSecrets* find_group_secrets(const Welcome& welcome, ByteView key_package_ref) {
  for (const auto& s : welcome.secrets)
    if (std::equal(s.new_member.begin(), s.new_member.end(), key_package_ref.begin(),
                   key_package_ref.end()))
      return &s;
  return nullptr;
}

lv::Result<HPKECiphertext> encrypt_group_secrets(const CipherSuite& cs, ByteView init_key,
                                                 const GroupSecrets& secrets,
                                                 ByteView encrypted_group_info) {
  Bytes plain = LV_TRY(encode(secrets));
  // The result is kept and not unwrapped at once, so that the plaintext is wiped on failure as
  // well.
  auto sealed = encrypt_with_label(cs, init_key, "Welcome", encrypted_group_info, plain);
  lv::wipe(plain.data(), plain.size());
  if (!sealed) return std::move(sealed).error();
  return HPKECiphertext{std::move(sealed->enc), std::move(sealed->ciphertext)};
}

lv::Result<GroupSecrets> decrypt_group_secrets(const CipherSuite& cs, ByteView init_private_key,
                                               const HPKECiphertext& sealed,
                                               ByteView encrypted_group_info) {
  Bytes plain = LV_TRY_CTX("group secrets",
                           decrypt_with_label(cs, init_private_key, "Welcome", encrypted_group_info,
                                              sealed.kem_output, sealed.ciphertext));
  auto secrets = decode<GroupSecrets>(plain);
  // Wiped before the decode result is looked at, so malformed secrets are cleared too.
  lv::wipe(plain.data(), plain.size());
  return std::move(secrets).wrap("group secrets");
}

lv::Result<Bytes> encrypt_group_info(const CipherSuite& cs, ByteView welcome_secret,
                                     const GroupInfo& group_info) {
  // Key and nonce both follow from welcome_secret, so one secret must seal only one GroupInfo; a
  // second would reuse the nonce.
  AeadKey k = LV_TRY(welcome_key(cs, welcome_secret));
  Bytes plain = LV_TRY(encode(group_info));
  return cs.seal(k.key, k.nonce, {}, plain);
}

lv::Result<GroupInfo> decrypt_group_info(const CipherSuite& cs, ByteView welcome_secret,
                                         ByteView encrypted_group_info) {
  AeadKey k = LV_TRY(welcome_key(cs, welcome_secret));
  Bytes plain = LV_TRY_CTX("group info", cs.open(k.key, k.nonce, {}, encrypted_group_info));
  return decode<GroupInfo>(plain).wrap("group info");
}

}  // namespace mls
