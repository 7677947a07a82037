// A member's group state (RFC 9420 sections 8, 12). A Group is a value:
// processing a commit yields a StagedCommit holding the successor, which the
// caller merges by assignment or drops with no trace; an own commit is kept
// as the pending commit until merged or cleared. Storage is in storage.h; a
// group loaded from storage reads its tree there as it goes (see the
// lifetime rule in storage.h). Reads fill caches even through const, so one
// Group (or a shared StagedCommit::next) is used by one thread at a time.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "mls/crypto.h"
#include "mls/key_package.h"
#include "mls/key_schedule.h"
#include "mls/messages.h"
#include "mls/ratchet_tree.h"
#include "mls/secret_tree.h"
#include "mls/treekem.h"

namespace mls {

// The tag of the errors that refuse a PSK proposal under refuse_psk_proposals.
inline constexpr const char* kPskRefused = "mls.psk_refused";
// The tag of the error that refuses a message whose sender isn't a member.
inline constexpr const char* kNonMember = "mls.non_member";
// The tag of encrypt's refusal while proposals wait for a commit.
inline constexpr const char* kProposalsPending = "mls.proposals_pending";
// The tag of the error for an external PSK the caller's lookup doesn't know.
inline constexpr const char* kUnknownPsk = "mls.unknown_psk";

// What the caller decides for a group.
struct GroupPolicy {
  bool encrypt_handshake = true;       // send proposals and commits as PrivateMessage
  bool refuse_public_message = false;  // accept only PrivateMessage
  bool refuse_external_senders = false;
  bool refuse_psk_proposals = false;
  bool ratchet_tree_in_welcome = true;
  uint32_t padding_block = 0;
  // Secrets of this many past epochs kept. Only 0 is supported: messages of
  // an earlier epoch are refused.
  uint32_t past_epochs = 0;
  // Resumption PSKs of this many past epochs kept.
  uint32_t resumption_psks = 0;
  RatchetConfig ratchet;
  LifetimePolicy lifetime;
  MLS_FIELDS(encrypt_handshake, refuse_public_message, refuse_external_senders,
             refuse_psk_proposals, ratchet_tree_in_welcome, padding_block, past_epochs,
             resumption_psks, ratchet, lifetime)
  friend bool operator==(const GroupPolicy&, const GroupPolicy&) = default;
};

// Refuses settings this library doesn't implement (past epochs above 0), so a
// caller never believes it has what it asked for.
lv::Status check_supported_policy(const GroupPolicy& policy);

// External PSKs by id, given by the caller where PSKs may be needed.
using PskLookup = std::function<std::optional<Secret>(const Bytes& psk_id)>;

// Sees a PrivateMessage's application data once it is decrypted and its
// sender's leaf is known, before the sender's signature over it is checked.
// Nothing in it is authentic yet: a caller may start work on it that runs
// beside the check, and acts on it only once process() has succeeded.
using BeforeSignatureCheck = std::function<void(LeafIndex sender, ByteView data)>;

// A proposal in the group's proposal store.
struct StoredProposal {
  ProposalRef ref;
  Sender sender;
  Proposal proposal;
  MLS_FIELDS(ref, sender, proposal)
  friend bool operator==(const StoredProposal&, const StoredProposal&) = default;
};

struct EpochPsk {
  Epoch epoch;
  Secret psk;
  MLS_FIELDS(epoch, psk)
};

// The epoch's secrets and this member's keys: the part of the state that is
// neither the tree nor the secret tree.
struct EpochRecord {
  GroupContext context;
  Bytes interim_transcript_hash;
  Bytes confirmation_tag;
  LeafIndex own_leaf;
  Secret init_secret;
  Secret sender_data_secret;
  Secret exporter_secret;
  Secret external_secret;
  Secret membership_key;
  Secret resumption_psk;
  Secret epoch_authenticator;
  Secret signature_private_key;
  NodeKeys keys;
  std::vector<NodeKey> update_keys;  // leaf keys of own pending Update proposals
  std::vector<EpochPsk> past_resumption_psks;
  GroupPolicy policy;
  MLS_FIELDS(context, interim_transcript_hash, confirmation_tag, own_leaf, init_secret,
             sender_data_secret, exporter_secret, external_secret, membership_key, resumption_psk,
             epoch_authenticator, signature_private_key, keys, update_keys, past_resumption_psks,
             policy)
};

// Enters the epoch whose context, confirmation tag and secrets are given: the
// record's context, transcript hashes and epoch secrets all come from them.
lv::Status enter_epoch(EpochRecord& rec, const CipherSuite& cs, const GroupContext& context,
                       const Bytes& confirmation_tag, const EpochSecrets& secrets);

struct Member {
  LeafIndex index;
  Credential credential;
  Bytes signature_key;
  Bytes encryption_key;
};

struct ReceivedApplication {
  LeafIndex sender;
  Bytes data;
  Bytes authenticated_data;
};

struct ReceivedProposal {
  Sender sender;
  Proposal proposal;
  ProposalRef ref;
};

// One proposal of a received or own commit, as applied.
struct CommitProposal {
  Proposal proposal;
  Sender sender;  // the proposer (the committer for proposals by value)
};
struct AddedMember {
  LeafIndex leaf;
  KeyPackage key_package;
};
struct RemovedMember {
  LeafIndex leaf;
  LeafNode leaf_node;  // as it was before the commit
  Sender by;
};

class Group;

// A commit checked and applied to a copy: inspect, then merge or drop.
struct StagedCommit {
  LeafIndex committer;
  std::vector<CommitProposal> proposals;  // in the commit's order
  std::vector<AddedMember> adds;
  std::vector<RemovedMember> removes;
  bool has_psk = false;
  bool has_path = false;
  Extensions new_extensions;
  bool self_removed = false;
  std::shared_ptr<const Group> next;  // null when self_removed
};

using Received = std::variant<ReceivedApplication, ReceivedProposal, StagedCommit>;

// A commit holds the proposals given by value and the stored ones, except
// the stored proposals the committer may not or need not commit (section
// 12.2): those left out on request, invalid ones, repeats (one Remove sent
// twice, two members removing one leaf), Updates of a leaf that is removed
// (a Remove wins) and all but the latest Update of a leaf, a Remove of the
// committer itself (another member commits that one), and whatever repeats
// or conflicts with a proposal given by value. Proposals given by value are
// the caller's choice and are never dropped: a fault in them fails the commit.
struct CommitOptions {
  std::vector<Proposal> proposals;  // by value, besides the stored proposals
  bool force_path = false;
  Bytes authenticated_data;
  const PskLookup* psks = nullptr;
  std::optional<LeafNode> leaf_template;  // new leaf contents; default: the current leaf
  std::vector<ProposalRef> left_out;      // stored proposals not to commit
  // The time (seconds since the epoch) the lifetimes of the key packages
  // this commit adds must include; default: the policy's time when it
  // checks lifetimes, else the system clock. Leaves sent are always checked.
  std::optional<uint64_t> now;
};

struct CommitOutput {
  Bytes message;                     // MLSMessage with the commit
  std::optional<Bytes> welcome;      // MLSMessage with the Welcome, when members were added
  StagedCommit staged;               // what the commit does
  std::vector<ProposalRef> dropped;  // stored proposals the commit leaves out
};

struct PendingCommit {
  Bytes message;
  std::shared_ptr<const Group> next;  // null when the commit removes self
};

class Group {
 public:
  static lv::Result<Group> create(const CipherSuite& cs, Bytes group_id,
                                  const SignatureKeyPair& signer, const Credential& credential,
                                  const Capabilities& capabilities, const Lifetime& lifetime,
                                  Extensions group_extensions, Extensions leaf_extensions,
                                  GroupPolicy policy);

