// The encryption layers of a Welcome (RFC 9420 section 12.4.3.1): group
// secrets sealed to each new member's init key, and the GroupInfo sealed
// under the welcome key.
#pragma once

#include "mls/crypto.h"
#include "mls/key_schedule.h"
#include "mls/messages.h"

namespace mls {

// The entry addressed to a key package reference, or null.
const EncryptedGroupSecrets* find_group_secrets(const Welcome& welcome, ByteView key_package_ref);

lv::Result<HPKECiphertext> encrypt_group_secrets(const CipherSuite& cs, ByteView init_key,
                                                 const GroupSecrets& secrets,
                                                 ByteView encrypted_group_info);
lv::Result<GroupSecrets> decrypt_group_secrets(const CipherSuite& cs, ByteView init_private_key,
                                               const HPKECiphertext& sealed,
                                               ByteView encrypted_group_info);

lv::Result<Bytes> encrypt_group_info(const CipherSuite& cs, ByteView welcome_secret,
                                     const GroupInfo& group_info);
lv::Result<GroupInfo> decrypt_group_info(const CipherSuite& cs, ByteView welcome_secret,
                                         ByteView encrypted_group_info);

}  // namespace mls
