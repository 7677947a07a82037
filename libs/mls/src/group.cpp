#include "mls/group.h"

#include <algorithm>

#include "lv/crypto.h"
#include "mls/extensions.h"
#include "mls/framing.h"
#include "mls/signing.h"
#include "mls/welcome.h"

namespace mls {

namespace {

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
  lv::Status st = tree.status();
  if (!st.ok()) return std::move(st).error();
  return lv::err("this member's leaf is missing");
}

std::optional<LeafIndex> member_leaf(const Sender& s) {
  if (const auto* m = s.get_if<MemberSender>()) return m->leaf_index;
  return std::nullopt;
}

}  // namespace

// The successor being built: a copy of the group plus what the key schedule needs.
struct Successor {
  std::shared_ptr<Group> next;
  StagedCommit staged;
  Secret commit_secret;
  std::vector<Secret> path_secrets;
  std::vector<RatchetTree::PathStep> fdp;
  std::vector<PreSharedKeyID> psk_ids;
  Secret psk_secret;
  Secret joiner_secret;
  Secret welcome_secret;
  std::optional<UpdatePath> path;
  GroupContext provisional;
};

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

Group Group::assemble(CipherSuite cs, EpochRecord rec, RatchetTree tree, SecretTree secrets,
                      std::vector<StoredProposal> proposals,
                      std::optional<PendingCommit> pending) {
  Group g(cs);
  g.rec_ = std::move(rec);
  g.tree_ = std::move(tree);
  g.secrets_ = std::move(secrets);
  g.proposals_ = std::move(proposals);
  g.pending_ = std::move(pending);
  return g;
}

lv::Status check_supported_policy(const GroupPolicy& policy) {
  if (policy.past_epochs != 0) return lv::err("keeping secrets of past epochs isn't supported");
  return {};
}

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
  LV_CHECK_CTX("create group", sign_leaf_node(cs, leaf, signer.private_key, std::nullopt));
  LV_CHECK_CTX("create group", validate_leaf_node(cs, leaf, group_extensions, {}));
  g.tree_.add_leaf(leaf);
  g.rec_.own_leaf = LeafIndex(0);
  g.rec_.keys.push_back({NodeIndex(0), enc.public_key, std::move(enc.private_key)});
  g.rec_.signature_private_key = signer.private_key;
  g.rec_.policy = std::move(policy);
  GroupContext& ctx = g.rec_.context;
  ctx.cipher_suite = cs.id();
  ctx.group_id = std::move(group_id);
  ctx.epoch = Epoch(0);
  ctx.tree_hash = LV_TRY(g.tree_.tree_hash(cs));
  ctx.extensions = std::move(group_extensions);
  // Epoch 0: a random epoch secret (section 8.1), empty transcript.
  Secret init = lv::random_secret(cs.hash_size());
  Secret zero(cs.hash_size(), 0);
  EpochSecrets es = LV_TRY(advance_epoch(cs, init, zero, zero, ctx));
  g.rec_.init_secret = es.init_secret;
  g.rec_.sender_data_secret = es.sender_data_secret;
  g.rec_.exporter_secret = es.exporter_secret;
  g.rec_.external_secret = es.external_secret;
  g.rec_.membership_key = es.membership_key;
  g.rec_.resumption_psk = es.resumption_psk;
  g.rec_.epoch_authenticator = es.epoch_authenticator;
  g.rec_.confirmation_tag = confirmation_tag(cs, es.confirmation_key, {});
  g.rec_.interim_transcript_hash =
      LV_TRY(interim_transcript_hash(cs, {}, g.rec_.confirmation_tag));
  g.secrets_ = LV_TRY(SecretTree::create(cs, es.encryption_secret, g.tree_.n_leaves()));
  return g;
}

std::vector<Member> Group::members() const {
  std::vector<Member> out;
  for (LeafIndex i : tree_.members()) {
    const LeafNode* l = tree_.leaf(i);
    if (!l) continue;  // a failed read; status() tells
    out.push_back({i, l->credential, l->signature_key, l->encryption_key});
  }
  return out;
}

lv::Result<Secret> Group::export_secret(std::string_view label, ByteView context,
                                        size_t length) const {
  return mls_exporter(cs_, rec_.exporter_secret, label, context, length);
}