  const CipherSuite& suite() const { return cs_; }
  const GroupContext& context() const { return rec_.context; }
  const Bytes& group_id() const { return rec_.context.group_id; }
  Epoch epoch() const { return rec_.context.epoch; }
  LeafIndex own_leaf() const { return rec_.own_leaf; }
  const RatchetTree& tree() const { return tree_; }
  const GroupPolicy& policy() const { return rec_.policy; }
  void set_policy(const GroupPolicy& p) { rec_.policy = p; }
  std::vector<Member> members() const;
  ByteView epoch_authenticator() const { return rec_.epoch_authenticator; }
  lv::Result<Secret> export_secret(std::string_view label, ByteView context, size_t length) const;

  // Application data as a PrivateMessage (MLSMessage bytes). Refused, with
  // the tag kProposalsPending, while the proposal store holds proposals:
  // members commit them before sending more data in the epoch.
  lv::Result<Bytes> encrypt(ByteView data, ByteView authenticated_data = {});

  // Proposals sent on their own; each is also put in the proposal store. An
  // Add's key package must be valid now (system clock, or the policy's time).
  lv::Result<Bytes> propose(const Proposal& proposal, ByteView authenticated_data = {});
  lv::Result<Bytes> propose_remove(LeafIndex leaf) { return propose(Proposal(Remove{leaf})); }
  lv::Result<Bytes> propose_update(std::optional<LeafNode> leaf_template = std::nullopt);
  const std::vector<StoredProposal>& proposal_store() const { return proposals_; }
  // Takes a proposal out of the store again, for one that its sender learns
  // nobody will get (its delivery was refused). The ratchets stay where they
  // are: the generations the proposal spent are not handed out again. An own
  // Update's new leaf key goes with it. "no such proposal".
  lv::Status drop_proposal(const ProposalRef& ref);

