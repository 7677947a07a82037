// Proposals, commits and update paths (RFC 9420 sections 7.6, 8.4, 12.1-12.4).
#pragma once

#include <vector>

#include "mls/codec.h"
#include "mls/credential.h"
#include "mls/nodes.h"
#include "mls/types.h"

namespace mls {

// Describes changes to a group and the commit that applies them. A Commit lists proposals, each
// inline or as a ProposalRef to one sent earlier, and may carry an UpdatePath that replaces the
// committer's leaf and the keys above it. The path's new secrets travel as HPKECiphertext values,
// the same type a Welcome uses for its joiner secrets. PreSharedKeyID is likewise shared between
// proposals and Welcomes.
struct HPKECiphertext {
  Bytes kem_output;
  Bytes ciphertext;
  MLS_FIELDS(kem_output, ciphertext)
  friend bool operator==(const HPKECiphertext&, const HPKECiphertext&) = default;
};

struct ExternalPskId {
  Bytes psk_id;
  MLS_FIELDS(psk_id)
  friend bool operator==(const ExternalPskId&, const ExternalPskId&) = default;
};
struct ResumptionPskId {
  ResumptionPskUsage usage = ResumptionPskUsage::application;
  Bytes psk_group_id;
  Epoch psk_epoch;
  MLS_FIELDS(usage, psk_group_id, psk_epoch)
  friend bool operator==(const ResumptionPskId&, const ResumptionPskId&) = default;
};
using PskIdBody = tls::Select<PskType, tls::Case<PskType::external, ExternalPskId>,
                              tls::Case<PskType::resumption, ResumptionPskId>>;

struct PreSharedKeyID {
  PskIdBody id;
  // Fresh for each use of a PSK, so one PSK contributes a different value each time. Two ids that
  // differ in the nonce alone compare unequal.
  Bytes psk_nonce;
  MLS_FIELDS(id, psk_nonce)
  friend bool operator==(const PreSharedKeyID&, const PreSharedKeyID&) = default;
};

struct Add {
  KeyPackage key_package;
  MLS_FIELDS(key_package)
  friend bool operator==(const Add&, const Add&) = default;
};
// Carries no leaf index: the leaf replaced is that of the proposal's sender. Remove, by contrast,
// names its target.
struct Update {
  LeafNode leaf_node;
  MLS_FIELDS(leaf_node)
  friend bool operator==(const Update&, const Update&) = default;
};
struct Remove {
  LeafIndex removed;
  MLS_FIELDS(removed)
  friend bool operator==(const Remove&, const Remove&) = default;
};
struct PreSharedKey {
  PreSharedKeyID psk;
  MLS_FIELDS(psk)
  friend bool operator==(const PreSharedKey&, const PreSharedKey&) = default;
};
struct ReInit {
  Bytes group_id;
  ProtocolVersion version = ProtocolVersion::mls10;
  CipherSuiteId cipher_suite = 0;
  Extensions extensions;
  MLS_FIELDS(group_id, version, cipher_suite, extensions)
  friend bool operator==(const ReInit&, const ReInit&) = default;
};
// Holds the joiner's KEM output to the group's external key, from which members derive the init
// secret in place of the previous epoch's.
struct ExternalInit {
  Bytes kem_output;
  MLS_FIELDS(kem_output)
  friend bool operator==(const ExternalInit&, const ExternalInit&) = default;
};
// Replaces the whole extension list rather than merging into it, so an extension left out here is
// dropped from the group.
struct GroupContextExtensions {
  Extensions extensions;
  MLS_FIELDS(extensions)
  friend bool operator==(const GroupContextExtensions&, const GroupContextExtensions&) = default;
};

using Proposal = tls::Select<
    ProposalType, tls::Case<proposal_type::kAdd, Add>, tls::Case<proposal_type::kUpdate, Update>,
    tls::Case<proposal_type::kRemove, Remove>, tls::Case<proposal_type::kPsk, PreSharedKey>,
    tls::Case<proposal_type::kReInit, ReInit>,
    tls::Case<proposal_type::kExternalInit, ExternalInit>,
    tls::Case<proposal_type::kGroupContextExtensions, GroupContextExtensions>>;

// A proposal reference: RefHash("MLS 1.0 Proposal Reference", AuthenticatedContent).
struct ProposalRef {
  Bytes value;
  MLS_FIELDS(value)
  friend bool operator==(const ProposalRef&, const ProposalRef&) = default;
  // Gives references a total order, so they can serve as keys in ordered maps and sets.
  friend auto operator<=>(const ProposalRef&, const ProposalRef&) = default;
};

using ProposalOrRef =
    tls::Select<ProposalOrRefType, tls::Case<ProposalOrRefType::proposal, Proposal>,
                tls::Case<ProposalOrRefType::reference, ProposalRef>>;

struct UpdatePathNode {
  Bytes encryption_key;
  // One ciphertext for each node in the copath child's resolution, in the same order, leaving out
  // leaves added by this commit. A blank child over two occupied leaves thus needs two.
  std::vector<HPKECiphertext> encrypted_path_secret;
  MLS_FIELDS(encryption_key, encrypted_path_secret)
  friend bool operator==(const UpdatePathNode&, const UpdatePathNode&) = default;
};

struct UpdatePath {
  LeafNode leaf_node;
  // Runs from the leaf towards the root and matches the committer's filtered direct path step by
  // step, so a differing count makes the path invalid.
  std::vector<UpdatePathNode> nodes;
  MLS_FIELDS(leaf_node, nodes)
  friend bool operator==(const UpdatePath&, const UpdatePath&) = default;
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  // May be absent when the proposals need no new path secrets, as with a commit of Adds alone; a
  // commit with an empty proposal list must have it.
  std::optional<UpdatePath> path;
  MLS_FIELDS(proposals, path)
  friend bool operator==(const Commit&, const Commit&) = default;
};

}  // namespace mls
