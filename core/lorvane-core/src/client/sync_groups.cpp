// Work on the groups that no person asked for: committing the Remove
// proposals members queued, finishing additions an admin approved, following
// every person's device changes; and writing the shared account data.
#include <algorithm>
#include <array>
#include <utility>

#include "account.h"
#include "api.h"
#include "client/account_keys.h"
#include "client/contacts.h"
#include "client/group_state.h"
#include "client/groups.h"
#include "client/membership.h"
#include "client/session.h"
#include "client/store.h"
#include "client/sync.h"
#include "lv/codec.h"
#include "lv/crypto.h"

namespace lorvane {

namespace {

// The members before the commit, or none when there was nothing to commit.
lv::Result<std::optional<std::vector<MemberDevice>>> commit_group_removals(AccountState& account,
                                                                           const lv::Bytes& group) {
  using Out = std::optional<std::vector<MemberDevice>>;
  std::vector<QueuedRemoval> queued =
      LV_TRY(queued_remove_proposals(*account.mls_identity.storage, group));
  if (queued.empty()) return Out{};
  // One queued proposal that names this account puts off the whole commit, other people's removals
  // included: in MLS a member can't commit its own removal.
  for (const QueuedRemoval& q : queued) {
    if (q.removed == account.id) return Out{};  // our own leaving: someone else commits it
  }
  // The change is empty because the removals already wait as proposals in the group's storage. The
  // member list from before the commit goes back so that the caller can announce who went.
  return Out{LV_TRY(commit_own_change(account, group, {})).before};
}

// ---- Approved adds

struct ApprovalEntry {
  std::string chat;
  std::string key;
  // A deep copy, so the entry outlives changes to the chat it was read from.
  JsonValue value;
};

// The kind of error decides the approval's fate in finish_approved_adds: rule_broken drops it for
// good, while another error leaves it for the next pass.
lv::Status finish_one_approval(AccountState& account, const ApprovalEntry& entry) {
  const Chat* chat = find_chat(account.chats, entry.chat);
  if (!chat || !chat->group) return rule_broken("not in the group");
  const lv::Bytes group = *chat->group;
  MlsStorage& storage = *account.mls_identity.storage;
  GroupExtension ext = LV_TRY(load_group_extension(storage, group));
  SignedEnvelope approval = LV_TRY(read_signed_envelope(entry.value));
  JsonValue body = LV_TRY(parse_json_bytes(approval.b));
  std::string who = LV_TRY(json_get_text(body, "who"));
  uint64_t exp = LV_TRY(json_get_uint(body, "exp"));
  PersonSet people = LV_TRY(group_people(account, group));
  // Success without a new commit. A pass also ends here when an earlier one committed the add but
  // then failed to send the group's metadata.
  if (people.contains(who)) {
    set_message_add_state(account.chats, entry.chat, entry.key, "added");
    return {};
  }
  const uint64_t epoch = LV_TRY(group_epoch(storage, group));
  LV_CHECK(check_add_approval(account, group, ext, approval, who, epoch, server_now() + 3600));
  lv::Bytes request = LV_TRY(json_get_bytes(body, "request"));
  // The entry's key is the request in base64url. Comparing it with the request inside the signed
  // body ties the approval to the message it is stored under.
  auto key_bytes = lv::base64url_decode(entry.key);
  if (!key_bytes) return lv::err("bad base64url: the approval's key isn't unpadded base64url");
  if (*key_bytes != request) return rule_broken("the approval is for a different request");
  // Claimed only after the checks above, since key packages are meant for one use and a refused
  // approval shouldn't spend them.
  std::vector<lv::Bytes> packages = LV_TRY(claim_key_packages(account, who, {}, std::nullopt));
  if (packages.empty()) return lv::err("no devices to add yet");
  LV_TRY(commit_approved_add(account, group, packages, entry.key, entry.value, exp));
  LV_CHECK(send_group_meta(account, group));
  set_message_add_state(account.chats, entry.chat, entry.key, "added");
  add_system_message(account.chats, entry.chat, "You added @" + handle_for_account(account, who));
  return {};
}

// ---- Device sync

// Whether every key in `keys` left the chain by replacing itself with one
// new key (an entry the old key signed, nothing else changed).
bool replaced_itself(const std::vector<ChainStep>& steps, const Key32& k) {
  // Walks neighbouring pairs: s is the state before an entry, t the entry and the state after it.
  // Writing i + 1 < size keeps an empty list from wrapping around.
  for (size_t i = 0; i + 1 < steps.size(); ++i) {
    const ChainState& s = steps[i].state;
    const ChainStep& t = steps[i + 1];
    if (!s.devices.contains(k) || t.state.devices.contains(k)) continue;
    if (t.recovery_signed || t.signer != k) continue;
    // Example for k = A: {A, B} to {B, C} counts, with one gone and one new. {A, B} to {C}
    // doesn't, as two are gone, and neither does {A} to {}, as nothing is new.
    size_t gone = 0, new_ones = 0;
    bool only_k = true;
    for (const auto& [key, name] : s.devices) {
      if (!t.state.devices.contains(key)) {
        ++gone;
        if (key != k) only_k = false;
      }
    }
    for (const auto& [key, name] : t.state.devices) {
      if (!s.devices.contains(key)) ++new_ones;
    }
    if (!only_k || gone != 1 || new_ones != 1) continue;
    if (t.state.home != s.home || t.state.handle != s.handle ||
        t.state.commitment != s.commitment) {
      continue;
    }
    return true;
  }
  return false;
}

// True when committing now would take the person's last devices out of the group with nothing to
// put in their place. Example: the group holds {A}, the chain holds {B} after A replaced itself,
// and no key package for B could be claimed.
bool removal_wait_holds(const std::vector<ChainStep>& steps, const std::vector<Key32>& to_add,
                        size_t packages, const std::set<Key32>& in_group,
                        const std::vector<MemberDevice>& to_remove) {
  if (to_add.empty() || packages != 0) return false;
  // to_remove is drawn from in_group, so equal sizes mean that none of the person's devices would
  // stay. This device's own key is never in to_remove, so a group holding it doesn't wait.
  if (to_remove.size() != in_group.size()) return false;
  if (steps.size() < 2) return false;
  for (const MemberDevice& m : to_remove) {
    if (!replaced_itself(steps, m.device_key)) return false;
  }
  return true;
}

// One group's turn: true when it is in line with the chain (or was skipped).
lv::Result<bool> sync_one_group(AccountState& account, const std::string& person,
                                const ChainState& chain, const std::vector<ChainStep>& steps,
                                const lv::Bytes& group, std::vector<ClientEvent>& events) {
  MlsStorage& storage = *account.mls_identity.storage;
  // A group whose extension can't be loaded counts as in line, so it doesn't keep the overall
  // result at false.
  if (!load_group_extension(storage, group).ok()) return true;
  std::vector<MemberDevice> members = LV_TRY(list_group_members(storage, group));
  const Key32 own_key = account.device.public_key();
  std::set<Key32> in_group;
  for (const MemberDevice& m : members) {
    if (m.account_id == person) in_group.insert(m.device_key);
  }
  std::vector<Key32> to_add;
  for (const auto& [key, name] : chain.devices) {
    if (!in_group.contains(key)) to_add.push_back(key);
  }
  std::vector<MemberDevice> to_remove;
  for (const Key32& key : in_group) {
    // This device's own key is passed over even when the chain lacks it, since a member can't
    // remove itself with its own commit.
    if (!chain.devices.contains(key) && key != own_key) to_remove.push_back({person, key});
  }
  bool done = true;
  std::vector<lv::Bytes> packages;
  if (!to_add.empty()) {
    // A failed claim isn't returned as an error: packages stays empty, and removals that are due
    // can still be committed.
    auto claimed = claim_key_packages(account, person, to_add, lv::ByteView(group));
    if (claimed.ok()) packages = std::move(*claimed);
    // With two devices missing and one package claimed, that one is added now and false is
    // returned; the next pass then looks only for the other.
    if (packages.size() < to_add.size()) done = false;
  }
  if (packages.empty() && to_remove.empty()) return done;

  const uint64_t now = server_now();
  const auto wait_key = std::make_pair(group, person);
  if (removal_wait_holds(steps, to_add, packages.size(), in_group, to_remove)) {
    // try_emplace keeps the time of the first pass that had to wait. With a first pass at 1000,
    // passes up to 4599 return false and the one at 4600 goes on to remove.
    auto [it, inserted] = account.runtime.removal_deferred_since.try_emplace(wait_key, now);
    if (now < it->second + 3600) return false;
  }
  // Reached when the wait has run out or no longer applies; clearing it gives a later replacement
  // a full wait of its own.
  account.runtime.removal_deferred_since.erase(wait_key);

  // Additions and removals share one commit, so a replaced device and its successor change places
  // in a single epoch.
  OwnChange change;
  change.key_packages = std::move(packages);
  change.remove = std::move(to_remove);
  auto was = commit_own_change(account, group, change);
  // Reported as not in line instead of as an error, so sync_group_devices carries on with the
  // remaining groups.
  if (!was.ok()) return false;
  push_optional_event(events, announce_member_changes(account, group, was->before, account.id));
  return done;
}

// A three-way merge: a member where wanted differs from base takes the wanted value, and the
// others keep what current holds. If both sides changed the same member, wanted wins.
AccountData merge_account_change(const AccountData& base, const AccountData& wanted,
                                 const AccountData& current) {
  AccountData out = clone_account_data(current);
  if (!(wanted.backup == base.backup)) out.backup = wanted.backup;
  if (!(wanted.folders == base.folders)) out.folders = wanted.folders;
  if (!(wanted.settings == base.settings)) out.settings = clone_json_value(wanted.settings);
  // Names from both sides are needed: those only in wanted were added, those only in base were
  // deleted. Example: base {x}, wanted {} and current {x, y} give {y}.
  std::set<std::string> names;
  for (const auto& [k, v] : base.nicknames) names.insert(k);
  for (const auto& [k, v] : wanted.nicknames) names.insert(k);
  for (const std::string& name : names) {
    auto b = base.nicknames.find(name);
    auto w = wanted.nicknames.find(name);
    const bool in_b = b != base.nicknames.end(), in_w = w != wanted.nicknames.end();
    if (in_b == in_w && (!in_b || b->second == w->second)) continue;  // not changed here
    if (in_w) {
      out.nicknames[name] = w->second;
    } else {
      out.nicknames.erase(name);
    }
  }
  return out;
}

}  // namespace

// ---- Group housekeeping

void commit_queued_removals(AccountState& account, std::vector<ClientEvent>& events) {
  if (!account.mls_identity.storage) return;
  // The group ids are copied out first, as committing and announcing work on the account whose
  // chats are being walked.
  std::vector<lv::Bytes> groups;
  for (const auto& [id, chat] : account.chats) {
    if (chat.group && !chat.left && !chat.leaving) groups.push_back(*chat.group);
  }
  for (const lv::Bytes& group : groups) {
    auto committed = commit_group_removals(account, group);
    // Errors are dropped: the proposals stay queued and the next pass tries
    // again (several members racing for one epoch is the usual cause).
    if (!committed.ok() || !*committed) continue;
    push_optional_event(events, announce_member_changes(account, group, **committed, account.id));
  }
}

void finish_approved_adds(AccountState& account, std::vector<ClientEvent>& events) {
  if (!account.mls_identity.storage) return;
  // Collected before any is worked on, because finishing one writes to the chats and erases from
  // the approvals map being read here.
  std::vector<ApprovalEntry> entries;
  for (const auto& [id, chat] : account.chats) {
    for (const auto& [key, value] : chat.approvals) {
      entries.push_back({id, key, clone_json_value(value)});
    }
  }
  for (const ApprovalEntry& entry : entries) {
    auto finished = finish_one_approval(account, entry);
    // An approval that failed for a passing reason stays for the next pass.
    const bool done = finished.ok() || is_rule_broken(finished.error());
    if (done) {
      if (Chat* chat = account.chats.change(entry.chat)) chat->approvals.erase(entry.key);
    }
    // An approval kept for the next pass gets neither a message nor an event, so retries don't
    // fill the chat.
    if (finished.ok()) {
      events.push_back(EvChatEvent{entry.chat});
    } else if (done) {
      add_system_message(account.chats, entry.chat,
                         "Couldn't add them: " + finished.error().root());
      events.push_back(EvChatEvent{entry.chat});
    }
  }
}

lv::Result<bool> sync_group_devices(AccountState& account, const std::string& person,
                                    std::vector<ClientEvent>& events) {
  ChainState chain = LV_TRY(find_account_chain(account, person));
  std::vector<ChainStep> steps;
  // The history serves only to decide whether a removal should wait. Without a valid one, steps
  // stays empty and removals aren't held back.
  if (const std::vector<SignedEnvelope>* stored = held_chain(account, person)) {
    if (auto v = validate_steps(*stored); v.ok()) steps = std::move(*v);
  }
  if (person == account.id) {
    // A device that its own account's chain no longer lists leaves the groups alone and returns
    // before taking over the handle.
    if (!chain.devices.contains(account.device.public_key())) return true;
    if (!chain.handle.empty() && chain.handle != account.handle) account.handle = chain.handle;
  } else if (auto peer = account.peers.find(person);
             peer != account.peers.end() && !chain.handle.empty()) {
    peer->second.handle = chain.handle;
  }
  if (!account.mls_identity.storage) return true;
  // Listed in full before the first commit, since commits change the membership that the cursor
  // walks over.
  std::vector<lv::Bytes> groups;
  std::string cursor;
  while (auto g = next_group_with_person(account, person, cursor)) groups.push_back(std::move(*g));
  bool done = true;
  for (const lv::Bytes& group : groups) {
    // An error here ends the call with later groups unvisited, whereas a false result only marks
    // the pass as incomplete.
    bool in_line = LV_TRY(sync_one_group(account, person, chain, steps, group, events));
    if (!in_line) done = false;
  }
  return done;
}

// ---- Account data

AccountData clone_account_data(const AccountData& record) {
  // Copied member by member because the settings JSON needs its own clone. A member added to
  // AccountData must be handled here and in merge_account_change, or the next write drops it.
  AccountData out;
  out.backup = record.backup;
  out.folders = record.folders;
  out.settings = clone_json_value(record.settings);
  out.nicknames = record.nicknames;
  return out;
}

lv::Status write_account_data(AccountState& account, const AccountData& record,
                              const std::function<lv::Status(const AccountData& current)>& check) {
  Key16 key = LV_TRY(fetch_account_keys(account));
  // What this call changes is the difference between the record it was
  // given and the one the account held when it was called; a newer record
  // from another device keeps everything else.
  const AccountData base = clone_account_data(account.account);
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Each attempt starts from the homeserver's newest record, which replaces account.account;
    // that is why base had to be copied beforehand.
    LV_CHECK(fetch_account_data(account));
    if (check) LV_CHECK(check(account.account));
    AccountData next = merge_account_change(base, record, account.account);
    // The version is bound into the associated data. Holding version 7, this seals for 8 and says
    // it replaces 7; after a conflict the next round fetches 8 and seals for 9.
    const uint64_t version = account.account_version + 1;
    lv::Bytes aad = account_data_aad(account.id, version);
    // Drawn anew in each attempt, because the key stays the same while the plaintext and version
    // can change, and a nonce must not repeat under one key.
    std::array<uint8_t, kSealNonceSize> nonce{};
    lv::random_fill(nonce);
    lv::Bytes plain = LV_TRY(account_data_to_json(next));
    lv::Bytes ct = LV_TRY(seal_account_data(key, nonce, aad, plain));
    lv::wipe(plain.data(), plain.size());
    JsonValue body = json_object({{"ct", JsonValue::bytes(std::move(ct))},
                                  {"replaces", json_uint(account.account_version)}});
    auto posted = call_client_api(account.session, "POST", "account/data", body);
    if (posted.ok()) {
      // The merged record becomes the local one only once the homeserver has accepted it.
      account.account = std::move(next);
      account.account_version = version;
      return {};
    }
    const ApiError* api = api_error_of(posted.error());
    // Only a 409 leads to another attempt; other failures, including those without an API status,
    // go straight back to the caller.
    if (!api || api->status != 409) return std::move(posted).error();
  }
  return lv::err("your other devices kept changing your settings; try again");
}

void note_in_group_chats(AccountChats& account, const std::string& text) {
  std::vector<std::string> ids;
  for (const auto& [id, chat] : account.chats) {
    // Chats still in the process of leaving get the note too, unlike in commit_queued_removals,
    // which skips them.
    if (chat.group && !chat.left) ids.push_back(id);
  }
  for (const std::string& id : ids) add_system_message(account.chats, id, text);
}

}  // namespace lorvane
