/*
 * Keeps one member's state of a group at one epoch and prepares the next. Outgoing application
 * data and proposals pass through frame, incoming messages through unwrap. Own and received
 * commits share one route: proposals become candidates, build_successor settles their conflicts
 * and applies them to a copy, and finish_successor derives the new epoch's secrets from the signed
 * commit. The current group doesn't enter the new epoch by itself: an own commit waits in pending_
 * for merge_pending_commit, and a received one is handed back as a StagedCommit.
 */
#include "mls/group.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "lv/crypto.h"
#include "mls/extensions.h"
#include "mls/framing.h"
#include "mls/signing.h"
#include "mls/welcome.h"

namespace mls {

namespace {

// An empty commit needs a path, and so does one holding a type other than Add, PreSharedKey or
// ReInit. Two Adds give false; an Add and a Remove give true.
bool path_required(const std::vector<CommitProposal>& props) {
  if (props.empty()) return true;
  for (const auto& p : props) {
    ProposalType t = p.proposal.tag();
    if (t != proposal_type::kAdd && t != proposal_type::kPsk && t != proposal_type::kReInit)
      return true;
  }
  return false;
}

// Own leaf unreadable: the failed read of a stored tree, if that was it.
lv::Error missing_own_leaf(const RatchetTree& tree) {
  // A null leaf can mean a blank leaf or a failed read, and only the tree's status tells which.
  lv::Status st = tree.status();
  if (!st.ok()) return std::move(st).error();
  return lv::err("this member's leaf is missing");
}

std::optional<LeafIndex> member_leaf(const Sender& s) {
  if (const auto* m = s.get_if<MemberSender>()) return m->leaf_index;
  return std::nullopt;
}

// Leaves this member sends must be inside their lifetimes (section 7.3):
// checked at the caller's time, the policy's, or the system clock's.
LifetimePolicy sending_lifetime(const GroupPolicy& policy, std::optional<uint64_t> now) {
  // Each branch returns a policy with the check switched on, so leaves this member sends are
  // checked even where the group's policy skips the check for received ones. An explicit time wins
  // over the policy's.
  if (now) return {true, *now};
  if (policy.lifetime.check) return policy.lifetime;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return {true, static_cast<uint64_t>(secs.count())};
}

}  // namespace

// The successor being built: a copy of the group plus what the key schedule needs.
struct Successor {
  // Shared rather than owned, because the staged commit given to the caller and pending_ point at
  // the same finished group.
  std::shared_ptr<Group> next;
  StagedCommit staged;
  // Stays at hash-size zeros when the commit has no path, or when its path can't be read because
  // this member is removed.
  Secret commit_secret;
  // Runs in step with fdp: path_secrets[k] belongs to fdp[k].node. Both are filled only for a path
  // this member makes.
  std::vector<Secret> path_secrets;
  std::vector<RatchetTree::PathStep> fdp;
  // In the commit's order, which feeds psk_secret; joiners receive the same list in their Welcome.
  std::vector<PreSharedKeyID> psk_ids;
  Secret psk_secret;
  Secret joiner_secret;
  Secret welcome_secret;
  std::optional<UpdatePath> path;
  // The next epoch's context, still with the old confirmed transcript hash. finish_successor puts
  // the new one into a copy, as it needs the commit's signature.
  GroupContext provisional;
};

// Replaces the per-epoch part of the record and leaves the rest, such as node keys, the signature
// key and the policy. The interim hash is computed first, so a failure leaves rec unchanged. The
// encryption secret isn't stored: the caller must build the SecretTree from it.
lv::Status enter_epoch(EpochRecord& rec, const CipherSuite& cs, const GroupContext& context,
                       const Bytes& confirmation_tag, const EpochSecrets& secrets) {
  rec.interim_transcript_hash =
      LV_TRY(interim_transcript_hash(cs, context.confirmed_transcript_hash, confirmation_tag));
  rec.context = context;
  rec.confirmation_tag = confirmation_tag;
  rec.init_secret = secrets.init_secret;
  rec.sender_data_secret = secrets.sender_data_secret;
  rec.exporter_secret = secrets.exporter_secret;
  rec.external_secret = secrets.external_secret;
  rec.membership_key = secrets.membership_key;
  rec.resumption_psk = secrets.resumption_psk;
  rec.epoch_authenticator = secrets.epoch_authenticator;
  return {};
}

// Joins the parts without checking them; the caller must make sure that record, tree and secrets
// belong to the same epoch.
Group Group::assemble(CipherSuite cs, EpochRecord rec, RatchetTree tree, SecretTree secrets,
                      std::vector<StoredProposal> proposals, std::optional<PendingCommit> pending) {
  Group g(cs);
  g.rec_ = std::move(rec);
  g.tree_ = std::move(tree);
  g.secrets_ = std::move(secrets);
  g.proposals_ = std::move(proposals);
  g.pending_ = std::move(pending);
  return g;
}

// This concerns message secrets only. Past resumption PSKs have a count of their own,
// resumption_psks.
lv::Status check_supported_policy(const GroupPolicy& policy) {
  if (policy.past_epochs != 0) return lv::err("keeping secrets of past epochs isn't supported");
  return {};
}

// Makes a group of one member at epoch 0, with the creator on leaf 0. The leaf is signed and
// validated before it enters the tree, since the tree hash, the context and then the key schedule
// all build on it.
lv::Result<Group> Group::create(const CipherSuite& cs, Bytes group_id,
                                const SignatureKeyPair& signer, const Credential& credential,
                                const Capabilities& capabilities, const Lifetime& lifetime,
                                Extensions group_extensions, Extensions leaf_extensions,
                                GroupPolicy policy) {
  LV_CHECK_CTX("create group", check_supported_policy(policy));
  LV_CHECK_CTX("create group", check_unique_extensions(group_extensions));
  Group g(cs);
  hpke::KeyPair enc = cs.generate_hpke_key_pair();
  LeafNode leaf;
  leaf.encryption_key = enc.public_key;
  leaf.signature_key = signer.public_key;
  leaf.credential = credential;
  leaf.capabilities = capabilities;
  leaf.source = lifetime;
  leaf.extensions = std::move(leaf_extensions);
  // No position is given, since a leaf made with a lifetime isn't tied to a group and leaf index,
  // unlike the one in propose_update.
  LV_CHECK_CTX("create group", sign_leaf_node(cs, leaf, signer.private_key, std::nullopt));
  // Needs group_extensions while they are still here; they are moved into the context further
  // down.
  LV_CHECK_CTX("create group", validate_leaf_node(cs, leaf, group_extensions, {}));
  g.tree_.add_leaf(leaf);
  g.rec_.own_leaf = LeafIndex(0);
  g.rec_.keys.push_back({NodeIndex(0), enc.public_key, std::move(enc.private_key)});
  g.rec_.signature_private_key = signer.private_key;
  g.rec_.policy = policy;
  GroupContext& ctx = g.rec_.context;
  ctx.cipher_suite = cs.id();
  ctx.group_id = std::move(group_id);
  ctx.epoch = Epoch(0);
  ctx.tree_hash = LV_TRY(g.tree_.tree_hash(cs));
  ctx.extensions = std::move(group_extensions);
  // Epoch 0: a random epoch secret (section 8.1), empty transcript.
  Secret init = lv::random_secret(cs.hash_size());
  // No commit and no PSK led to epoch 0, so both of those inputs are zeros and the randomness
  // comes from init alone.
  Secret zero(cs.hash_size(), 0);
  EpochSecrets es = LV_TRY(advance_epoch(cs, init, zero, zero, ctx));
  g.rec_.init_secret = es.init_secret;
  g.rec_.sender_data_secret = es.sender_data_secret;
  g.rec_.exporter_secret = es.exporter_secret;
  g.rec_.external_secret = es.external_secret;
  g.rec_.membership_key = es.membership_key;
  g.rec_.resumption_psk = es.resumption_psk;
  g.rec_.epoch_authenticator = es.epoch_authenticator;
  // The empty argument is epoch 0's confirmed transcript hash. The interim hash below is made from
  // the same empty hash and this tag, and the first commit's transcript continues from it.
  g.rec_.confirmation_tag = confirmation_tag(cs, es.confirmation_key, {});
  g.rec_.interim_transcript_hash = LV_TRY(interim_transcript_hash(cs, {}, g.rec_.confirmation_tag));
  g.secrets_ = LV_TRY(SecretTree::create(cs, es.encryption_secret, g.tree_.n_leaves()));
  return g;
}

// After a failed read the list is shorter and no error is returned, so a caller that relies on it
// being complete must look at status() too.
std::vector<Member> Group::members() const {
  std::vector<Member> out;
  for (LeafIndex i : tree_.members()) {
    const LeafNode* l = tree_.leaf(i);
    if (!l) continue;  // a failed read; status() tells
    out.push_back({i, l->credential, l->signature_key, l->encryption_key});
  }
  return out;
}

// The same label, context and length give the same secret for as long as the group stays in this
// epoch.
lv::Result<Secret> Group::export_secret(std::string_view label, ByteView context,
                                        size_t length) const {
  return mls_exporter(cs_, rec_.exporter_secret, label, context, length);
}

// Signs and protects content of this epoch; the wire format follows the
// policy (application data is always private).
lv::Result<Bytes> Group::frame(FramedContentBody body, ByteView authenticated_data,
                               std::optional<Bytes> confirmation_tag_for_commit,
                               AuthenticatedContent* out) {
  // Application data goes out private even with encrypt_handshake off, because unwrap refuses it
  // in a PublicMessage.
  bool priv = rec_.policy.encrypt_handshake || body.is<ApplicationData>();
  FramedContent fc;
  fc.group_id = rec_.context.group_id;
  fc.epoch = rec_.context.epoch;
  fc.sender = MemberSender{rec_.own_leaf};
  fc.authenticated_data = to_bytes(authenticated_data);
  fc.content = std::move(body);
  WireFormat wf = priv ? WireFormat::private_message : WireFormat::public_message;
  AuthenticatedContent ac =
      LV_TRY(sign_content(cs_, wf, std::move(fc), rec_.signature_private_key, rec_.context));
  if (ac.content.content_type() == ContentType::commit)
    ac.auth.confirmation_tag = std::move(confirmation_tag_for_commit);
  // Copied once the content is signed, so that propose can hash the same signed content the
  // receivers will recover.
  if (out) *out = ac;
  MLSMessage msg;
  if (priv) {
    // Draws on the live secrets_, so a generation taken here stays used even if a later step
    // fails, and no second message gets its key.
    PrivateMessageOptions opts{rec_.policy.padding_block};
    msg.body = LV_TRY(protect_private(cs_, ac, secrets_, rec_.sender_data_secret, opts));
  } else {
    msg.body = LV_TRY(protect_public(cs_, ac, rec_.context, rec_.membership_key));
  }
  return encode(msg);
}

lv::Result<Bytes> Group::encrypt(ByteView data, ByteView authenticated_data) {
  // Stored proposals count whether they are this member's or others'. The error carries a tag so
  // the caller can recognise this case, commit and try again.
  if (!proposals_.empty())
    return lv::Error::tagged(kProposalsPending, "proposals are pending; commit them before sending")
        .in("encrypt");
  return LV_TRY_IN(
      "encrypt", frame(ApplicationData{to_bytes(data)}, authenticated_data, std::nullopt, nullptr));
}

lv::Result<Bytes> Group::propose(const Proposal& proposal, ByteView authenticated_data) {
  // Only an Add is checked at this point. The other types are checked when a commit takes them up,
  // in resolve_conflicts and build_successor.
  if (const auto* add = proposal.get_if<Add>())
    LV_CHECK_CTX("propose", validate_key_package(cs_, add->key_package, rec_.context.extensions,
                                                 sending_lifetime(rec_.policy, std::nullopt)));
  AuthenticatedContent ac;
  // Signing needs the content first; the reference is over the signed content.
  FramedContentBody body = proposal;
  Bytes msg = LV_TRY_CTX("propose", frame(body, authenticated_data, std::nullopt, &ac));
  Bytes ref = LV_TRY_CTX("propose", make_proposal_ref(cs_, ac));
  // Stored only after framing and hashing have succeeded, so a failed call leaves no proposal
  // behind that the others never got.
  proposals_.push_back({ProposalRef{ref}, ac.content.sender, proposal});
  return msg;
}

// Forgets the proposal on this side only. If another member still commits it by reference, process
// fails that commit with an unknown proposal reference.
lv::Status Group::drop_proposal(const ProposalRef& ref) {
  auto it = std::find_if(proposals_.begin(), proposals_.end(),
                         [&](const StoredProposal& p) { return p.ref == ref; });
  if (it == proposals_.end()) return lv::err("no such proposal");
  const auto* by = it->sender.get_if<MemberSender>();
  // An own Update also left a private key in update_keys. It is found by its public key and erased
  // with the proposal, while keys of other pending Updates stay.
  if (const auto* update = it->proposal.get_if<Update>();
      update && by && by->leaf_index == rec_.own_leaf)
    std::erase_if(rec_.update_keys, [&](const NodeKey& k) {
      return k.public_key == update->leaf_node.encryption_key;
    });
  proposals_.erase(it);
  return {};
}

lv::Result<Bytes> Group::propose_update(std::optional<LeafNode> leaf_template) {
  const LeafNode* own = tree_.leaf(rec_.own_leaf);
  if (!own) return missing_own_leaf(tree_).wrap("propose");
  // The template may change things like the credential or extensions, but encryption key,
  // signature key and source are set below. The signature key stays the current one because the
  // leaf is signed with the stored private key.
  LeafNode leaf = leaf_template ? *leaf_template : *own;
  hpke::KeyPair enc = cs_.generate_hpke_key_pair();
  leaf.encryption_key = enc.public_key;
  leaf.signature_key = own->signature_key;
  leaf.source = UpdateSource{};
  // Signed after the last field is set, and over this group and leaf, which is what check_update
  // verifies against.
  LV_CHECK_CTX("propose", sign_leaf_node(cs_, leaf, rec_.signature_private_key,
                                         LeafPosition{group_id(), rec_.own_leaf}));
  // The current leaf key stays in use until a commit takes the Update up. build_successor then
  // adds these keys to the held ones and prunes those that no longer fit the tree.
  rec_.update_keys.push_back(
      {tree::to_node(rec_.own_leaf), enc.public_key, std::move(enc.private_key)});
  return propose(Proposal(Update{std::move(leaf)}));
}

// External PSKs come from the caller's lookup, resumption PSKs from this group's record. With
// resumption_psks at 2 and the group at epoch 7, epochs 7, 6 and 5 can be answered and epoch 4 is
// an error.
lv::Result<Secret> Group::psk_value(const PreSharedKeyID& id, const PskLookup* psks) const {
  if (const auto* ext = id.id.get_if<ExternalPskId>()) {
    // There may be no lookup, an empty one, or one that doesn't know the id; all three end in the
    // same tagged error.
    if (psks && *psks)
      if (auto v = (*psks)(ext->psk_id)) return *v;
    return lv::Error::tagged(kUnknownPsk, "unknown external PSK");
  }
  const auto& res = id.id.get<ResumptionPskId>();
  if (res.usage != ResumptionPskUsage::application)
    return lv::err("resumption PSK of an unsupported usage");
  if (res.psk_group_id != group_id()) return lv::err("resumption PSK of another group");
  if (res.psk_epoch == epoch()) return rec_.resumption_psk;
  for (const auto& p : rec_.past_resumption_psks)
    if (p.epoch == res.psk_epoch) return p.psk;
  return lv::err("resumption PSK of an epoch no longer kept");
}

// ---- commits ----

namespace {

// One proposal of a commit being built or checked. A committer may leave
// out a stored proposal (optional) that is invalid, repeats another or
// conflicts with one it prefers; a receiver refuses such a commit.
struct Candidate {
  CommitProposal cp;
  // False for proposals the caller passes to commit and for every proposal of a received commit,
  // so neither kind can be left out silently.
  bool optional = false;
  bool dropped = false;
};

using PskOf = std::function<lv::Result<Secret>(const PreSharedKeyID&)>;

// Drops an optional proposal, or fails the commit over a required one.
lv::Status drop_or_fail(Candidate& c, lv::Error why) {
  if (!c.optional) return std::move(why).wrap("commit");
  // The entry is only marked, not erased, because commit matches cands and its list of references
  // by index.
  c.dropped = true;
  return {};
}
lv::Status drop_or_fail(Candidate& c, const std::string& why) {
  return drop_or_fail(c, lv::err(why));
}

// Visits the candidates still in, those given by value first so that they
// win over stored ones; `latest` visits stored ones newest first.
template <class Fn>
lv::Status each_preferred(std::vector<Candidate>& cands, bool latest, const Fn& fn) {
  // For stored A and B and a by-value C the visits run C, A, B, or C, B, A with latest set. The
  // dropped mark is read at each visit, so a candidate lost to an earlier rule takes no part in
  // later ones.
  for (bool optional : {false, true}) {
    for (size_t k = 0; k < cands.size(); ++k) {
      Candidate& c = cands[latest ? cands.size() - 1 - k : k];
      if (c.dropped || c.optional != optional) continue;
      LV_CHECK(fn(c));
    }
  }
  return {};
}

// The rules of section 12.2 that concern several proposals, and the types
// this library commits: what may not go together is dropped (optional) or
// refused (required). Single proposals are checked as they are applied.
lv::Status resolve_conflicts(const Group& base, const CipherSuite& cs,
                             std::vector<Candidate>& cands, LeafIndex committer,
                             const GroupPolicy& policy, const PskOf& psk_of) {
  const RatchetTree& tree = base.tree();
  // Unsupported types are sorted out first, so the passes below and the steps in build_successor
  // meet only the five types they handle.
  for (Candidate& c : cands) {
    const Proposal& p = c.cp.proposal;
    if (p.is<ReInit>() || p.is<ExternalInit>())
      LV_CHECK(drop_or_fail(c, proposal_type_name(p.tag()) + " proposals are not supported"));
    else if (!p.is<Add>() && !p.is<Update>() && !p.is<Remove>() && !p.is<PreSharedKey>() &&
             !p.is<GroupContextExtensions>())
      LV_CHECK(drop_or_fail(c, "unknown proposal type"));
  }
  auto twice = [](LeafIndex l) { return "two proposals change leaf " + std::to_string(l.value); };
  // One Remove per leaf, never of the committer.
  std::set<uint32_t> removed;
  LV_CHECK(each_preferred(cands, false, [&](Candidate& c) -> lv::Status {
    const auto* rm = c.cp.proposal.get_if<Remove>();
    if (!rm) return {};
    if (!tree.leaf(rm->removed)) {
      // A failed read says nothing about the proposal, so it ends the commit instead of dropping
      // the candidate.
      LV_CHECK(tree.status());
      return drop_or_fail(c, "a Remove of a blank leaf");
    }
    if (rm->removed == committer) return drop_or_fail(c, "the committer removes itself");
    if (!removed.insert(rm->removed.value).second) return drop_or_fail(c, twice(rm->removed));
    return {};
  }));
  // One Update per member, its latest, and none of a leaf that goes.
  std::set<uint32_t> updated;
  // Must follow the Remove pass, as it needs the full removed set. If leaf 3 has two stored
  // Updates, the newer is visited first and the older dropped; with a Remove of leaf 3 both go.
  LV_CHECK(each_preferred(cands, true, [&](Candidate& c) -> lv::Status {
    if (!c.cp.proposal.is<Update>()) return {};
    auto sender = member_leaf(c.cp.sender);
    if (!sender || !tree.leaf(*sender)) return drop_or_fail(c, "an Update from a non-member");
    if (*sender == committer) return drop_or_fail(c, "the committer's own Update");
    if (removed.count(sender->value) || !updated.insert(sender->value).second)
      return drop_or_fail(c, twice(*sender));
    return {};
  }));
  // One GroupContextExtensions.
  bool gce = false;
  LV_CHECK(each_preferred(cands, true, [&](Candidate& c) -> lv::Status {
    const auto* p = c.cp.proposal.get_if<GroupContextExtensions>();
    if (!p) return {};
    if (gce) return drop_or_fail(c, "two GroupContextExtensions proposals");
    if (auto st = check_unique_extensions(p->extensions); !st.ok())
      return drop_or_fail(c, std::move(st).error());
    // Set only after the extensions pass, so when the newest stored proposal is invalid an older
    // valid one can still be used.
    gce = true;
    return {};
  }));
  // Each PreSharedKeyID once (the nonce is part of it), and only PSKs known.
  std::vector<PreSharedKeyID> psks;
  LV_CHECK(each_preferred(cands, false, [&](Candidate& c) -> lv::Status {
    const auto* p = c.cp.proposal.get_if<PreSharedKey>();
    if (!p) return {};
    // Fails even for an optional candidate, as it bypasses drop_or_fail. commit clears this flag
    // in its copy of the policy, so the refusal reaches only received commits.
    if (policy.refuse_psk_proposals)
      return lv::Error::tagged(kPskRefused, "commit: PSK proposals are refused");
    if (p->psk.psk_nonce.size() != cs.hash_size()) return drop_or_fail(c, "bad PSK nonce");
    if (std::find(psks.begin(), psks.end(), p->psk) != psks.end())
      return drop_or_fail(c, "a PSK named twice");
    // A committer drops a stored proposal whose PSK it can't find. A required one passes here and
    // fails in build_successor, with the lookup's own error, when the value is fetched.
    if (c.optional && !psk_of(p->psk).ok()) return drop_or_fail(c, "an unknown PSK");
    psks.push_back(p->psk);
    return {};
  }));
  // Adds of distinct members.
  std::vector<const LeafNode*> adds;
  // Compares the Adds only with each other; keys that are already in the tree are left to
  // check_add. The pointers kept in adds point into cands, which must not be resized while this
  // runs.
  LV_CHECK(each_preferred(cands, false, [&](Candidate& c) -> lv::Status {
    const auto* p = c.cp.proposal.get_if<Add>();
    if (!p) return {};
    const LeafNode& l = p->key_package.leaf_node;
    for (const LeafNode* o : adds)
      if (o->signature_key == l.signature_key || o->encryption_key == l.encryption_key)
        return drop_or_fail(c, "two Adds with the same keys");
    adds.push_back(&l);
    return {};
  }));
  return {};
}

// An Update's leaf, on the tree as the earlier Updates left it (sections
// 12.1.2, 7.3): a signed update leaf, valid for the group, with a new
// encryption key no node holds and no other member's signature key.
lv::Status check_update(const CipherSuite& cs, const Group& base, const RatchetTree& tree,
                        LeafIndex sender, const LeafNode& leaf, const Extensions& extensions,
                        const LifetimePolicy& lifetime) {
  if (leaf.leaf_node_source() != LeafNodeSource::update)
    return lv::err("an Update whose leaf source is not update");
  // The signature covers the group and the leaf, so an Update taken from another group or another
  // member's leaf doesn't verify.
  if (!verify_leaf_node(cs, leaf, LeafPosition{base.group_id(), sender}))
    return lv::err("an Update with a bad signature");
  LV_CHECK(validate_leaf_node(cs, leaf, extensions, lifetime));
  // The old leaf comes from the base tree, while the searches below use the tree being built. That
  // is how two Updates bringing the same new key are caught: the first is already in the tree when
  // the second is checked.
  const LeafNode* old = base.tree().leaf(sender);
  if (old && old->encryption_key == leaf.encryption_key)
    return lv::err("an Update that keeps its encryption key");
  if (tree.find_encryption_key(leaf.encryption_key))
    return lv::err("an Update with an encryption key already in the tree");
  // Signature keys are unique in the tree, so only a changed one can be another's.
  if (old && leaf.signature_key != old->signature_key &&
      tree.find_key(KeyKind::signature, leaf.signature_key))
    return lv::err("an Update with another member's signature key");
  LV_CHECK(check_credential_support(tree, leaf, sender, base.own_leaf()));
  // A search that found nothing because a read failed must not pass as proof that a key is new.
  return tree.status();
}

// An Add's key package, on the tree after the Removes and earlier Adds.
lv::Status check_add(const CipherSuite& cs, const Group& base, const RatchetTree& tree,
                     const KeyPackage& kp, const Extensions& extensions,
                     const LifetimePolicy& lifetime) {
  LV_CHECK(validate_key_package(cs, kp, extensions, lifetime));
  // The Removes are already applied, so a member removed in this commit can be added again under
  // the same signature key.
  if (tree.find_key(KeyKind::signature, kp.leaf_node.signature_key) ||
      tree.find_encryption_key(kp.leaf_node.encryption_key))
    return lv::err("an Add whose keys are already in the group");
  LV_CHECK(check_credential_support(tree, kp.leaf_node, std::nullopt, base.own_leaf()));
  return tree.status();
}

// How the committer's path is made: its leaf template, and whether a path is
// made even when the proposals need none.
struct OwnPath {
  // Borrowed from the commit options or the group's own tree, so it must stay alive until
  // build_successor returns.
  const LeafNode* leaf;
  bool force;
};

}  // namespace

// Checks the proposals of a commit (section 12.2) and applies them to a
// copy of the group; then the path and the key schedule. Used for own and
// received commits alike: `received` is a received commit's path, `own` says
// how to make the committer's; candidates dropped are marked so.
static lv::Result<Successor> build_successor(const Group& base, const CipherSuite& cs,
                                             std::vector<Candidate>& cands, LeafIndex committer,
                                             const UpdatePath* received, std::optional<OwnPath> own,
                                             const GroupPolicy& policy, const PskOf& psk_of) {
  // Comes first, because the steps below rely on there being at most one Update per member, one
  // Remove per leaf and one GroupContextExtensions.
  LV_CHECK(resolve_conflicts(base, cs, cands, committer, policy, psk_of));
  Successor s;
  // All changes go into this copy and base is const, so an error further down needs no undoing in
  // the group. Marks in cands do remain.
  s.next = std::make_shared<Group>(base);
  Group& next = *s.next;
  RatchetTree& tree = next.mutable_tree();
  LeafIndex me = base.own_leaf();
  StagedCommit& st = s.staged;
  st.committer = committer;
  st.new_extensions = base.context().extensions;
  auto in = [](const Candidate& c) { return !c.dropped; };

  // The extensions are settled before any leaf is looked at, because Updates and Adds must be
  // valid under the new ones, wherever the proposal stood in the commit.
  bool seen_gce = false;
  for (const Candidate& c : cands) {
    if (!in(c)) continue;
    if (const auto* p = c.cp.proposal.get_if<GroupContextExtensions>()) {
      seen_gce = true;
      st.new_extensions = p->extensions;
    } else if (const auto* p = c.cp.proposal.get_if<PreSharedKey>()) {
      st.has_psk = true;
      s.psk_ids.push_back(p->psk);
    }
  }
  // Updates, then removes, then adds.
  for (Candidate& c : cands) {
    if (!in(c) || !c.cp.proposal.is<Update>()) continue;
    // Dereferenced without a test because resolve_conflicts has already dropped or refused Updates
    // that don't come from a member.
    LeafIndex sender = *member_leaf(c.cp.sender);
    const LeafNode& leaf = c.cp.proposal.get<Update>().leaf_node;
    if (auto ok = check_update(cs, base, tree, sender, leaf, st.new_extensions, policy.lifetime);
        !ok.ok()) {
      LV_CHECK(tree.status());
      LV_CHECK(drop_or_fail(c, std::move(ok).error()));
      continue;
    }
    // Applied straight away so that the next Update is checked against a tree that holds this one.
    tree.update_leaf(sender, leaf);
  }
  for (const Candidate& c : cands) {
    if (!in(c) || !c.cp.proposal.is<Remove>()) continue;
    LeafIndex r = c.cp.proposal.get<Remove>().removed;
    const LeafNode* leaf = base.tree().leaf(r);
    if (!leaf) {
      LV_CHECK(base.tree().status());
      return lv::err("commit: a Remove of a blank leaf");
    }
    // The leaf is copied so that the caller can still see who was removed once the loop below has
    // taken it out of the tree.
    st.removes.push_back({r, *leaf, c.cp.sender});
    // This flag steers the rest: no path is decrypted, no key schedule is run by process, and the
    // caller gets no next group.
    if (r == me) st.self_removed = true;
  }
  for (const auto& rm : st.removes) tree.remove_leaf(rm.leaf);
  std::vector<LeafIndex> joiners;
  for (Candidate& c : cands) {
    if (!in(c) || !c.cp.proposal.is<Add>()) continue;
    const KeyPackage& kp = c.cp.proposal.get<Add>().key_package;
    if (auto ok = check_add(cs, base, tree, kp, st.new_extensions, policy.lifetime); !ok.ok()) {
      LV_CHECK(tree.status());
      LV_CHECK(drop_or_fail(c, std::move(ok).error()));
      continue;
    }
    // Adds run after the Removes, so a joiner may take a leaf that was just vacated. The returned
    // index is kept because both the path and the Welcome need it.
    LeafIndex at = tree.add_leaf(kp.leaf_node);
    joiners.push_back(at);
    st.adds.push_back({at, kp});
  }
  // New extensions may demand something that existing members don't support, so the leaves of the
  // whole new tree are validated again. A failure here ends the commit even if the proposal was a
  // stored one.
  if (seen_gce) {
    for (LeafIndex i : tree.members()) {
      const LeafNode* l = tree.leaf(i);
      if (!l) return lv::err("commit: leaf " + std::to_string(i.value) + " is missing");
      LV_CHECK_CTX("commit: GroupContextExtensions",
                   validate_leaf_node(cs, *l, st.new_extensions, {}));
    }
  }
  // Proposals in the commit's order for the caller, with Updates where they stood.
  std::vector<CommitProposal> props;
  for (const Candidate& c : cands)
    if (in(c)) props.push_back(c.cp);
  st.proposals = props;

  // Decided on what is left after the drops: if the only stored proposal, an Add, was dropped, the
  // list is empty and a path is needed after all.
  bool need_path = path_required(props);
  bool own_path = own && (own->force || need_path);
  bool has_path = received || own_path;
  // Can only happen for a received commit, since an own one makes a path whenever it is needed.
  if (need_path && !has_path) return lv::err("commit: a path is required");
  st.has_path = has_path;

  GroupContext ctx = base.context();
  ctx.epoch = Epoch(ctx.epoch.value + 1);
  ctx.extensions = st.new_extensions;
  // The path functions need a context with the hash of the tree they have just changed, so they
  // get this function rather than a finished context. Epoch and extensions are already the new
  // ones: epoch 4 gives 5.
  ContextFor context_for = [&](const RatchetTree& t) -> lv::Result<GroupContext> {
    GroupContext c = ctx;
    c.tree_hash = LV_TRY(t.tree_hash(cs));
    return c;
  };
  s.commit_secret = Secret(cs.hash_size(), 0);
  EpochRecord& rec = next.mutable_record();
  if (own_path) {
    CreatedPath cp = LV_TRY_CTX(
        "commit",
        create_update_path(cs, tree, committer, *own->leaf, base.record().signature_private_key,
                           base.group_id(), st.new_extensions, joiners, context_for));
    s.commit_secret = std::move(cp.commit_secret);
    s.path_secrets = std::move(cp.path_secrets);
    // Taken from the same tree and committer as the path, so that its steps line up with
    // path_secrets.
    s.fdp = tree.filtered_direct_path(committer);
    s.path = std::move(cp.path);
    // The committer's old keys are replaced as a whole. Its pending Update keys can't be needed,
    // as resolve_conflicts keeps the committer's own Update out.
    rec.keys = std::move(cp.keys);
  } else if (received && !st.self_removed) {
    NodeKeys held = rec.keys;
    // A member whose Update is committed holds the new leaf key.
    for (const auto& k : rec.update_keys) held.push_back(k);
    // Drops keys of nodes that the proposals blanked or rekeyed, so that the path is decrypted
    // only with keys that still fit the tree.
    prune_node_keys(held, tree);
    ReceivedPath rp = LV_TRY_CTX(
        "commit", apply_update_path(cs, tree, committer, *received, me, held, base.group_id(),
                                    st.new_extensions, joiners, context_for));
    s.commit_secret = std::move(rp.commit_secret);
    // Pruned again because the path put new public keys on the committer's nodes. The keys learned
    // from it are appended afterwards.
    prune_node_keys(held, tree);
    for (auto& k : rp.keys) held.push_back(std::move(k));
    rec.keys = std::move(held);
  } else if (received) {
    // The path secrets aren't encrypted to a removed member, so it merges just the public part and
    // commit_secret stays zero.
    LV_CHECK_CTX("commit", merge_update_path_public(cs, tree, committer, *received, base.group_id(),
                                                    st.new_extensions));
  } else {
    // Even without a path, Updates and Removes may have changed nodes, so the held keys have to be
    // brought in line with the tree.
    NodeKeys held = rec.keys;
    for (const auto& k : rec.update_keys) held.push_back(k);
    prune_node_keys(held, tree);
    rec.keys = std::move(held);
  }
  // Proposals belong to the old epoch, so an Update not taken up by this commit can't be committed
  // later and its key has no further use.
  rec.update_keys.clear();
  // Must wait until the path is in the tree, as the hash has to cover the final nodes.
  s.provisional = LV_TRY(context_for(tree));

  std::vector<PskInput> inputs;
  inputs.reserve(s.psk_ids.size());
  // The lookup may be asked a second time here, as stored PSK proposals were already tried in
  // resolve_conflicts. The inputs keep the commit's order, since other members compute the same
  // secret from it.
  for (const auto& id : s.psk_ids) inputs.push_back({id, LV_TRY_CTX("commit", psk_of(id))});
  s.psk_secret = LV_TRY(psk_secret(cs, inputs));
  return s;
}

// The key schedule of the successor once the commit's signature is known.
static lv::Status finish_successor(const CipherSuite& cs, const Group& base, Successor& s,
                                   const AuthenticatedContent& ac, bool verify_tag,
                                   Bytes* tag_out) {
  Group& next = *s.next;
  EpochRecord& rec = next.mutable_record();
  GroupContext ctx = s.provisional;
  // Extends the old interim hash by the signed commit. It has to be in ctx before any secret is
  // derived, as the context goes into both steps below.
  ctx.confirmed_transcript_hash = LV_TRY(confirmed_transcript_hash(
      cs, base.record().interim_transcript_hash,
      ConfirmedTranscriptHashInput{ac.wire_format, ac.content, ac.auth.signature}));
  // Combines the old epoch's init secret with the commit secret, so following the group takes both
  // the previous epoch and the path. PSKs enter in the next step.
  s.joiner_secret = LV_TRY(joiner_secret(cs, base.record().init_secret, s.commit_secret, ctx));
  EpochSecrets es = LV_TRY(epoch_secrets_from_joiner(cs, s.joiner_secret, s.psk_secret, ctx));
  Bytes tag = confirmation_tag(cs, es.confirmation_key, ctx.confirmed_transcript_hash);
  if (verify_tag) {
    // A missing tag counts as a bad one. A match shows that both sides derived the same epoch,
    // since tree, transcript, path and PSKs all feed into the confirmation key. The check stands
    // before the record is changed.
    if (!ac.auth.confirmation_tag ||
        !verify_confirmation_tag(cs, es.confirmation_key, ctx.confirmed_transcript_hash,
                                 *ac.auth.confirmation_tag))
      return lv::err("commit: bad confirmation tag");
  }
  if (tag_out) *tag_out = tag;
  s.welcome_secret = es.welcome_secret;
  // With a limit of 2 and epochs 4 and 3 held, leaving epoch 5 gives 5, 4, 3, which is cut to 5,
  // 4. A limit of 0 keeps none.
  if (base.policy().resumption_psks > 0) {
    rec.past_resumption_psks.insert(rec.past_resumption_psks.begin(),
                                    EpochPsk{base.epoch(), base.record().resumption_psk});
    if (rec.past_resumption_psks.size() > base.policy().resumption_psks)
      rec.past_resumption_psks.resize(base.policy().resumption_psks);
  }
  LV_CHECK(enter_epoch(rec, cs, ctx, tag, es));
  // Built for the new number of leaves, which this commit may have changed. The group is then
  // assembled without stored proposals or a pending commit, as those belonged to the old epoch.
  SecretTree secrets = LV_TRY(SecretTree::create(cs, es.encryption_secret, next.tree().n_leaves()));
  *s.next = Group::assemble(cs, rec, next.tree(), std::move(secrets), {}, std::nullopt);
  return {};
}

// Commits the stored proposals, except those left out, together with the caller's own. Members are
// assigned only after the last step that can fail, so an error leaves the group as it was. Others
// can follow only if they received the proposals that are named by reference.
lv::Result<CommitOutput> Group::commit(const CommitOptions& options) {
  std::vector<Candidate> cands;
  std::vector<ProposalOrRef> listed;  // what the commit names for each candidate
  Sender self = MemberSender{rec_.own_leaf};
  for (const auto& sp : proposals_) {
    if (std::find(options.left_out.begin(), options.left_out.end(), sp.ref) !=
        options.left_out.end())
      continue;
    // cands and listed grow together, so index i means the same proposal in both: stored ones are
    // named by reference, the caller's are carried by value.
    cands.push_back({{sp.proposal, sp.sender}, true});
    listed.push_back(sp.ref);
  }
  for (const auto& p : options.proposals) {
    cands.push_back({{p, self}, false});
    listed.push_back(p);
  }
  const LeafNode* own = tree_.leaf(rec_.own_leaf);
  if (!own) return missing_own_leaf(tree_).in("commit");
  const LeafNode& leaf = options.leaf_template ? *options.leaf_template : *own;
  auto psk_of = [&](const PreSharedKeyID& id) { return psk_value(id, options.psks); };
  GroupPolicy sending = rec_.policy;
  sending.refuse_psk_proposals = false;  // the caller chose its own proposals
  sending.lifetime = sending_lifetime(rec_.policy, options.now);
  Successor s =
      LV_TRY_IN("commit", build_successor(*this, cs_, cands, rec_.own_leaf, nullptr,
                                          OwnPath{&leaf, options.force_path}, sending, psk_of));
  // A read may have failed without any step reporting it, and a commit must not be signed over
  // such a tree.
  LV_CHECK_IN("commit", s.next->tree().status());
  Commit commit;
  CommitOutput out;
  for (size_t i = 0; i < cands.size(); ++i) {
    if (!cands[i].dropped)
      commit.proposals.push_back(listed[i]);
    else
      out.dropped.push_back(listed[i].get<ProposalRef>());
  }
  // Proposals left out on request are reported as dropped too. The loop runs over the stored ones,
  // so an unknown reference in left_out is passed over.
  for (const auto& sp : proposals_)
    if (std::find(options.left_out.begin(), options.left_out.end(), sp.ref) !=
        options.left_out.end())
      out.dropped.push_back(sp.ref);
  if (s.path) commit.path = *s.path;

  // Sign (the confirmation tag follows from the signature), then protect.
  FramedContent fc;
  fc.group_id = group_id();
  fc.epoch = epoch();
  fc.sender = self;
  fc.authenticated_data = options.authenticated_data;
  fc.content = commit;
  bool priv = rec_.policy.encrypt_handshake;
  WireFormat wf = priv ? WireFormat::private_message : WireFormat::public_message;
  // Signed and protected with the current epoch's context and keys, because the receivers are
  // still in that epoch when they open it.
  AuthenticatedContent ac = LV_TRY_IN(
      "commit", sign_content(cs_, wf, std::move(fc), rec_.signature_private_key, rec_.context));
  Bytes tag;
  // Runs between signing and protecting: the tag is made from the signature, and must be in ac
  // before the auth data is MACed or encrypted. There is no received tag to verify.
  LV_CHECK_IN("commit", finish_successor(cs_, *this, s, ac, false, &tag));
  ac.auth.confirmation_tag = tag;
  MLSMessage msg;
  // A copy, so that an error in the remaining steps leaves the group's ratchets where they were.
  SecretTree secrets = secrets_;
  if (priv) {
    PrivateMessageOptions opts{rec_.policy.padding_block};
    msg.body =
        LV_TRY_IN("commit", protect_private(cs_, ac, secrets, rec_.sender_data_secret, opts));
  } else {
    msg.body = LV_TRY_IN("commit", protect_public(cs_, ac, rec_.context, rec_.membership_key));
  }
  out.message = LV_TRY_IN("commit", encode(msg));

  if (!s.staged.adds.empty()) {
    const Group& next = *s.next;
    // Taken from the finished successor, since joiners start in the new epoch and need its context
    // and confirmation tag.
    GroupInfo gi = LV_TRY_IN("commit", next.group_info(rec_.policy.ratchet_tree_in_welcome));
    Welcome w;
    w.cipher_suite = cs_.id();
    // Encrypted once for all joiners. Each gets the joiner secret and the PSK ids in its own
    // GroupSecrets, and derives the welcome secret from them.
    w.encrypted_group_info = LV_TRY_IN("commit", encrypt_group_info(cs_, s.welcome_secret, gi));
    for (const auto& add : s.staged.adds) {
      GroupSecrets gs;
      gs.joiner_secret = s.joiner_secret;
      gs.psks = s.psk_ids;
      if (s.path) {
        NodeIndex ln = tree::to_node(add.leaf);
        // The first node above the joiner is the lowest one it shares with the committer; it
        // derives the higher secrets itself. With the committer on leaf 0 of a full tree of four,
        // fdp is nodes 1 and 3. A joiner on leaf 3 is node 6, which lies under node 3 but not node
        // 1, so it gets path_secrets[1].
        for (size_t k = 0; k < s.fdp.size(); ++k)
          if (tree::is_descendant(ln, s.fdp[k].node)) {
            gs.path_secret = PathSecret{s.path_secrets[k]};
            break;
          }
      }
      // Lets the joiner find its own entry among the secrets.
      Bytes ref = LV_TRY_IN("commit", make_key_package_ref(cs_, add.key_package));
      HPKECiphertext ct = LV_TRY_IN("commit", encrypt_group_secrets(cs_, add.key_package.init_key,
                                                                    gs, w.encrypted_group_info));
      w.secrets.push_back({ref, std::move(ct)});
    }
    MLSMessage wm;
    wm.body = std::move(w);
    out.welcome = LV_TRY_IN("commit", encode(wm));
  }
  // Our own sending ratchet moved on for the commit's generation.
  secrets_ = std::move(secrets);
  out.staged = s.staged;
  out.staged.next = s.staged.self_removed ? nullptr : s.next;
  // The group stays in its epoch until merge_pending_commit. Another commit before that replaces
  // this one.
  pending_ = PendingCommit{out.message, out.staged.next};
  return out;
}

lv::Status Group::merge_pending_commit() {
  if (!pending_) return lv::err("merge commit: no pending commit");
  if (!pending_->next) return lv::err("merge commit: the commit removes this member");
  // Copied, not moved, because the caller's staged commit may share the same group. The copy must
  // also exist before the assignment, which overwrites pending_ and may free the object it points
  // to.
  Group next = *pending_->next;
  *this = std::move(next);
  return {};
}

lv::Result<GroupInfo> Group::group_info(bool with_tree) const {
  GroupInfo gi;
  gi.group_context = rec_.context;
  if (with_tree) {
    gi.extensions.push_back(LV_TRY(make_extension(tree_.to_extension())));
    // The tree is read while the extension is made, so a failed read has to be noticed before the
    // result is signed.
    LV_CHECK(tree_.status());
  }
  gi.confirmation_tag = rec_.confirmation_tag;
  gi.signer = rec_.own_leaf;
  // Signed last, so the signature covers the extensions, tag and signer set above.
  LV_CHECK(sign_group_info(cs_, gi, rec_.signature_private_key));
  return gi;
}

// ---- receiving ----

lv::Result<AuthenticatedContent> Group::unwrap(const MLSMessage& msg, bool consume,
                                               const BeforeSignatureCheck* before_check) {
  // Checks group and epoch, opens the message and then verifies the signature with the key on the
  // sender's leaf. This group changes only after that has passed, and only if consume is set.
  AuthenticatedContent ac;
  // The generation a PrivateMessage uses is spent only once its sender and
  // signature are known good: any member can make a message that decrypts
  // under another member's leaf, and must not use up that member's key.
  std::optional<SecretTree> scratch;
  if (const auto* pm = msg.body.get_if<PublicMessage>()) {
    if (rec_.policy.refuse_public_message) return lv::err("PublicMessage is refused");
    if (pm->content.group_id != group_id()) return lv::err("message of another group");
    if (pm->content.epoch != epoch()) return lv::err("message of another epoch");
    if (pm->content.content_type() == ContentType::application)
      return lv::err("application data in a PublicMessage");
    // Senders that aren't members are refused either way; the policy only decides which error an
    // external sender gets.
    if (!pm->content.sender.is<MemberSender>()) {
      if (pm->content.sender.is<ExternalSenderRef>() && rec_.policy.refuse_external_senders)
        return lv::err("external senders are refused");
      return lv::err("only member senders are supported");
    }
    ac = LV_TRY(unprotect_public(cs_, *pm, rec_.context, rec_.membership_key));
  } else if (const auto* pr = msg.body.get_if<PrivateMessage>()) {
    if (pr->group_id != group_id()) return lv::err("message of another group");
    if (pr->epoch != epoch()) return lv::err("message of another epoch");
    scratch = secrets_;
    ac =
        LV_TRY(unprotect_private(cs_, *pr, *scratch, rec_.sender_data_secret, rec_.policy.ratchet));
    if (ac.content.group_id != group_id() || ac.content.epoch != epoch())
      return lv::err("message content of another group or epoch");
  } else {
    return lv::err("not a protocol message");
  }
  auto sender = member_leaf(ac.content.sender);
  if (!sender) return lv::Error::tagged(kNonMember, "a message from a non-member");
  // For a private message the index comes from the decrypted sender data, which any member could
  // have written, so it may point at a blank leaf.
  const LeafNode* leaf = tree_.leaf(*sender);
  if (!leaf) {
    LV_CHECK(tree_.status());
    return lv::err("sender isn't a member");
  }
  // The callback gets application data that has decrypted but whose signature is still unchecked,
  // so it must not treat the sender as proven. scratch is set only for a PrivateMessage.
  if (before_check && scratch)
    if (const auto* app = ac.content.content.get_if<ApplicationData>())
      (*before_check)(*sender, app->data);
  if (!verify_content(cs_, ac, leaf->signature_key, rec_.context)) return lv::err("bad signature");
  // Without consume the scratch copy is thrown away and the same message can be opened again.
  if (consume && scratch) secrets_ = std::move(*scratch);
  return ac;
}

lv::Result<Received> Group::process(ByteView message, const PskLookup* psks,
                                    const BeforeSignatureCheck* before_check) {
  MLSMessage msg = LV_TRY_IN("process", decode<MLSMessage>(message));
  // The type is read from the header, as it is needed before decryption. A commit's key isn't
  // consumed, so a commit that fails further down can be processed again.
  bool is_commit = false;
  if (const auto* pr = msg.body.get_if<PrivateMessage>())
    is_commit = pr->content_type == ContentType::commit;
  else if (const auto* pm = msg.body.get_if<PublicMessage>())
    is_commit = pm->content.content_type() == ContentType::commit;
  AuthenticatedContent ac = LV_TRY_IN("process", unwrap(msg, !is_commit, before_check));
  LeafIndex sender = *member_leaf(ac.content.sender);
  const FramedContentBody& body = ac.content.content;
  if (const auto* app = body.get_if<ApplicationData>())
    return Received(ReceivedApplication{sender, app->data, ac.content.authenticated_data});
  if (const auto* prop = body.get_if<Proposal>()) {
    // The message's key is spent by now, but the proposal isn't stored, so a later commit that
    // names it by reference fails as unknown.
    if (prop->is<PreSharedKey>() && rec_.policy.refuse_psk_proposals)
      return lv::Error::tagged(kPskRefused, "PSK proposals are refused").in("process");
    Bytes ref = LV_TRY_IN("process", make_proposal_ref(cs_, ac));
    // From now on encrypt refuses to send, until the proposal is dropped or the group moves to the
    // next epoch.
    proposals_.push_back({ProposalRef{ref}, ac.content.sender, *prop});
    return Received(ReceivedProposal{ac.content.sender, *prop, ProposalRef{ref}});
  }
  const Commit& commit = body.get<Commit>();
  // An own commit is already held in pending_ and has to be merged instead; its path carries no
  // secret for the committer to decrypt.
  if (sender == rec_.own_leaf) return lv::err("a commit of this member").in("process");
  std::vector<Candidate> cands;
  for (const auto& por : commit.proposals) {
    if (const auto* p = por.get_if<Proposal>()) {
      // A proposal given by value counts as sent by the committer, whereas a stored one below
      // keeps its original sender.
      cands.push_back({{*p, ac.content.sender}});
      continue;
    }
    const ProposalRef& ref = por.get<ProposalRef>();
    auto it = std::find_if(proposals_.begin(), proposals_.end(),
                           [&](const StoredProposal& sp) { return sp.ref == ref; });
    // The referenced proposal must have been processed or made here earlier in the same epoch, so
    // proposals have to be delivered before the commit.
    if (it == proposals_.end()) return lv::err("commit: unknown proposal reference").in("process");
    cands.push_back({{it->proposal, it->sender}});
  }
  auto psk_of = [&](const PreSharedKeyID& id) { return psk_value(id, psks); };
  const UpdatePath* path = commit.path ? &*commit.path : nullptr;
  // Uses the group's policy as it stands, so PSK refusal and the configured lifetime check apply
  // here, unlike in commit.
  auto built = build_successor(*this, cs_, cands, sender, path, std::nullopt, rec_.policy, psk_of);
  // A failed read of the stored tree is the cause of whatever went wrong.
  if (!built) {
    LV_CHECK_IN("process", tree_.status());
    return std::move(built).error().in("process");
  }
  Successor s = std::move(built).value();
  LV_CHECK_IN("process", s.next->tree().status());
  // A removed member learns no secret of the next epoch.
  if (!s.staged.self_removed)
    LV_CHECK_IN("process", finish_successor(cs_, *this, s, ac, true, nullptr));
  StagedCommit staged = std::move(s.staged);
  // The caller moves on by adopting next; a null one together with self_removed means there is no
  // epoch to move to.
  staged.next = staged.self_removed ? nullptr : s.next;
  return Received(std::move(staged));
}

}  // namespace mls