  // Builds a commit of the given and the stored proposals. The successor is
  // kept as the pending commit; merge_pending_commit moves to it.
  lv::Result<CommitOutput> commit(const CommitOptions& options = {});
  const std::optional<PendingCommit>& pending_commit() const { return pending_; }
  // Fails when there is none, or when the commit removes this member.
  lv::Status merge_pending_commit();
  void clear_pending_commit() { pending_.reset(); }

  // Processes one MLSMessage. Application messages and proposals change this
  // group (ratchets, proposal store); a commit does not: it comes back staged.
  lv::Result<Received> process(ByteView message, const PskLookup* psks = nullptr,
                               const BeforeSignatureCheck* before_check = nullptr);

  // The GroupInfo of the current epoch, signed, with the tree when asked.
  lv::Result<GroupInfo> group_info(bool with_tree) const;

  // For storage.
  const EpochRecord& record() const { return rec_; }
  const SecretTree& secret_tree() const { return secrets_; }
  RatchetTree& mutable_tree() { return tree_; }
  SecretTree& mutable_secret_tree() { return secrets_; }
  EpochRecord& mutable_record() { return rec_; }
  std::optional<PendingCommit>& mutable_pending_commit() { return pending_; }
  static Group assemble(CipherSuite cs, EpochRecord rec, RatchetTree tree, SecretTree secrets,
                        std::vector<StoredProposal> proposals,
                        std::optional<PendingCommit> pending);

 private:
  explicit Group(CipherSuite cs) : cs_(cs) {}

  lv::Result<AuthenticatedContent> unwrap(const MLSMessage& msg, bool consume,
                                          const BeforeSignatureCheck* before_check);
  lv::Result<Bytes> frame(FramedContentBody body, ByteView authenticated_data,
                          std::optional<Bytes> confirmation_tag_for_commit,
                          AuthenticatedContent* out);
  lv::Result<Secret> psk_value(const PreSharedKeyID& id, const PskLookup* psks) const;

  CipherSuite cs_;
  EpochRecord rec_;
  RatchetTree tree_;
  SecretTree secrets_;
  std::vector<StoredProposal> proposals_;
  std::optional<PendingCommit> pending_;
};

}  // namespace mls
