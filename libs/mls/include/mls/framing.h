// Message protection (RFC 9420 section 6): signing and verifying content,
// PublicMessage with its membership tag, PrivateMessage with sender-data
// encryption, content encryption, padding and the reuse guard.
#pragma once

#include "mls/crypto.h"
#include "mls/messages.h"
#include "mls/secret_tree.h"

namespace mls {

// Signs content for the given wire format; the confirmation tag of a commit
// is the caller's to add.
lv::Result<AuthenticatedContent> sign_content(const CipherSuite& cs, WireFormat wire_format,
                                              FramedContent content, ByteView signature_key,
                                              const GroupContext& context);
bool verify_content(const CipherSuite& cs, const AuthenticatedContent& ac,
                    ByteView signature_public_key, const GroupContext& context);

lv::Result<PublicMessage> protect_public(const CipherSuite& cs, const AuthenticatedContent& ac,
                                         const GroupContext& context, ByteView membership_key);
// Checks the membership tag (member senders) and returns the content; the
// signature is the caller's to check against the sender's key.
lv::Result<AuthenticatedContent> unprotect_public(const CipherSuite& cs, const PublicMessage& msg,
                                                  const GroupContext& context,
                                                  ByteView membership_key);

struct PrivateMessageOptions {
  // Content is zero-padded to a multiple of this many bytes; 0 or 1: no padding.
  uint32_t padding_block = 0;
};

// Encrypts member content with the next key of the sender's ratchet.
lv::Result<PrivateMessage> protect_private(const CipherSuite& cs, const AuthenticatedContent& ac,
                                           SecretTree& secrets, ByteView sender_data_secret,
                                           const PrivateMessageOptions& options = {});
// Decrypts; the ratchet key is used up only when decryption succeeds. The
// caller picks the epoch's secrets by msg.group_id and msg.epoch, and checks
// the signature against the sender's leaf.
lv::Result<AuthenticatedContent> unprotect_private(const CipherSuite& cs, const PrivateMessage& msg,
                                                   SecretTree& secrets, ByteView sender_data_secret,
                                                   const RatchetConfig& config = {});

// The PrivateMessageContent encoding with `padding` zero bytes, and its strict reading.
lv::Result<Bytes> encode_private_content(const FramedContentBody& content,
                                         const FramedContentAuthData& auth, size_t padding);
lv::Status decode_private_content(ByteView data, ContentType type, FramedContentBody& content,
                                  FramedContentAuthData& auth);

// RefHash of a proposal's AuthenticatedContent, and of a key package.
lv::Result<Bytes> make_proposal_ref(const CipherSuite& cs, const AuthenticatedContent& ac);
lv::Result<Bytes> make_key_package_ref(const CipherSuite& cs, const KeyPackage& kp);

}  // namespace mls
