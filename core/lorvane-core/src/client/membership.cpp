#include "client/membership.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "api.h"
#include "client/authz.h"
#include "client/mod.h"
#include "client/session.h"
#include "lv/crypto.h"
#include "mls/extensions.h"
#include "mls/framing.h"
#include "mls/join.h"
#include "mls/key_package.h"
#include "mls/storage.h"

namespace lorvane {

namespace {

// The library names some of its operations itself ("commit: ..."); those
// are not named twice.
lv::Error named(std::string_view name, lv::Error e) {
  if (e.operation() == name) return e;
  return std::move(e).in(std::string(name));
}

const char* kKeyMismatch = "credential device key doesn't match the leaf's signature key";

// The member a credential names, bound to the leaf's signature key.
lv::Result<MemberDevice> bound_member(const mls::Credential& credential,
                                      const lv::Bytes& signature_key) {
  MemberDevice d = LV_TRY(parse_member_credential(credential));
  if (!lv::equal_ct(lv::view(signature_key), lv::ByteView(d.device_key.data(), 32)) ||
      signature_key.size() != 32)
    return lv::err(kKeyMismatch);
  return d;
}

bool psk_refusal(const lv::Error& e) { return e.is(mls::kPskRefused); }

lv::Error epoch_too_large() { return lv::err("the group's epoch is too large"); }

lv::Error group_already_held() {
  return rule_broken("it would replace a group this device is already in");
}

// Only the group record and a required_capabilities extension that requires
// exactly that record may sit in a group context.
lv::Status check_context_extensions(const mls::Extensions& list) {
  for (const mls::Extension& e : list) {
    if (e.extension_type == kGroupExtensionType) continue;
    if (e.extension_type == mls::extension_type::kRequiredCapabilities) {
      auto rc = mls::decode<mls::RequiredCapabilitiesExt>(lv::view(e.extension_data));
      if (rc && rc->extension_types == std::vector<mls::ExtensionType>{kGroupExtensionType} &&
          rc->proposal_types.empty() && rc->credential_types.empty())
        continue;
    }
    return lv::err("an extension Gostavel doesn't use: " +
                   mls::extension_type_name(e.extension_type));
  }
  return {};
}

}  // namespace

// ---- Error wrappers

lv::Error process_error(lv::Error e) { return named("process", std::move(e)); }
lv::Error merge_commit_error(lv::Error e) { return named("merge commit", std::move(e)); }
lv::Error welcome_sender_error(lv::Error e) { return named("welcome sender", std::move(e)); }
lv::Error join_error(lv::Error e) { return named("join", std::move(e)); }
lv::Error merge_error(lv::Error e) { return named("merge", std::move(e)); }
lv::Error group_context_error(lv::Error e) { return named("group context", std::move(e)); }
lv::Error commit_error(lv::Error e) { return named("commit", std::move(e)); }
lv::Error merge_copy_error(lv::Error e) { return named("merge (copy)", std::move(e)); }
lv::Error key_package_invalid_error(lv::Error e) {
  return named("key package invalid", std::move(e));
}
lv::Error mls_encrypt_error(lv::Error e) { return named("encrypt", std::move(e)); }
lv::Error leave_error(lv::Error e) { return named("leave", std::move(e)); }
lv::Error propose_remove_error(lv::Error e) { return named("propose remove", std::move(e)); }

lv::Error not_for_this_device() {
  return lv::Error::tagged(kNotForThisDevice, "a Welcome for another device");
}

// ---- Creating groups

lv::Result<mls::Extensions> group_context_extensions(const GroupExtension& ext) {
  lv::Bytes record = LV_TRY_CTX("gostavel_group extension", write_group_extension(ext));
  mls::RequiredCapabilitiesExt rc;
  rc.extension_types = {kGroupExtensionType};
  mls::Extensions list;
  list.push_back(LV_TRY_CTX("gostavel_group extension", mls::make_extension(rc)));
  list.push_back(mls::Extension{kGroupExtensionType, std::move(record)});
  LV_CHECK_CTX("gostavel_group extension", mls::check_unique_extensions(list));
  return list;
}

lv::Result<Key32> create_mls_group(const MlsIdentity& mls, lv::ByteView group_id,
                                   const GroupExtension& ext) {
  mls::Extensions exts = LV_TRY(group_context_extensions(ext));
  if (!mls.storage) return lv::err("create group: no MLS storage");
  if (mls.storage->read([&](const mls::Storage& s) { return mls::has_group(s, group_id); }))
    return lv::err("create group: a group with that ID exists");
  mls::Group g = LV_TRY_CTX(
      "create group",
      mls::Group::create(mls_suite(), lv::to_bytes(group_id), identity_signer(mls),
                         identity_credential(mls), leaf_capabilities(), leaf_lifetime(server_now()),
                         std::move(exts), {}, group_policy()));
  SigningKey hub = LV_TRY(derive_hub_key(g));
  LV_CHECK_CTX("create group", store_mls_group(*mls.storage, g));
  return hub.public_key();
}

// ---- Processing messages

lv::Result<MemberDevice> check_sender_credential(const std::vector<mls::Member>& leaves,
                                                 uint32_t leaf) {
  for (const mls::Member& m : leaves)
    if (m.index.value == leaf) return bound_member(m.credential, m.signature_key);
  return lv::err("sender isn't in the group");
}

lv::Status expected_application_message_error(const CommitChange&) {
  return lv::err("expected an application message");
}

lv::Status expected_proposal_error(const CommitChange&) { return lv::err("expected a proposal"); }

namespace {

lv::Result<MlsOutcome> receive_proposal(MlsStorage& storage, mls::Group& group,
                                        const std::vector<mls::Member>& before,
                                        const mls::ReceivedProposal& rp) {
  const auto* sender = rp.sender.get_if<mls::MemberSender>();
  if (!sender) return lv::err("a message from a non-member");
  MemberDevice from = LV_TRY(check_sender_credential(before, sender->leaf_index.value));
  const auto* rm = rp.proposal.get_if<mls::Remove>();
  if (!rm) return lv::err("only Remove proposals are sent on their own (SPEC §11.1)");
  MemberDevice removed = LV_TRY(check_sender_credential(before, rm->removed.value));
  if (removed.account_id != from.account_id)
    return lv::err("a standalone Remove proposal for someone else's device");
  // The library queued the proposal in the group; storing the group keeps it.
  LV_CHECK_CTX("store proposal", store_mls_group(storage, group));
  MlsOutcome::Proposal out;
  out.group = group.group_id();
  out.from = std::move(from.account_id);
  out.removed.push_back(std::move(removed));
  return MlsOutcome{std::move(out)};
}

// A commit may change the tree's leaves only through its Adds and Removes:
// the committer's new leaf (its update path) and every other remaining leaf
// keep their credential and signature key, so nobody relabels a leaf.
lv::Status check_unchanged_leaves(const std::vector<mls::Member>& before,
                                  const mls::StagedCommit& st) {
  if (!st.next) return {};
  const mls::RatchetTree& after = st.next->tree();
  for (const mls::Member& m : before) {
    bool removed = std::any_of(st.removes.begin(), st.removes.end(),
                               [&](const mls::RemovedMember& r) { return r.leaf == m.index; });
    if (removed) continue;
    const mls::LeafNode* now = m.index.value < after.n_leaves() ? after.leaf(m.index) : nullptr;
    if (!now || !(now->credential == m.credential) || now->signature_key != m.signature_key)
      return lv::err("a commit that changes a member's credential");
  }
  return {};
}

// The proposals of a commit as the committer sent them: by value, or by
// reference to a proposal queued in the group.
struct SentProposal {
  const mls::Proposal* proposal;
  const mls::Sender* sender;
};

// Who a commit names, each credential checked in this order: the
// committer, every Add's credential, every Remove's leaf and proposer.
struct CommitMembers {
  std::string committer;
  std::vector<MemberDevice> added;
  std::vector<RemovedDevice> removed;
};
lv::Result<CommitMembers> commit_members(const std::vector<mls::Member>& before, uint32_t committer,
                                         const std::vector<SentProposal>& proposals) {
  CommitMembers out;
  out.committer = LV_TRY(check_sender_credential(before, committer)).account_id;
  for (const SentProposal& sp : proposals) {
    const auto* add = sp.proposal->get_if<mls::Add>();
    if (!add) continue;
    const mls::LeafNode& leaf = add->key_package.leaf_node;
    out.added.push_back(LV_TRY(bound_member(leaf.credential, leaf.signature_key)));
  }
  for (const SentProposal& sp : proposals) {
    const auto* rm = sp.proposal->get_if<mls::Remove>();
    if (!rm) continue;
    MemberDevice gone = LV_TRY(check_sender_credential(before, rm->removed.value));
    const auto* by = sp.sender->get_if<mls::MemberSender>();
    if (!by) return lv::err("a Remove from a non-member");
    MemberDevice proposer = LV_TRY(check_sender_credential(before, by->leaf_index.value));
    out.removed.push_back({gone.account_id, gone.device_key, proposer.account_id});
  }
  return out;
}

const char* kPskNotUsed = "PSK proposals aren't used (SPEC §11.1)";

// The library refuses a PSK proposal while staging the commit, before the
// core has seen the commit's other proposals. A commit that also adds a bad
// credential is reported for that first, as it would be without the PSK:
// the commit is opened here (the ratchet left as it was) and checked.
lv::Error psk_commit_error(const mls::Group& group, const std::vector<mls::Member>& before,
                           const mls::PrivateMessage& pm) {
  mls::SecretTree scratch = group.secret_tree();
  auto opened = mls::unprotect_private(group.suite(), pm, scratch,
                                       group.record().sender_data_secret, group.policy().ratchet);
  if (!opened) return lv::err(kPskNotUsed);
  const auto* sender = opened->content.sender.get_if<mls::MemberSender>();
  const auto* commit = opened->content.content.get_if<mls::Commit>();
  if (!sender || !commit) return lv::err(kPskNotUsed);
  const mls::Member* leaf = nullptr;
  for (const mls::Member& m : before)
    if (m.index == sender->leaf_index) leaf = &m;
  // Only what the committer really signed is judged.
  if (!leaf ||
      !mls::verify_content(group.suite(), *opened, lv::view(leaf->signature_key), group.context()))
    return lv::err(kPskNotUsed);
  std::vector<SentProposal> proposals;
  for (const mls::ProposalOrRef& por : commit->proposals) {
    if (const auto* p = por.get_if<mls::Proposal>()) {
      proposals.push_back({p, &opened->content.sender});
      continue;
    }
    const mls::ProposalRef& ref = por.get<mls::ProposalRef>();
    for (const mls::StoredProposal& sp : group.proposal_store())
      if (sp.ref == ref) proposals.push_back({&sp.proposal, &sp.sender});
  }
  auto checked = commit_members(before, sender->leaf_index.value, proposals);
  if (!checked) return std::move(checked).error();
  return lv::err(kPskNotUsed);
}

lv::Result<MlsOutcome> receive_commit(MlsStorage& storage, const mls::Group& group,
                                      const std::vector<mls::Member>& before,
                                      const mls::StagedCommit& st, const CommitCheck& check) {
  std::vector<SentProposal> proposals;
  proposals.reserve(st.proposals.size());
  for (const mls::CommitProposal& cp : st.proposals)
    proposals.push_back({&cp.proposal, &cp.sender});
  CommitMembers named = LV_TRY(commit_members(before, st.committer.value, proposals));
  CommitChange change;
  change.committer = std::move(named.committer);
  for (const mls::Member& m : before)
    if (auto d = parse_member_credential(m)) change.members_before.push_back(std::move(*d));
  change.added = std::move(named.added);
  change.removed = std::move(named.removed);
  if (st.has_psk) return lv::err(kPskNotUsed);
  for (const mls::CommitProposal& cp : st.proposals)
    if (cp.proposal.is<mls::PreSharedKey>()) return lv::err(kPskNotUsed);
  LV_CHECK(check_unchanged_leaves(before, st));
  change.old_extension = LV_TRY(group_extension_of(group));
  const mls::Extension* ext = mls::find_extension(st.new_extensions, kGroupExtensionType);
  if (!ext) return lv::err("a commit that drops the gostavel_group extension");
  change.new_extension = LV_TRY(read_group_extension(lv::view(ext->extension_data)));
  LV_CHECK(check_context_extensions(st.new_extensions));
  if (group.epoch().value + 1 >= kMaxGroupEpoch) return epoch_too_large();
  change.group = group.group_id();
  change.epoch = group.epoch().value;
  change.extension_changed = !same_group_extension(change.old_extension, change.new_extension);
  change.self_removed = st.self_removed;

  // Processing a commit wrote nothing to the storage (the library stages it
  // on a copy), so a refusal needs no restore: the storage is as it was.
  LV_CHECK(check(change));

  MlsOutcome::Commit out;
  out.group = change.group;
  out.epoch = change.epoch + 1;
  if (st.next) {
    mls::Group next = *st.next;
    auto saved = store_mls_group(storage, next);
    if (!saved) return merge_commit_error(std::move(saved).error());
  } else {
    // Removed from the group: none of its state is of use any more.
    storage.write([&](mls::Storage& s) { mls::delete_group(s, group.group_id()); });
  }
  out.change = std::move(change);
  return MlsOutcome{std::move(out)};
}

}  // namespace

lv::Result<MlsOutcome> process_mls_message(MlsStorage& storage, lv::ByteView message,
                                           const CommitCheck& check,
                                           const BeforeSenderCheck* before_check) {
  mls::MLSMessage msg = LV_TRY(mls::decode<mls::MLSMessage>(message));
  switch (msg.wire_format()) {
    case mls::WireFormat::public_message:
      return lv::err("only PrivateMessage is used (SPEC §11.1)");
    case mls::WireFormat::private_message:
      break;
    default:
      return lv::err("WrongWireFormat").wrap("not a protocol message");
  }
  const mls::PrivateMessage& pm = msg.body.get<mls::PrivateMessage>();
  mls::Group group = LV_TRY(load_mls_group(storage, lv::view(pm.group_id)));
  // Application data (the header's type is bound to the content) changes no
  // leaf and needs only its sender's: the other kinds read every member.
  const bool application = pm.content_type == mls::ContentType::application;
  std::vector<mls::Member> before;
  if (!application) before = group.members();
  auto sender_device = [&](uint32_t leaf) -> lv::Result<MemberDevice> {
    if (!application) return check_sender_credential(before, leaf);
    const mls::LeafNode* node = group.tree().leaf(mls::LeafIndex(leaf));
    if (!node) return lv::err("sender isn't in the group");
    return bound_member(node->credential, node->signature_key);
  };
  mls::BeforeSignatureCheck early;
  if (before_check) {
    early = [&](mls::LeafIndex sender, lv::ByteView plaintext) {
      // A credential that doesn't bind the leaf is refused below, after the
      // signature check, as ever: nothing to start on then.
      if (auto d = sender_device(sender.value)) (*before_check)(d->device_key, plaintext);
    };
  }
  auto received = group.process(message, nullptr, before_check ? &early : nullptr);
  if (!received) {
    if (psk_refusal(received.error())) {
      if (pm.content_type == mls::ContentType::commit) return psk_commit_error(group, before, pm);
      return lv::err("only Remove proposals are sent on their own (SPEC §11.1)");
    }
    if (received.error().is(mls::kNonMember)) return lv::err("a message from a non-member");
    return process_error(std::move(received).error());
  }
  if (auto* app = std::get_if<mls::ReceivedApplication>(&*received)) {
    MemberDevice from = LV_TRY(sender_device(app->sender.value));
    // Decryption moved the sender's ratchet on; keep it so the message can't be replayed.
    auto saved = store_mls_group(storage, group);
    if (!saved) return process_error(std::move(saved).error());
    MlsOutcome::Application out;
    out.group = group.group_id();
    out.from = std::move(from.account_id);
    out.device_key = from.device_key;
    out.plaintext = std::move(app->data);
    return MlsOutcome{std::move(out)};
  }
  if (auto* rp = std::get_if<mls::ReceivedProposal>(&*received))
    return receive_proposal(storage, group, before, *rp);
  if (auto* st = std::get_if<mls::StagedCommit>(&*received))
    return receive_commit(storage, group, before, *st, check);
  return lv::err("unsupported MLS message");
}

// ---- Joining from Welcomes

lv::Result<std::vector<MemberDevice>> check_member_credentials(
    const std::vector<mls::Member>& leaves) {
  std::vector<MemberDevice> out;
  out.reserve(leaves.size());
  for (const mls::Member& m : leaves)
    out.push_back(LV_TRY(bound_member(m.credential, m.signature_key)));
  return out;
}

lv::Result<lv::Bytes> handle_welcome(MlsStorage& storage, lv::ByteView message,
                                     const MlsIdentity& mls, const WelcomeChecks& checks,
                                     std::optional<std::string>& inviter) {
  mls::MLSMessage msg = LV_TRY(mls::decode<mls::MLSMessage>(message));
  if (msg.wire_format() != mls::WireFormat::welcome) return lv::err("not a Welcome");
  auto held = [&](lv::ByteView id) {
    return storage.read([&](const mls::Storage& s) { return mls::has_group(s, id); });
  };
  // Asked before the library sees the Welcome, so the refusal is ours
  // whatever the library would make of it.
  if (checks.group && held(lv::view(*checks.group))) return group_already_held();

  // Staging reads the storage and writes nothing; every refusal before the
  // join therefore leaves the storage (and the key package) as it was.
  mls::JoinOptions options;
  options.policy = group_policy();
  auto staged = storage.read([&](const mls::Storage& s) {
    return mls::stage_welcome(message, mls::key_package_lookup(s), lv::view(mls.signer.seed()),
                              options);
  });
  if (!staged) {
    if (staged.error().is(mls::kNoMatchingKeyPackage)) return not_for_this_device();
    return named("welcome", std::move(staged).error());
  }
  const mls::StagedWelcome& sw = *staged;
  const lv::Bytes& group_id = sw.group->group_id();
  if (checks.group && *checks.group != group_id)
    return rule_broken("it's for another group than the one it was sent for");
  if (held(lv::view(group_id))) return group_already_held();

  const mls::Member* signer_leaf = nullptr;
  for (const mls::Member& m : sw.members)
    if (m.index == sw.signer) signer_leaf = &m;
  if (!signer_leaf)
    return welcome_sender_error(
        lv::err("no leaf at the Welcome's sender index " + std::to_string(sw.signer.value)));
  MemberDevice signer = LV_TRY(bound_member(signer_leaf->credential, signer_leaf->signature_key));
  std::vector<MemberDevice> members = LV_TRY(check_member_credentials(sw.members));
  LV_TRY(group_extension_in(sw.group_extensions));
  if (sw.group->epoch().value >= kMaxGroupEpoch) return epoch_too_large();

  std::set<std::string> accounts;
  for (const MemberDevice& m : members) accounts.insert(m.account_id);
  for (const std::string& account : accounts) {
    std::vector<ChainStep> steps = LV_TRY(checks.account_devices(account, checks.now));
    std::set<Key32> known;
    for (const ChainStep& step : steps)
      for (const auto& [key, name] : step.state.devices) known.insert(key);
    for (const MemberDevice& m : members) {
      if (m.account_id != account) continue;
      // Once on the chain isn't enough: whoever kept a removed device's key
      // could speak as its account. The same grace as for an added device;
      // the signer's own device is judged below, in its own words.
      bool counts = known.count(m.device_key) > 0;
      if (counts && !(m == signer))
        counts = LV_TRY(checks.device_authorized_at(account, m.device_key, checks.now));
      if (!counts)
        return rule_broken("a device in it isn't one of @" + checks.handle_for_account(account) +
                           "'s");
    }
  }
  bool authorized =
      LV_TRY(checks.device_authorized_at(signer.account_id, signer.device_key, checks.now));
  if (!authorized)
    return rule_broken("it was sent by a device that isn't @" +
                       checks.handle_for_account(signer.account_id) + "'s");
  // The delivery's sender is named by the server; the signer is what the
  // Welcome proves. They must agree, and a blocked account can't add us.
  if (checks.sender && *checks.sender != signer.account_id)
    return rule_broken("it was signed by a device that isn't @" +
                       checks.handle_for_account(*checks.sender) + "'s");
  if (checks.blocked && checks.blocked(signer.account_id))
    return lv::err("Welcome from a blocked account");

  inviter = signer.account_id;
  auto joined = storage.write([&](mls::Storage& s) -> lv::Status {
    if (mls::has_group(s, lv::view(group_id))) return group_already_held();
    return mls::join_group(s, sw);
  });
  if (!joined) {
    if (is_rule_broken(joined.error())) return std::move(joined).error();
    return join_error(std::move(joined).error());
  }
  return group_id;
}

WelcomeChecks welcome_checks_for(AccountState& account, const std::optional<std::string>& sender,
                                 std::optional<lv::Bytes> group) {
  WelcomeChecks c;
  c.group = std::move(group);
  c.now = server_now();
  c.account_devices = [&account](const std::string& id, uint64_t now) {
    return load_account_devices(account, id, now);
  };
  c.device_authorized_at = [&account](const std::string& id, const Key32& device, uint64_t t) {
    return device_authorized_at(account, id, device, t);
  };
  c.handle_for_account = [&account](const std::string& id) {
    return handle_for_account(account, id);
  };
  // The homeserver names the sender; the Welcome's signature says who made
  // it. The two must agree, and a blocked account can't pull us in.
  c.sender = sender;
  if (sender) {
    c.blocked = [&account](const std::string& id) {
      auto it = account.peers.find(id);
      return it != account.peers.end() && it->second.state == ContactState::blocked;
    };
  }
  return c;
}

// ---- Committing device changes

lv::Result<mls::KeyPackage> parse_claimed_key_package(lv::ByteView bytes) {
  mls::KeyPackage kp = LV_TRY(mls::decode<mls::KeyPackage>(bytes));
  mls::LifetimePolicy lifetime{true, server_now()};
  auto valid = mls::validate_key_package(mls_suite(), kp, {}, lifetime);
  if (!valid) return key_package_invalid_error(std::move(valid).error());
  // Every member refuses a commit adding a leaf whose credential doesn't
  // name its own signature key, so such a package is refused here already.
  LV_TRY(bound_member(kp.leaf_node.credential, kp.leaf_node.signature_key));
  return kp;
}

lv::Result<std::vector<uint32_t>> leaves_of_devices(const std::vector<mls::Member>& leaves,
                                                    const std::vector<MemberDevice>& removals) {
  std::vector<uint32_t> out;
  for (const mls::Member& m : leaves) {
    auto d = parse_member_credential(m);
    if (!d) continue;
    if (std::find(removals.begin(), removals.end(), *d) != removals.end())
      out.push_back(m.index.value);
  }
  if (out.size() != removals.size()) return lv::err("some of those devices aren't in the group");
  return out;
}

lv::Result<DeviceCommit> commit_device_changes(const MlsIdentity& mls, lv::ByteView group_id,
                                               const std::vector<lv::Bytes>& key_packages,
                                               const std::vector<MemberDevice>& removals,
                                               const std::optional<GroupExtension>& new_extension) {
  if (!mls.storage) return lv::err("no MLS storage");
  MlsStorage& storage = *mls.storage;
  mls::Group group = LV_TRY(load_mls_group(storage, group_id));
  DeviceCommit out;
  out.epoch = group.epoch().value;
  out.hub_key = LV_TRY(derive_hub_key(group));

  mls::CommitOptions options;
  options.now = server_now();  // the lifetimes of the packages added, on the server's clock
  for (const lv::Bytes& kp : key_packages)
    options.proposals.push_back(mls::Add{LV_TRY(parse_claimed_key_package(lv::view(kp)))});
  for (uint32_t leaf : LV_TRY(leaves_of_devices(group.members(), removals)))
    options.proposals.push_back(mls::Remove{mls::LeafIndex(leaf)});
  if (new_extension) {
    mls::Extensions exts = LV_TRY(group_context_extensions(*new_extension));
    auto unique = mls::check_unique_extensions(exts);
    if (!unique) return group_context_error(std::move(unique).error());
    options.proposals.push_back(mls::GroupContextExtensions{std::move(exts)});
  }

  auto built = group.commit(options);
  if (!built) return commit_error(std::move(built).error());
  auto saved = store_mls_group(storage, group);
  if (!saved) return commit_error(std::move(saved).error());
  out.commit_bytes = std::move(built->message);
  out.welcome_bytes = std::move(built->welcome);

  // The next epoch's hub key from an independent copy of the group as the
  // storage now holds it, advanced in memory only: the real group stays in
  // `epoch` with the commit pending.
  auto copy = load_mls_group(storage, group_id);
  if (!copy) {
    if (copy.error().is(kUnknownGroup)) return lv::err("group not found");
    return std::move(copy).error();
  }
  auto merged = copy->merge_pending_commit();
  if (!merged) return merge_copy_error(std::move(merged).error());
  out.next_hub_key = LV_TRY(derive_hub_key(*copy)).public_key();
  return out;
}

}  // namespace lorvane
