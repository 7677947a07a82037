// Group context, framing and the top-level messages (RFC 9420 sections 6,
// 8.1, 12.4.3). Structures whose layout depends on a field elsewhere (the
// auth data on the content type, the membership tag on the sender) have
// hand-written codecs here; everything else is derived from MLS_FIELDS.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "mls/codec.h"
#include "mls/credential.h"
#include "mls/nodes.h"
#include "mls/proposals.h"
#include "mls/types.h"

namespace mls {

// Defines the structures that MLS signs, hashes, MACs and encrypts, with their wire encoding. A
// FramedContent is the shared core: with its auth data it forms an AuthenticatedContent, and a
// PublicMessage carries the same pair plus a membership tag where the sender is a member. A
// commit's content and signature feed the confirmed transcript hash, which enters the new epoch's
// GroupContext; its confirmation tag then feeds the interim hash. New members get a Welcome, which
// pairs secrets for each joiner with one encrypted GroupInfo. The order inside MLS_FIELDS is the
// encoded order, so changing it changes signatures and hashes.
struct GroupContext {
  ProtocolVersion version = ProtocolVersion::mls10;
  CipherSuiteId cipher_suite = 0;
  Bytes group_id;
  Epoch epoch;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  Extensions extensions;
  MLS_FIELDS(version, cipher_suite, group_id, epoch, tree_hash, confirmed_transcript_hash,
             extensions)
  friend bool operator==(const GroupContext&, const GroupContext&) = default;
};

struct MemberSender {
  LeafIndex leaf_index;
  MLS_FIELDS(leaf_index)
  friend bool operator==(const MemberSender&, const MemberSender&) = default;
};
struct ExternalSenderRef {
  uint32_t sender_index = 0;
  MLS_FIELDS(sender_index)
  friend bool operator==(const ExternalSenderRef&, const ExternalSenderRef&) = default;
};
// No fields: the sender has no leaf yet, so the sender type alone is encoded and there is no index
// to look a key up by.
struct NewMemberProposalSender {
  MLS_FIELDS()
  friend bool operator==(const NewMemberProposalSender&, const NewMemberProposalSender&) = default;
};
struct NewMemberCommitSender {
  MLS_FIELDS()
  friend bool operator==(const NewMemberCommitSender&, const NewMemberCommitSender&) = default;
};
using Sender = tls::Select<SenderType, tls::Case<SenderType::member, MemberSender>,
                           tls::Case<SenderType::external, ExternalSenderRef>,
                           tls::Case<SenderType::new_member_proposal, NewMemberProposalSender>,
                           tls::Case<SenderType::new_member_commit, NewMemberCommitSender>>;

struct ApplicationData {
  Bytes data;
  MLS_FIELDS(data)
  friend bool operator==(const ApplicationData&, const ApplicationData&) = default;
};
// content_type and the content it selects.
using FramedContentBody =
    tls::Select<ContentType, tls::Case<ContentType::application, ApplicationData>,
                tls::Case<ContentType::proposal, Proposal>, tls::Case<ContentType::commit, Commit>>;

struct FramedContent {
  Bytes group_id;
  Epoch epoch;
  Sender sender;
  Bytes authenticated_data;
  FramedContentBody content;
  MLS_FIELDS(group_id, epoch, sender, authenticated_data, content)
  friend bool operator==(const FramedContent&, const FramedContent&) = default;

  // Read from the tag of the body, so the type cannot disagree with the content held. This is the
  // value that the auth codecs below need.
  ContentType content_type() const { return content.tag(); }
};

// The signature, and for commits the confirmation tag (present exactly when
// the content is a commit).
struct FramedContentAuthData {
  Bytes signature;
  std::optional<Bytes> confirmation_tag;
  friend bool operator==(const FramedContentAuthData&, const FramedContentAuthData&) = default;
};
// The encoded auth data does not say whether a confirmation tag follows the signature, so the type
// comes from the content. A reader must therefore decode the content first and pass its type on; a
// wrong type would shift the bytes read after the signature.
void write_auth(tls::Writer& w, const FramedContentAuthData& auth, ContentType type);
void read_auth(tls::Reader& r, FramedContentAuthData& auth, ContentType type);

struct AuthenticatedContent {
  // Part of the signed bytes (see framed_content_tbs), so a signature made for a public message
  // does not verify for the same content sent as a private one.
  WireFormat wire_format = WireFormat::public_message;
  FramedContent content;
  FramedContentAuthData auth;
  friend bool operator==(const AuthenticatedContent&, const AuthenticatedContent&) = default;
};
void tls_write(tls::Writer& w, const AuthenticatedContent& v);
void tls_read(tls::Reader& r, AuthenticatedContent& v);

struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  std::optional<Bytes> membership_tag;  // present exactly for member senders
  friend bool operator==(const PublicMessage&, const PublicMessage&) = default;
};
void tls_write(tls::Writer& w, const PublicMessage& v);
void tls_read(tls::Reader& r, PublicMessage& v);