// Signs and protects content of this epoch; the wire format follows the
// policy (application data is always private).
lv::Result<Bytes> Group::frame(FramedContentBody body, ByteView authenticated_data,
                               std::optional<Bytes> confirmation_tag_for_commit,
                               AuthenticatedContent* out) {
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
    ac.auth.confirmation_tag = confirmation_tag_for_commit;
  if (out) *out = ac;
  MLSMessage msg;
  if (priv) {
    PrivateMessageOptions opts{rec_.policy.padding_block};
    msg.body = LV_TRY(protect_private(cs_, ac, secrets_, rec_.sender_data_secret, opts));
  } else {
    msg.body = LV_TRY(protect_public(cs_, ac, rec_.context, rec_.membership_key));
  }
  return encode(msg);
}

lv::Result<Bytes> Group::encrypt(ByteView data, ByteView authenticated_data) {
  return LV_TRY_CTX("encrypt",
                    frame(ApplicationData{to_bytes(data)}, authenticated_data, std::nullopt,
                          nullptr));
}

lv::Result<Bytes> Group::propose(const Proposal& proposal, ByteView authenticated_data) {
  AuthenticatedContent ac;
  // Signing needs the content first; the reference is over the signed content.
  FramedContentBody body = proposal;
  Bytes msg = LV_TRY_CTX("propose", frame(body, authenticated_data, std::nullopt, &ac));
  Bytes ref = LV_TRY_CTX("propose", make_proposal_ref(cs_, ac));
  proposals_.push_back({ProposalRef{ref}, ac.content.sender, proposal});
  return msg;
}

lv::Result<Bytes> Group::propose_update(std::optional<LeafNode> leaf_template) {
  const LeafNode* own = tree_.leaf(rec_.own_leaf);
  if (!own) return missing_own_leaf(tree_).wrap("propose");
  LeafNode leaf = leaf_template ? *leaf_template : *own;
  hpke::KeyPair enc = cs_.generate_hpke_key_pair();
  leaf.encryption_key = enc.public_key;
  leaf.signature_key = own->signature_key;
  leaf.source = UpdateSource{};
  LV_CHECK_CTX("propose", sign_leaf_node(cs_, leaf, rec_.signature_private_key,
                                         LeafPosition{group_id(), rec_.own_leaf}));
  rec_.update_keys.push_back({tree::to_node(rec_.own_leaf), enc.public_key,
                              std::move(enc.private_key)});
  return propose(Proposal(Update{std::move(leaf)}));
}

