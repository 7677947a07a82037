/*
 * Builds the byte strings that signatures and the membership tag cover, and encodes and decodes
 * the authenticated message types. Signers and verifiers must get identical bytes, so the order of
 * the writes in each function is part of the format. Writers and readers collect errors as they
 * go; the functions returning a Result check once at the end, and the tls_write and tls_read
 * overloads leave the error in the stream for their caller. Small helpers look up, check and name
 * extensions and proposals.
 */
#include <set>

#include "mls/credential.h"
#include "mls/extensions.h"
#include "mls/messages.h"
#include "mls/nodes.h"

namespace mls {

// Returns the first match or null. The pointer leads into the list and is valid only while the
// list is unchanged.
const Extension* find_extension(const Extensions& list, ExtensionType type) {
  for (const auto& e : list)
    if (e.extension_type == type) return &e;
  return nullptr;
}

lv::Status check_unique_extensions(const Extensions& list) {
  std::set<ExtensionType> seen;
  for (const auto& e : list)
    if (!seen.insert(e.extension_type).second)
      return lv::err("extension type " + std::to_string(e.extension_type) + " appears twice");
  return {};
}

// A type not listed keeps its number, so 4660 gives "Unknown(4660)".
std::string extension_type_name(ExtensionType type) {
  switch (type) {
    case extension_type::kApplicationId:
      return "ApplicationId";
    case extension_type::kRatchetTree:
      return "RatchetTree";
    case extension_type::kRequiredCapabilities:
      return "RequiredCapabilities";
    case extension_type::kExternalPub:
      return "ExternalPub";
    case extension_type::kExternalSenders:
      return "ExternalSenders";
    case extension_type::kLastResort:
      return "LastResort";
    default:
      return "Unknown(" + std::to_string(type) + ")";
  }
}

std::string proposal_type_name(ProposalType type) {
  switch (type) {
    case proposal_type::kAdd:
      return "Add";
    case proposal_type::kUpdate:
      return "Update";
    case proposal_type::kRemove:
      return "Remove";
    case proposal_type::kPsk:
      return "PreSharedKey";
    case proposal_type::kReInit:
      return "ReInit";
    case proposal_type::kExternalInit:
      return "ExternalInit";
    case proposal_type::kGroupContextExtensions:
      return "GroupContextExtensions";
    default:
      return "Unknown(" + std::to_string(type) + ")";
  }
}

// Covers each field except the signature itself. For a source other than key_package, the group id
// and leaf index are added, which ties the signature to one place in one group; without a position
// that is an error.
lv::Result<Bytes> leaf_node_tbs(const LeafNode& leaf, const std::optional<LeafPosition>& where) {
  tls::Writer w;
  tls::write(w, leaf.encryption_key);
  tls::write(w, leaf.signature_key);
  tls::write(w, leaf.credential);
  tls::write(w, leaf.capabilities);
  tls::write(w, leaf.source);
  tls::write(w, leaf.extensions);
  if (leaf.leaf_node_source() != LeafNodeSource::key_package) {
    if (!where) return lv::err("leaf node signature needs the group id and leaf index");
    tls::write(w, where->group_id);
    tls::write(w, where->leaf_index);
  }
  if (!w.ok()) return lv::err("encode: " + w.error());
  return w.take();
}

// The leaf node goes in whole, so the outer signature also binds the package to that leaf.
lv::Result<Bytes> key_package_tbs(const KeyPackage& kp) {
  tls::Writer w;
  tls::write(w, kp.version);
  tls::write(w, kp.cipher_suite);
  tls::write(w, kp.init_key);
  tls::write(w, kp.leaf_node);
  tls::write(w, kp.extensions);
  if (!w.ok()) return lv::err("encode: " + w.error());
  return w.take();
}

lv::Result<Bytes> group_info_tbs(const GroupInfo& gi) {
  tls::Writer w;
  tls::write(w, gi.group_context);
  tls::write(w, gi.extensions);
  tls::write(w, gi.confirmation_tag);
  tls::write(w, gi.signer);
  if (!w.ok()) return lv::err("encode: " + w.error());
  return w.take();
}

// Keeps the rule that a commit has a confirmation tag and other content has none. A breach fails
// the writer, so no malformed message comes out.
void write_auth(tls::Writer& w, const FramedContentAuthData& auth, ContentType type) {
  tls::write(w, auth.signature);
  if (type == ContentType::commit) {
    if (!auth.confirmation_tag) return w.fail("commit without confirmation tag");
    tls::write(w, *auth.confirmation_tag);
  } else if (auth.confirmation_tag) {
    w.fail("confirmation tag on a non-commit");
  }
}

void read_auth(tls::Reader& r, FramedContentAuthData& auth, ContentType type) {
  tls::read(r, auth.signature);
  // Clears a tag left from an earlier use of the object; otherwise a proposal read into it would
  // seem to carry one, and write_auth would refuse it.
  auth.confirmation_tag.reset();
  if (type == ContentType::commit) tls::read(r, auth.confirmation_tag.emplace());
}

void tls_write(tls::Writer& w, const AuthenticatedContent& v) {
  tls::write(w, v.wire_format);
  tls::write(w, v.content);
  write_auth(w, v.auth, v.content.content_type());
}

void tls_read(tls::Reader& r, AuthenticatedContent& v) {
  tls::read(r, v.wire_format);
  tls::read(r, v.content);
  // The content type decides what follows, and it means nothing if the content did not decode.
  if (r.failed()) return;
  read_auth(r, v.auth, v.content.content_type());
}

void tls_write(tls::Writer& w, const PublicMessage& v) {
  tls::write(w, v.content);
  write_auth(w, v.auth, v.content.content_type());
  bool member = v.content.sender.tag() == SenderType::member;
  // The tag must be present exactly when the sender is a member; either mismatch fails the writer.
  if (member != v.membership_tag.has_value())
    return w.fail(member ? "member message without membership tag"
                         : "membership tag on a non-member message");
  if (member) tls::write(w, *v.membership_tag);
}

void tls_read(tls::Reader& r, PublicMessage& v) {
  tls::read(r, v.content);
  if (r.failed()) return;
  read_auth(r, v.auth, v.content.content_type());
  // Reset for the same reason as the confirmation tag, so a non-member message does not keep an
  // old one.
  v.membership_tag.reset();
  if (v.content.sender.tag() == SenderType::member) tls::read(r, v.membership_tag.emplace());
}

static void write_tbs(tls::Writer& w, WireFormat wire_format, const FramedContent& content,
                      const GroupContext* context) {
  tls::write(w, ProtocolVersion::mls10);
  tls::write(w, wire_format);
  tls::write(w, content);
  SenderType st = content.sender.tag();
  // These two sender types sign over the group context, which ties the signature to one group and
  // epoch. For other senders it is left out, even if the caller passes one.
  if (st == SenderType::member || st == SenderType::new_member_commit) {
    if (!context) return w.fail("signature of a member needs the group context");
    tls::write(w, *context);
  }
}

lv::Result<Bytes> framed_content_tbs(WireFormat wire_format, const FramedContent& content,
                                     const GroupContext* context) {
  tls::Writer w;
  write_tbs(w, wire_format, content, context);
  if (!w.ok()) return lv::err("encode: " + w.error());
  return w.take();
}

// The bytes under the membership tag: what the signature covers, then the signature and any
// confirmation tag. The wire format is fixed because the tag is a field of PublicMessage.
lv::Result<Bytes> authenticated_content_tbm(const FramedContent& content,
                                            const FramedContentAuthData& auth,
                                            const GroupContext& context) {
  tls::Writer w;
  write_tbs(w, WireFormat::public_message, content, &context);
  write_auth(w, auth, content.content_type());
  if (!w.ok()) return lv::err("encode: " + w.error());
  return w.take();
}

}  // namespace mls
