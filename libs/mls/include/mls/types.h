// The protocol's numbers as their own types, and its closed enums.
#pragma once

#include <cstdint>

#include "mls/codec.h"

namespace mls {

// The tags are declared but not defined here; they only serve as template arguments that make the
// three Strong types distinct. LeafIndex and NodeIndex both wrap a uint32_t but count different
// things: leaf 3 is node 6. Convert with tree::to_node and tree::to_leaf, not by wrapping the raw
// value again.
struct LeafIndexTag;
struct NodeIndexTag;
struct EpochTag;
using LeafIndex = tls::Strong<LeafIndexTag, uint32_t>;
using NodeIndex = tls::Strong<NodeIndexTag, uint32_t>;
using Epoch = tls::Strong<EpochTag, uint64_t>;

// Open code points: unknown values are legal on the wire (GREASE, private use).
using CipherSuiteId = uint16_t;
using ExtensionType = uint16_t;
using ProposalType = uint16_t;
using CredentialType = uint16_t;

namespace cipher_suite {
// CipherSuite::find maps this id to the plain X25519 KEM and the next one to X-Wing. An id added
// here stays unsupported until find has a case for it.
inline constexpr CipherSuiteId kX25519Aes128GcmSha256Ed25519 = 0x0001;
inline constexpr CipherSuiteId kXWingAes128GcmSha256Ed25519 = 0x004F;
}  // namespace cipher_suite

namespace extension_type {
inline constexpr ExtensionType kApplicationId = 0x0001;
inline constexpr ExtensionType kRatchetTree = 0x0002;
inline constexpr ExtensionType kRequiredCapabilities = 0x0003;
inline constexpr ExtensionType kExternalPub = 0x0004;
inline constexpr ExtensionType kExternalSenders = 0x0005;
// From the MLS extensions draft: marks a key package that may be used more than once.
inline constexpr ExtensionType kLastResort = 0x000A;
}  // namespace extension_type

namespace proposal_type {
// Like the other code points, these numbers are the wire values, so renumbering one breaks
// exchange with peers and the reading of stored data.
inline constexpr ProposalType kAdd = 1;
inline constexpr ProposalType kUpdate = 2;
inline constexpr ProposalType kRemove = 3;
inline constexpr ProposalType kPsk = 4;
inline constexpr ProposalType kReInit = 5;
inline constexpr ProposalType kExternalInit = 6;
inline constexpr ProposalType kGroupContextExtensions = 7;
}  // namespace proposal_type

namespace credential_type {
inline constexpr CredentialType kBasic = 1;
inline constexpr CredentialType kX509 = 2;
}  // namespace credential_type

// A closed enum can still hold an undeclared number after a cast, since its underlying type is
// fixed. Each one therefore has a tls_known overload that tells declared values from the rest.
enum class ProtocolVersion : uint16_t { mls10 = 1 };
constexpr bool tls_known(ProtocolVersion v) { return v == ProtocolVersion::mls10; }
constexpr const char* tls_enum_name(ProtocolVersion) { return "protocol version"; }

enum class WireFormat : uint16_t {
  public_message = 1,
  private_message = 2,
  welcome = 3,
  group_info = 4,
  key_package = 5,
};
// The range test relies on the enumerators running from 1 to 5 without gaps: 0 and 6 are unknown.
// A new enumerator needs the upper bound raised too, here and in the similar checks below.
constexpr bool tls_known(WireFormat v) {
  return static_cast<uint16_t>(v) >= 1 && static_cast<uint16_t>(v) <= 5;
}
// The argument only selects the overload; the text names the enum, not the value passed.
constexpr const char* tls_enum_name(WireFormat) { return "wire format"; }

// Not interchangeable with RatchetKind by a cast: application is 1 here but 2 there.
enum class ContentType : uint8_t { application = 1, proposal = 2, commit = 3 };
constexpr bool tls_known(ContentType v) {
  return static_cast<uint8_t>(v) >= 1 && static_cast<uint8_t>(v) <= 3;
}
constexpr const char* tls_enum_name(ContentType) { return "content type"; }

// The two new_member values separate a joiner's proposal from a joiner's own commit; neither
// sender has a leaf in the tree yet.
enum class SenderType : uint8_t {
  member = 1,
  external = 2,
  new_member_proposal = 3,
  new_member_commit = 4,
};
constexpr bool tls_known(SenderType v) {
  return static_cast<uint8_t>(v) >= 1 && static_cast<uint8_t>(v) <= 4;
}
constexpr const char* tls_enum_name(SenderType) { return "sender type"; }

enum class LeafNodeSource : uint8_t { key_package = 1, update = 2, commit = 3 };
constexpr bool tls_known(LeafNodeSource v) {
  return static_cast<uint8_t>(v) >= 1 && static_cast<uint8_t>(v) <= 3;
}
constexpr const char* tls_enum_name(LeafNodeSource) { return "leaf node source"; }

enum class NodeType : uint8_t { leaf = 1, parent = 2 };
constexpr bool tls_known(NodeType v) {
  return static_cast<uint8_t>(v) >= 1 && static_cast<uint8_t>(v) <= 2;
}
constexpr const char* tls_enum_name(NodeType) { return "node type"; }

enum class PskType : uint8_t { external = 1, resumption = 2 };
constexpr bool tls_known(PskType v) {
  return static_cast<uint8_t>(v) >= 1 && static_cast<uint8_t>(v) <= 2;
}
constexpr const char* tls_enum_name(PskType) { return "PSK type"; }

// Qualifies a PSK of type PskType::resumption; an external PSK has no usage.
enum class ResumptionPskUsage : uint8_t { application = 1, reinit = 2, branch = 3 };
constexpr bool tls_known(ResumptionPskUsage v) {
  return static_cast<uint8_t>(v) >= 1 && static_cast<uint8_t>(v) <= 3;
}
constexpr const char* tls_enum_name(ResumptionPskUsage) { return "resumption PSK usage"; }

// Tells whether a commit carries a proposal in full or names it by its hash.
enum class ProposalOrRefType : uint8_t { proposal = 1, reference = 2 };
constexpr bool tls_known(ProposalOrRefType v) {
  return static_cast<uint8_t>(v) >= 1 && static_cast<uint8_t>(v) <= 2;
}
constexpr const char* tls_enum_name(ProposalOrRefType) { return "proposal-or-ref type"; }

}  // namespace mls