lv::Result<Secret> Group::psk_value(const PreSharedKeyID& id, const PskLookup* psks) const {
  if (const auto* ext = id.id.get_if<ExternalPskId>()) {
    if (psks && *psks)
      if (auto v = (*psks)(ext->psk_id)) return *v;
    return lv::Error::tagged("mls.psk", "unknown external PSK");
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

// Checks the proposals of a commit (section 12.2) and applies them to a
// copy of the group; then the path and the key schedule. Used for own and
// received commits alike.
static lv::Result<Successor> build_successor(const Group& base, const CipherSuite& cs,
                                             std::vector<CommitProposal> props,
                                             LeafIndex committer, const UpdatePath* received,
                                             const std::optional<LeafNode>* own_leaf,
                                             const GroupPolicy& policy,
                                             const std::function<lv::Result<Secret>(
                                                 const PreSharedKeyID&)>& psk_of) {
  Successor s;
  s.next = std::make_shared<Group>(base);
  Group& next = *s.next;
  RatchetTree& tree = next.mutable_tree();
  const RatchetTree& old_tree = base.tree();
  LeafIndex me = base.own_leaf();
  StagedCommit& st = s.staged;
  st.committer = committer;
  st.new_extensions = base.context().extensions;

  bool seen_gce = false;
  std::vector<uint32_t> touched;  // leaves updated or removed
  auto once = [&](LeafIndex l) -> lv::Status {
    if (std::find(touched.begin(), touched.end(), l.value) != touched.end())
      return lv::err("commit: two proposals change leaf " + std::to_string(l.value));
    touched.push_back(l.value);
    return {};
  };
  for (const auto& cp : props) {
    const Proposal& p = cp.proposal;
    if (p.is<GroupContextExtensions>()) {
      if (seen_gce) return lv::err("commit: two GroupContextExtensions proposals");
      seen_gce = true;
      st.new_extensions = p.get<GroupContextExtensions>().extensions;
      LV_CHECK_CTX("commit", check_unique_extensions(st.new_extensions));
    } else if (p.is<PreSharedKey>()) {
      if (policy.refuse_psk_proposals)
        return lv::Error::tagged(kPskRefused, "commit: PSK proposals are refused");
      st.has_psk = true;
      const auto& id = p.get<PreSharedKey>().psk;
      if (id.psk_nonce.size() != cs.hash_size()) return lv::err("commit: bad PSK nonce");
      for (const auto& other : s.psk_ids)
        if (other.id == id.id) return lv::err("commit: a PSK named twice");
      s.psk_ids.push_back(id);
    } else if (p.is<ReInit>() || p.is<ExternalInit>()) {
      return lv::err("commit: " + proposal_type_name(p.tag()) + " proposals are not supported");
    } else if (!p.is<Add>() && !p.is<Update>() && !p.is<Remove>()) {
      return lv::err("commit: unknown proposal type");
    }
  }
  // Updates, then removes, then adds.
  for (const auto& cp : props) {
    if (!cp.proposal.is<Update>()) continue;
    auto sender = member_leaf(cp.sender);
    if (!sender || !old_tree.leaf(*sender)) return lv::err("commit: an Update from a non-member");
    if (*sender == committer) return lv::err("commit: the committer's own Update");
    LV_CHECK(once(*sender));
    const LeafNode& leaf = cp.proposal.get<Update>().leaf_node;
    if (leaf.leaf_node_source() != LeafNodeSource::update)
      return lv::err("commit: an Update whose leaf source is not update");
    if (!verify_leaf_node(cs, leaf, LeafPosition{base.group_id(), *sender}))
      return lv::err("commit: an Update with a bad signature");
    LV_CHECK_CTX("commit", validate_leaf_node(cs, leaf, st.new_extensions, policy.lifetime));
    tree.update_leaf(*sender, leaf);
    st.proposals.push_back(cp);
  }
  for (const auto& cp : props) {
    if (!cp.proposal.is<Remove>()) continue;
    LeafIndex r = cp.proposal.get<Remove>().removed;
    const LeafNode* leaf = old_tree.leaf(r);
    if (!leaf) return lv::err("commit: a Remove of a blank leaf");
    if (r == committer) return lv::err("commit: the committer removes itself");
    LV_CHECK(once(r));
    st.removes.push_back({r, *leaf, cp.sender});
    if (r == me) st.self_removed = true;
  }
  for (const auto& rm : st.removes) tree.remove_leaf(rm.leaf);
  std::vector<LeafIndex> joiners;
  for (const auto& cp : props) {
    if (!cp.proposal.is<Add>()) continue;
    const KeyPackage& kp = cp.proposal.get<Add>().key_package;
    LV_CHECK_CTX("commit", validate_key_package(cs, kp, st.new_extensions, policy.lifetime));
    if (tree.find_key(KeyKind::signature, kp.leaf_node.signature_key) ||
        tree.find_key(KeyKind::encryption, kp.leaf_node.encryption_key))
      return lv::err("commit: an Add whose keys are already in the group");
    LeafIndex at = tree.add_leaf(kp.leaf_node);
    joiners.push_back(at);
    st.adds.push_back({at, kp});
  }
  if (seen_gce) {
    for (LeafIndex i : tree.members()) {
      const LeafNode* l = tree.leaf(i);
      if (!l) return lv::err("commit: leaf " + std::to_string(i.value) + " is missing");
      LV_CHECK_CTX("commit: GroupContextExtensions",
                   validate_leaf_node(cs, *l, st.new_extensions, {}));
    }
  }
  // Proposals in the commit's order for the caller, with Updates where they stood.
  st.proposals.clear();
  for (const auto& cp : props) st.proposals.push_back(cp);

  bool need_path = path_required(props);
  bool has_path = received || own_leaf;
  if (need_path && !has_path) return lv::err("commit: a path is required");
  st.has_path = has_path;

  GroupContext ctx = base.context();
  ctx.epoch = Epoch(ctx.epoch.value + 1);
  ctx.extensions = st.new_extensions;
  ContextFor context_for = [&](const RatchetTree& t) -> lv::Result<GroupContext> {
    GroupContext c = ctx;
    c.tree_hash = LV_TRY(t.tree_hash(cs));
    return c;
  };
  s.commit_secret = Secret(cs.hash_size(), 0);
  EpochRecord& rec = next.mutable_record();
  if (own_leaf) {
    LeafNode tmpl = **own_leaf;
    CreatedPath cp = LV_TRY_CTX("commit", create_update_path(cs, tree, committer, tmpl,
                                                              base.record().signature_private_key,
                                                              base.group_id(), joiners,
                                                              context_for));
    s.commit_secret = std::move(cp.commit_secret);
    s.path_secrets = std::move(cp.path_secrets);
    s.fdp = tree.filtered_direct_path(committer);
    s.path = std::move(cp.path);
    rec.keys = std::move(cp.keys);
  } else if (received && !st.self_removed) {
    NodeKeys held = rec.keys;
    // A member whose Update is committed holds the new leaf key.
    for (const auto& k : rec.update_keys) held.push_back(k);
    prune_node_keys(held, tree);
    ReceivedPath rp = LV_TRY_CTX("commit", apply_update_path(cs, tree, committer, *received, me,
                                                              held, base.group_id(), joiners,
                                                              context_for));
    s.commit_secret = std::move(rp.commit_secret);
    prune_node_keys(held, tree);
    for (auto& k : rp.keys) held.push_back(std::move(k));
    rec.keys = std::move(held);
  } else if (received) {
    LV_CHECK_CTX("commit", merge_update_path_public(cs, tree, committer, *received,
                                                    base.group_id()));
  } else {
    NodeKeys held = rec.keys;
    for (const auto& k : rec.update_keys) held.push_back(k);
    prune_node_keys(held, tree);
    rec.keys = std::move(held);
  }
  rec.update_keys.clear();
  s.provisional = LV_TRY(context_for(tree));

  std::vector<PskInput> inputs;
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
  ctx.confirmed_transcript_hash = LV_TRY(confirmed_transcript_hash(
      cs, base.record().interim_transcript_hash,
      ConfirmedTranscriptHashInput{ac.wire_format, ac.content, ac.auth.signature}));
  s.joiner_secret = LV_TRY(joiner_secret(cs, base.record().init_secret, s.commit_secret, ctx));
  EpochSecrets es = LV_TRY(epoch_secrets_from_joiner(cs, s.joiner_secret, s.psk_secret, ctx));
  Bytes tag = confirmation_tag(cs, es.confirmation_key, ctx.confirmed_transcript_hash);
  if (verify_tag) {
    if (!ac.auth.confirmation_tag ||
        !verify_confirmation_tag(cs, es.confirmation_key, ctx.confirmed_transcript_hash,
                                 *ac.auth.confirmation_tag))
      return lv::err("commit: bad confirmation tag");
  }
  if (tag_out) *tag_out = tag;
  s.welcome_secret = es.welcome_secret;
  if (base.policy().resumption_psks > 0) {
    rec.past_resumption_psks.insert(rec.past_resumption_psks.begin(),
                                    EpochPsk{base.epoch(), base.record().resumption_psk});
    if (rec.past_resumption_psks.size() > base.policy().resumption_psks)
      rec.past_resumption_psks.resize(base.policy().resumption_psks);
  }
  LV_CHECK(enter_epoch(rec, cs, ctx, tag, es));
  SecretTree secrets = LV_TRY(SecretTree::create(cs, es.encryption_secret, next.tree().n_leaves()));
  *s.next = Group::assemble(cs, rec, next.tree(), std::move(secrets), {}, std::nullopt);
  return {};
}

lv::Result<CommitOutput> Group::commit(const CommitOptions& options) {
  std::vector<CommitProposal> props;
  Commit commit;
  Sender self = MemberSender{rec_.own_leaf};
  for (const auto& sp : proposals_) {
    // A stored proposal that removes or updates this member's own leaf, sent
    // by someone else, is still committed: the committer may not include its own Update.
    if (sp.proposal.is<Update>() && member_leaf(sp.sender) == rec_.own_leaf) continue;
    props.push_back({sp.proposal, sp.sender});
    commit.proposals.push_back(sp.ref);
  }
  for (const auto& p : options.proposals) {
    props.push_back({p, self});
    commit.proposals.push_back(p);
  }
  bool need_path = options.force_path || path_required(props);
  std::optional<LeafNode> leaf;
  if (need_path) {
    const LeafNode* own = tree_.leaf(rec_.own_leaf);
    if (!own) return missing_own_leaf(tree_).wrap("commit");
    leaf = options.leaf_template ? *options.leaf_template : *own;
  }
  auto psk_of = [&](const PreSharedKeyID& id) { return psk_value(id, options.psks); };
  GroupPolicy relaxed = rec_.policy;
  relaxed.refuse_psk_proposals = false;  // the caller chose its own proposals
  Successor s = LV_TRY_CTX("commit", build_successor(*this, cs_, props, rec_.own_leaf, nullptr,
                                                     need_path ? &leaf : nullptr, relaxed,
                                                     psk_of));
  LV_CHECK_CTX("commit", s.next->tree().status());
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
  AuthenticatedContent ac =
      LV_TRY_CTX("commit", sign_content(cs_, wf, std::move(fc), rec_.signature_private_key,
                                        rec_.context));
  Bytes tag;
  LV_CHECK_CTX("commit", finish_successor(cs_, *this, s, ac, false, &tag));
  ac.auth.confirmation_tag = tag;
  MLSMessage msg;
  SecretTree secrets = secrets_;
  if (priv) {
    PrivateMessageOptions opts{rec_.policy.padding_block};
    msg.body = LV_TRY_CTX("commit", protect_private(cs_, ac, secrets, rec_.sender_data_secret,
                                                    opts));
  } else {
    msg.body = LV_TRY_CTX("commit", protect_public(cs_, ac, rec_.context, rec_.membership_key));
  }
  CommitOutput out;
  out.message = LV_TRY_CTX("commit", encode(msg));

  if (!s.staged.adds.empty()) {
    const Group& next = *s.next;
    GroupInfo gi = LV_TRY_CTX("commit", next.group_info(rec_.policy.ratchet_tree_in_welcome));
    Welcome w;
    w.cipher_suite = cs_.id();
    w.encrypted_group_info = LV_TRY_CTX("commit", encrypt_group_info(cs_, s.welcome_secret, gi));
    for (const auto& add : s.staged.adds) {
      GroupSecrets gs;
      gs.joiner_secret = s.joiner_secret;
      gs.psks = s.psk_ids;
      if (s.path) {
        NodeIndex ln = tree::to_node(add.leaf);
        for (size_t k = 0; k < s.fdp.size(); ++k)
          if (tree::is_descendant(ln, s.fdp[k].node)) {
            gs.path_secret = PathSecret{s.path_secrets[k]};
            break;
          }
      }
      Bytes ref = LV_TRY_CTX("commit", make_key_package_ref(cs_, add.key_package));
      HPKECiphertext ct = LV_TRY_CTX(
          "commit", encrypt_group_secrets(cs_, add.key_package.init_key, gs,
                                          w.encrypted_group_info));
      w.secrets.push_back({ref, std::move(ct)});
    }
    MLSMessage wm;
    wm.body = std::move(w);
    out.welcome = LV_TRY_CTX("commit", encode(wm));
  }
  // Our own sending ratchet moved on for the commit's generation.
  secrets_ = std::move(secrets);
  out.staged = s.staged;
  out.staged.next = s.staged.self_removed ? nullptr : s.next;
  pending_ = PendingCommit{out.message, out.staged.next};
  return out;
}

lv::Status Group::merge_pending_commit() {
  if (!pending_) return lv::err("merge commit: no pending commit");
  if (!pending_->next) return lv::err("merge commit: the commit removes this member");
  Group next = *pending_->next;
  *this = std::move(next);
  return {};
}

lv::Result<GroupInfo> Group::group_info(bool with_tree) const {
  GroupInfo gi;
  gi.group_context = rec_.context;
  if (with_tree) {
    gi.extensions.push_back(LV_TRY(make_extension(tree_.to_extension())));
    LV_CHECK(tree_.status());
  }
  gi.confirmation_tag = rec_.confirmation_tag;
  gi.signer = rec_.own_leaf;
  LV_CHECK(sign_group_info(cs_, gi, rec_.signature_private_key));
  return gi;
}

// ---- receiving ----

lv::Result<AuthenticatedContent> Group::unwrap(const MLSMessage& msg, bool consume) {
  AuthenticatedContent ac;
  if (const auto* pm = msg.body.get_if<PublicMessage>()) {
    if (rec_.policy.refuse_public_message) return lv::err("PublicMessage is refused");
    if (pm->content.group_id != group_id()) return lv::err("message of another group");
    if (pm->content.epoch != epoch()) return lv::err("message of another epoch");
    if (pm->content.content_type() == ContentType::application)
      return lv::err("application data in a PublicMessage");
    if (!pm->content.sender.is<MemberSender>()) {
      if (pm->content.sender.is<ExternalSenderRef>() && rec_.policy.refuse_external_senders)
        return lv::err("external senders are refused");
      return lv::err("only member senders are supported");
    }
    ac = LV_TRY(unprotect_public(cs_, *pm, rec_.context, rec_.membership_key));
  } else if (const auto* pr = msg.body.get_if<PrivateMessage>()) {
    if (pr->group_id != group_id()) return lv::err("message of another group");
    if (pr->epoch != epoch()) return lv::err("message of another epoch");
    SecretTree scratch = secrets_;
    ac = LV_TRY(unprotect_private(cs_, *pr, scratch, rec_.sender_data_secret,
                                  rec_.policy.ratchet));
    if (ac.content.group_id != group_id() || ac.content.epoch != epoch())
      return lv::err("message content of another group or epoch");
    if (consume) secrets_ = std::move(scratch);
  } else {
    return lv::err("not a protocol message");
  }
  auto sender = member_leaf(ac.content.sender);
  if (!sender) return lv::Error::tagged(kNonMember, "a message from a non-member");
  const LeafNode* leaf = tree_.leaf(*sender);
  if (!leaf) {
    LV_CHECK(tree_.status());
    return lv::err("sender isn't a member");
  }
  if (!verify_content(cs_, ac, leaf->signature_key, rec_.context))
    return lv::err("bad signature");
  return ac;
}

lv::Result<Received> Group::process(ByteView message, const PskLookup* psks) {
  MLSMessage msg = LV_TRY_CTX("process", decode<MLSMessage>(message));
  bool is_commit = false;
  if (const auto* pr = msg.body.get_if<PrivateMessage>())
    is_commit = pr->content_type == ContentType::commit;
  else if (const auto* pm = msg.body.get_if<PublicMessage>())
    is_commit = pm->content.content_type() == ContentType::commit;
  AuthenticatedContent ac = LV_TRY_CTX("process", unwrap(msg, !is_commit));
  LeafIndex sender = *member_leaf(ac.content.sender);
  const FramedContentBody& body = ac.content.content;
  if (const auto* app = body.get_if<ApplicationData>())
    return Received(ReceivedApplication{sender, app->data, ac.content.authenticated_data});
  if (const auto* prop = body.get_if<Proposal>()) {
    if (prop->is<PreSharedKey>() && rec_.policy.refuse_psk_proposals)
      return lv::Error::tagged(kPskRefused, "process: PSK proposals are refused");
    Bytes ref = LV_TRY_CTX("process", make_proposal_ref(cs_, ac));
    proposals_.push_back({ProposalRef{ref}, ac.content.sender, *prop});
    return Received(ReceivedProposal{ac.content.sender, *prop, ProposalRef{ref}});
  }
  const Commit& commit = body.get<Commit>();
  if (sender == rec_.own_leaf) return lv::err("process: a commit of this member");
  std::vector<CommitProposal> props;
  for (const auto& por : commit.proposals) {
    if (const auto* p = por.get_if<Proposal>()) {
      props.push_back({*p, ac.content.sender});
      continue;
    }
    const ProposalRef& ref = por.get<ProposalRef>();
    auto it = std::find_if(proposals_.begin(), proposals_.end(),
                           [&](const StoredProposal& sp) { return sp.ref == ref; });
    if (it == proposals_.end()) return lv::err("process: commit: unknown proposal reference");
    props.push_back({it->proposal, it->sender});
  }
  auto psk_of = [&](const PreSharedKeyID& id) { return psk_value(id, psks); };
  const UpdatePath* path = commit.path ? &*commit.path : nullptr;
  auto built = build_successor(*this, cs_, std::move(props), sender, path, nullptr, rec_.policy,
                               psk_of);
  // A failed read of the stored tree is the cause of whatever went wrong.
  if (!built) {
    LV_CHECK_CTX("process", tree_.status());
    return std::move(built).error().wrap("process");
  }
  Successor s = std::move(built).value();
  LV_CHECK_CTX("process", s.next->tree().status());
  // A removed member learns no secret of the next epoch.
  if (!s.staged.self_removed)
    LV_CHECK_CTX("process", finish_successor(cs_, *this, s, ac, true, nullptr));
  StagedCommit staged = std::move(s.staged);
  staged.next = staged.self_removed ? nullptr : s.next;
  return Received(std::move(staged));
}

}  // namespace mls