// Group, epoch and content type travel in the clear because a receiver needs them to find the
// keys. The sender is not among the clear fields; it is recovered from encrypted_sender_data
// before the ciphertext can be opened.
struct PrivateMessage {
  Bytes group_id;
  Epoch epoch;
  ContentType content_type = ContentType::application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  MLS_FIELDS(group_id, epoch, content_type, authenticated_data, encrypted_sender_data, ciphertext)
  friend bool operator==(const PrivateMessage&, const PrivateMessage&) = default;
};

struct SenderData {
  LeafIndex leaf_index;
  uint32_t generation = 0;
  // Four random bytes that are XORed into the start of the content nonce, so that a sender whose
  // generation counter was rolled back still avoids repeating a nonce under one key.
  std::array<uint8_t, 4> reuse_guard{};
  MLS_FIELDS(leaf_index, generation, reuse_guard)
  friend bool operator==(const SenderData&, const SenderData&) = default;
};

// Repeats the clear header of the PrivateMessage. Both sides must fill it with the same values, or
// decryption of the sender data fails.
struct SenderDataAAD {
  Bytes group_id;
  Epoch epoch;
  ContentType content_type = ContentType::application;
  MLS_FIELDS(group_id, epoch, content_type)
};

// Like SenderDataAAD but for the content itself, and it also binds authenticated_data, which is
// sent unencrypted.
struct PrivateContentAAD {
  Bytes group_id;
  Epoch epoch;
  ContentType content_type = ContentType::application;
  Bytes authenticated_data;
  MLS_FIELDS(group_id, epoch, content_type, authenticated_data)
};

// Leaves out the confirmation tag on purpose: that tag is a MAC over the hash computed from this
// input, so including it would be circular. It enters through InterimTranscriptHashInput instead.
struct ConfirmedTranscriptHashInput {
  WireFormat wire_format = WireFormat::public_message;
  FramedContent content;
  Bytes signature;
  MLS_FIELDS(wire_format, content, signature)
};

struct InterimTranscriptHashInput {
  Bytes confirmation_tag;
  MLS_FIELDS(confirmation_tag)
};

struct GroupInfo {
  GroupContext group_context;
  // Separate from group_context.extensions: these belong to this GroupInfo, such as a ratchet_tree
  // for the joiner, and are not part of the group's agreed state.
  Extensions extensions;
  Bytes confirmation_tag;
  LeafIndex signer;
  Bytes signature;
  MLS_FIELDS(group_context, extensions, confirmation_tag, signer, signature)
  friend bool operator==(const GroupInfo&, const GroupInfo&) = default;
};
// GroupInfoTBS: the group info without its signature.
lv::Result<Bytes> group_info_tbs(const GroupInfo& gi);

struct PathSecret {
  Secret path_secret;
  MLS_FIELDS(path_secret)
  friend bool operator==(const PathSecret&, const PathSecret&) = default;
};

struct GroupSecrets {
  Secret joiner_secret;
  // Absent when the commit that added the joiner has no path. Otherwise it is the secret of the
  // lowest node above both the joiner and the committer, from which the secrets further up are
  // derived.
  std::optional<PathSecret> path_secret;
  // Order matters, because psk_secret chains the PSKs in sequence; the same set in another order
  // gives other epoch secrets.
  std::vector<PreSharedKeyID> psks;
  MLS_FIELDS(joiner_secret, path_secret, psks)
  friend bool operator==(const GroupSecrets&, const GroupSecrets&) = default;
};

struct EncryptedGroupSecrets {
  Bytes new_member;  // KeyPackageRef
  HPKECiphertext encrypted_group_secrets;
  MLS_FIELDS(new_member, encrypted_group_secrets)
  friend bool operator==(const EncryptedGroupSecrets&, const EncryptedGroupSecrets&) = default;
};

// The suite is in the clear because it is needed before anything can be decrypted. The group info
// is encrypted once for all joiners: adding three members gives three entries in secrets, each
// found by its new_member reference, and one encrypted_group_info.
struct Welcome {
  CipherSuiteId cipher_suite = 0;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  MLS_FIELDS(cipher_suite, secrets, encrypted_group_info)
  friend bool operator==(const Welcome&, const Welcome&) = default;
};

using MLSMessageBody = tls::Select<
    WireFormat, tls::Case<WireFormat::public_message, PublicMessage>,
    tls::Case<WireFormat::private_message, PrivateMessage>, tls::Case<WireFormat::welcome, Welcome>,
    tls::Case<WireFormat::group_info, GroupInfo>, tls::Case<WireFormat::key_package, KeyPackage>>;

struct MLSMessage {
  ProtocolVersion version = ProtocolVersion::mls10;
  MLSMessageBody body;
  MLS_FIELDS(version, body)
  friend bool operator==(const MLSMessage&, const MLSMessage&) = default;

  WireFormat wire_format() const { return body.tag(); }
};

// FramedContentTBS: what a content's signature covers. The group context is
// needed for member and new-member-commit senders.
lv::Result<Bytes> framed_content_tbs(WireFormat wire_format, const FramedContent& content,
                                     const GroupContext* context);

// AuthenticatedContentTBM: what a PublicMessage's membership tag covers.
lv::Result<Bytes> authenticated_content_tbm(const FramedContent& content,
                                            const FramedContentAuthData& auth,
                                            const GroupContext& context);

}  // namespace mls
