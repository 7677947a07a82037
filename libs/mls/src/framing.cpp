/*
 * Turns signed group content into wire messages and back. sign_content yields an
 * AuthenticatedContent, which protect_public sends readable, with a membership MAC for member
 * senders, or protect_private encrypts under a key from the SecretTree. The two unprotect
 * functions reverse this but leave the signature to verify_content, which the caller must still
 * run on their result. The private pair advances the SecretTree it is handed, so the caller
 * chooses whether that is the live tree or a copy.
 */
#include "mls/framing.h"

#include "lv/crypto.h"

namespace mls {

namespace {

ByteView view_of(const Secret& s) { return ByteView(s.data(), s.size()); }

// Proposals and commits share the handshake ratchet, so sender and receiver must both pick the
// ratchet through this function to find the same key.
RatchetKind kind_for(ContentType t) {
  return t == ContentType::application ? RatchetKind::application : RatchetKind::handshake;
}

// XORs the guard into the first four bytes of a copy of the nonce; a 12-byte nonce keeps bytes 4
// to 11 as they were. Both ends call this on the same ratchet nonce, so they arrive at the same
// result.
Bytes apply_reuse_guard(ByteView nonce, const std::array<uint8_t, 4>& guard) {
  Bytes n(nonce.begin(), nonce.end());
  for (size_t i = 0; i < 4 && i < n.size(); ++i) n[i] ^= guard[i];
  return n;
}

}  // namespace

lv::Result<AuthenticatedContent> sign_content(const CipherSuite& cs, WireFormat wire_format,
                                              FramedContent content, ByteView signature_key,
                                              const GroupContext& context) {
  // The bytes to sign include the wire format and are built before content is moved into ac below.
  // The confirmation tag stays unset here: a commit's tag depends on this signature, so the caller
  // adds it afterwards.
  Bytes tbs = LV_TRY(framed_content_tbs(wire_format, content, &context));
  AuthenticatedContent ac;
  ac.wire_format = wire_format;
  ac.auth.signature = LV_TRY(sign_with_label(cs, signature_key, "FramedContentTBS", tbs));
  ac.content = std::move(content);
  return ac;
}

// Rebuilds the signed bytes from the content and the caller's context. If they can't be built the
// answer is false, the same as for a wrong signature.
bool verify_content(const CipherSuite& cs, const AuthenticatedContent& ac,
                    ByteView signature_public_key, const GroupContext& context) {
  auto tbs = framed_content_tbs(ac.wire_format, ac.content, &context);
  return tbs.ok() &&
         verify_with_label(cs, signature_public_key, "FramedContentTBS", *tbs, ac.auth.signature);
}

lv::Result<PublicMessage> protect_public(const CipherSuite& cs, const AuthenticatedContent& ac,
                                         const GroupContext& context, ByteView membership_key) {
  // The signature covers the wire format, so content signed as private would fail verification if
  // it were sent this way.
  if (ac.wire_format != WireFormat::public_message)
    return lv::err("protect: content was signed for another wire format");
  PublicMessage msg;
  msg.content = ac.content;
  msg.auth = ac.auth;
  // The MAC is taken over the auth data too, so a commit must have its confirmation tag set before
  // this call. Other sender kinds get no tag, as they don't hold the membership key.
  if (ac.content.sender.tag() == SenderType::member) {
    Bytes tbm = LV_TRY(authenticated_content_tbm(ac.content, ac.auth, context));
    msg.membership_tag = cs.mac(membership_key, tbm);
  }
  return msg;
}

lv::Result<AuthenticatedContent> unprotect_public(const CipherSuite& cs, const PublicMessage& msg,
                                                  const GroupContext& context,
                                                  ByteView membership_key) {
  // The context and membership key belong to one epoch, so a message of another group or epoch is
  // turned away before they are used on it.
  if (msg.content.group_id != context.group_id) return lv::err("message of another group");
  if (msg.content.epoch != context.epoch) return lv::err("message of another epoch");
  if (msg.content.sender.tag() == SenderType::member) {
    if (!msg.membership_tag) return lv::err("missing membership tag");
    Bytes tbm = LV_TRY(authenticated_content_tbm(msg.content, msg.auth, context));
    if (!lv::equal_ct(cs.mac(membership_key, tbm), *msg.membership_tag))
      return lv::err("bad membership tag");
  }
  // A matching membership tag shows only that some member made the message; which member it was
  // rests on the signature.
  AuthenticatedContent ac;
  ac.wire_format = WireFormat::public_message;
  ac.content = msg.content;
  ac.auth = msg.auth;
  return ac;
}

// Writes the body, the auth data and then the zero padding. The content type is not part of the
// output, so decode_private_content has to be told it.
lv::Result<Bytes> encode_private_content(const FramedContentBody& content,
                                         const FramedContentAuthData& auth, size_t padding) {
  tls::Writer w;
  std::visit([&](const auto& body) { tls::write(w, body); }, content.body);
  write_auth(w, auth, content.tag());
  if (!w.ok()) return lv::err("encode: " + w.error());
  Bytes out = w.take();
  out.resize(out.size() + padding, 0);
  return out;
}

lv::Status decode_private_content(ByteView data, ContentType type, FramedContentBody& content,
                                  FramedContentAuthData& auth) {
  tls::Reader r(data);
  switch (type) {
    case ContentType::application:
      // emplace selects the alternative before reading into it, so the content's own tag agrees
      // with the type from the message header.
      tls::read(r, content.body.emplace<ApplicationData>());
      break;
    case ContentType::proposal:
      tls::read(r, content.body.emplace<Proposal>());
      break;
    case ContentType::commit:
      tls::read(r, content.body.emplace<Commit>());
      break;
  }
  read_auth(r, auth, type);
  if (!r.ok()) return lv::err("decode: " + r.error());
  // Whatever follows the auth data is padding, of any length including none; one nonzero byte
  // refuses the message.
  ByteView padding = r.take(r.remaining());
  for (uint8_t b : padding)
    if (b != 0) return lv::err("decode: padding is not zero");
  return {};
}

// Encrypts in two layers: the content under a ratchet key, then the sender's leaf, generation and
// guard under a key that depends on the resulting ciphertext.
lv::Result<PrivateMessage> protect_private(const CipherSuite& cs, const AuthenticatedContent& ac,
                                           SecretTree& secrets, ByteView sender_data_secret,
                                           const PrivateMessageOptions& options) {
  if (ac.wire_format != WireFormat::private_message)
    return lv::err("protect: content was signed for another wire format");
  const auto* member = ac.content.sender.get_if<MemberSender>();
  if (!member) return lv::err("protect: only members send private messages");
  ContentType type = ac.content.content_type();

  Bytes plain = LV_TRY(encode_private_content(ac.content.content, ac.auth, 0));
  // With a block of 64, 150 bytes leave a remainder of 22, so 42 zeros bring them to 192. An exact
  // multiple gets no padding, and testing for more than 1 also keeps a block of 0 out of the
  // division.
  if (options.padding_block > 1) {
    size_t rem = plain.size() % options.padding_block;
    if (rem) plain.resize(plain.size() + options.padding_block - rem, 0);
  }

  PrivateMessage msg;
  msg.group_id = ac.content.group_id;
  msg.epoch = ac.content.epoch;
  msg.content_type = type;
  msg.authenticated_data = ac.content.authenticated_data;

  RatchetKey key = LV_TRY(secrets.next_key(cs, member->leaf_index, kind_for(type)));
  SenderData sd;
  // The receiver needs the leaf and generation to find the same ratchet key, and the guard to
  // rebuild the nonce.
  sd.leaf_index = member->leaf_index;
  sd.generation = key.generation;
  lv::random_fill(sd.reuse_guard);

  Bytes aad =
      LV_TRY(encode(PrivateContentAAD{msg.group_id, msg.epoch, type, msg.authenticated_data}));
  Bytes nonce = apply_reuse_guard(view_of(key.nonce), sd.reuse_guard);
  msg.ciphertext = LV_TRY(cs.seal(key.key, nonce, aad, plain));
  lv::wipe(plain.data(), plain.size());

  // Derived from the ciphertext, so the content must be sealed first.
  SenderDataKey sdk = LV_TRY(sender_data_key(cs, sender_data_secret, msg.ciphertext));
  Bytes sd_aad = LV_TRY(encode(SenderDataAAD{msg.group_id, msg.epoch, type}));
  Bytes sd_plain = LV_TRY(encode(sd));
  msg.encrypted_sender_data = LV_TRY(cs.seal(sdk.key, sdk.nonce, sd_aad, sd_plain));
  return msg;
}

// Opens the sender data first, since it says which leaf and generation the content key belongs to.
// The key is only peeked at and is consumed after the content has opened and decoded, so a message
// failing before that doesn't use it up.
lv::Result<AuthenticatedContent> unprotect_private(const CipherSuite& cs, const PrivateMessage& msg,
                                                   SecretTree& secrets, ByteView sender_data_secret,
                                                   const RatchetConfig& config) {
  SenderDataKey sdk = LV_TRY(sender_data_key(cs, sender_data_secret, msg.ciphertext));
  Bytes sd_aad = LV_TRY(encode(SenderDataAAD{msg.group_id, msg.epoch, msg.content_type}));
  Bytes sd_plain =
      LV_TRY_CTX("sender data", cs.open(sdk.key, sdk.nonce, sd_aad, msg.encrypted_sender_data));
  SenderData sd = LV_TRY_CTX("sender data", decode<SenderData>(sd_plain));

  RatchetKind kind = kind_for(msg.content_type);
  RatchetKey key = LV_TRY(secrets.peek_key(cs, sd.leaf_index, kind, sd.generation, config));
  Bytes aad = LV_TRY(
      encode(PrivateContentAAD{msg.group_id, msg.epoch, msg.content_type, msg.authenticated_data}));
  Bytes nonce = apply_reuse_guard(view_of(key.nonce), sd.reuse_guard);
  Bytes plain = LV_TRY_CTX("content", cs.open(key.key, nonce, aad, msg.ciphertext));

  AuthenticatedContent ac;
  ac.wire_format = WireFormat::private_message;
  ac.content.group_id = msg.group_id;
  ac.content.epoch = msg.epoch;
  // The header names no sender; the leaf comes from the decrypted sender data and is confirmed
  // only when the caller verifies the signature.
  ac.content.sender = MemberSender{sd.leaf_index};
  ac.content.authenticated_data = msg.authenticated_data;
  lv::Status st = decode_private_content(plain, msg.content_type, ac.content.content, ac.auth);
  // Wiped before the status is looked at, so the plaintext buffer is cleared when decoding fails
  // as well.
  lv::wipe(plain.data(), plain.size());
  if (!st.ok()) return std::move(st).error().wrap("content");
  LV_CHECK(secrets.consume_key(cs, sd.leaf_index, kind, sd.generation, config));
  return ac;
}

// Hashes the whole signed content rather than the bare proposal, so a receiver must pass what it
// unprotected, signature included, to get the sender's reference.
lv::Result<Bytes> make_proposal_ref(const CipherSuite& cs, const AuthenticatedContent& ac) {
  Bytes enc = LV_TRY(encode(ac));
  return ref_hash(cs, "MLS 1.0 Proposal Reference", enc);
}

// The label differs from that of proposals, which keeps the two kinds of reference apart even for
// equal encodings.
lv::Result<Bytes> make_key_package_ref(const CipherSuite& cs, const KeyPackage& kp) {
  Bytes enc = LV_TRY(encode(kp));
  return ref_hash(cs, "MLS 1.0 KeyPackage Reference", enc);
}

}  // namespace mls
