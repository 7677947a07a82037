/*
 * Changes who is in a chat's group, judges and applies the changes of other members, and keeps the
 * chats in step with their groups. An own change runs from commit_own_change through
 * publish_commit to send_commit: a pending commit is built, saved, posted and merged only after
 * the hub took it. A received commit goes to apply_commit, which has check_commit_rules judge it
 * before the merge and writes the notes afterwards. Both ways compute the expected record with
 * next_group_extension, so a change there also changes which commits devices accept from one
 * another. Welcomes, restarts and leaving update the same chat entries.
 */
#include "client/groups.h"

#include <algorithm>
#include <utility>

#include "api.h"
#include "client/authz.h"
#include "client/session.h"
#include "client/store.h"
#include "client/sync.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "platform.h"

namespace lorvane {

namespace {

// The pointer is followed unchecked, so the account's MLS identity needs its storage before
// anything here runs.
MlsStorage& storage_of(AccountState& a) { return *a.mls_identity.storage; }
const MlsStorage& storage_of(const AccountState& a) { return *a.mls_identity.storage; }

// A SHA-256 digest is 32 bytes. As a fixed-size key it can be kept in Chat::applied and compared
// with ==.
Key32 sha256_key(lv::ByteView data) {
  lv::Bytes h = lv::sha256(data);
  Key32 k{};
  std::copy(h.begin(), h.end(), k.begin());
  return k;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A person with three devices appears once. The set is in ascending id order, which the tie rule
// of longest_standing_member and the order of notes rely on.
PersonSet people_of(const std::vector<MemberDevice>& members) {
  PersonSet out;
  for (const MemberDevice& m : members) out.insert(m.account_id);
  return out;
}

// Members less the removed devices (matched by account and key), then the added.
std::vector<MemberDevice> members_after(const std::vector<MemberDevice>& before,
                                        const std::vector<MemberDevice>& removed,
                                        const std::vector<MemberDevice>& added) {
  // Plain list arithmetic: before {A1, A2, B1}, removed {A2}, added {C1} gives {A1, B1, C1}. A
  // removed device that isn't in the list is ignored, and a device added twice would be listed
  // twice.
  std::vector<MemberDevice> out;
  for (const MemberDevice& m : before)
    if (std::find(removed.begin(), removed.end(), m) == removed.end()) out.push_back(m);
  out.insert(out.end(), added.begin(), added.end());
  return out;
}

std::string at(const AccountState& a, const std::string& person) {
  return "@" + handle_for_account(a, person);
}

lv::Error group_limit_error() {
  return lv::err("a group has at most " + std::to_string(kMaxGroupPeople) + " people and " +
                 std::to_string(kMaxGroupDevices) + " devices");
}

lv::Error third_person_in_direct_chat() {
  return rule_broken("it would put a third person into a direct chat");
}

// One applied commit per epoch, the newest 64.
void record_applied(Chat& chat, uint64_t epoch, const Key32& hash) {
  // Recording an epoch again replaces its hash, so detect_hub_equivocation finds one entry per
  // epoch. New entries go to the back, which makes the front the one to drop when there are more
  // than 64.
  std::erase_if(chat.applied, [&](const auto& e) { return e.first == epoch; });
  chat.applied.emplace_back(epoch, hash);
  while (chat.applied.size() > 64) chat.applied.erase(chat.applied.begin());
}

// Gives the chat that holds this group, open for changes, or null when no chat does. The id is
// written only when a chat is found, so callers test the pointer first.
Chat* chat_of_group(AccountState& a, lv::ByteView group, std::string* id = nullptr) {
  auto chat_id = find_chat_for_group(a.chats, group);
  if (!chat_id) return nullptr;
  if (id) *id = *chat_id;
  return a.chats.change(*chat_id);
}

// The hub key's secret half is not needed once the commit is answered.
void wipe_hub_key(DeviceCommit& commit) { commit.hub_key = SigningKey(); }

}  // namespace

// ---- People

lv::Result<PersonSet> group_people(const AccountState& account, lv::ByteView group) {
  return people_of(LV_TRY(list_group_members(storage_of(account), group)));
}

// The own account goes in even when none of the members is ours; commit_own_change uses this to
// address a Welcome to the own account as well.
PersonSet people_with_self(const AccountState& account, const std::vector<MemberDevice>& members) {
  PersonSet out = people_of(members);
  out.insert(account.id);
  return out;
}

// "you" is lower case because it lands in the middle of sentences; callers that start a sentence
// with the person capitalize it themselves.
std::string display_person(const AccountState& account, const std::string& person) {
  return person == account.id ? "you" : at(account, person);
}

// Picks who becomes admin when a group has none left. A person without a since entry counts as the
// latest possible, and an empty set gives none. With since {a: 3, b: 1, c: 1}, a is taken first, b
// replaces it with 1 < 3, and c doesn't replace b because 1 < 1 is false. Devices have to agree on
// the result, so it may depend on nothing but its two arguments.
std::optional<std::string> longest_standing_member(const std::map<std::string, uint64_t>& since,
                                                   const PersonSet& people) {
  std::optional<std::string> best;
  uint64_t best_since = UINT64_MAX;
  for (const std::string& p : people) {
    auto it = since.find(p);
    uint64_t s = it == since.end() ? UINT64_MAX : it->second;
    // People go in ascending order, so a tie keeps the smaller id.
    if (!best || s < best_since) {
      best = p;
      best_since = s;
    }
  }
  return best;
}

// The record a commit made in `epoch` must lead to, given the people before and after it. The
// sender starts from it and receivers compare against it, so both need the same inputs. Records of
// other kinds come back unchanged.
GroupExtension next_group_extension(const GroupExtension& old, const PersonSet& before,
                                    const PersonSet& after, uint64_t epoch) {
  GroupExtension e = old;
  if (e.kind != "group") return e;
  std::erase_if(e.since, [&](const auto& s) { return !after.contains(s.first); });
  // A newcomer's entry names the epoch the commit leads to: a commit made in epoch 7 writes 8.
  // People who were already in keep the epoch they first joined with, and someone who left and
  // returns starts over.
  for (const std::string& p : after)
    if (!before.contains(p)) e.since[p] = epoch + 1;
  std::erase_if(e.admins, [&](const std::string& id) { return !after.contains(id); });
  // A group with people in it never ends up without an admin here: when the last one leaves, the
  // longest-standing member takes over.
  if (e.admins.empty())
    if (auto who = longest_standing_member(e.since, after)) e.admins.push_back(*who);
  return e;
}

// Walks the chats one group per call. The cursor holds the id of the last chat handed out, and
// upper_bound finds the next one even if that chat has been deleted since. Groups that were left,
// are being left or are frozen are passed over, as no change should be made in them.
std::optional<lv::Bytes> next_group_with_person(const AccountState& account,
                                                const std::string& person, std::string& cursor) {
  auto it = cursor.empty() ? account.chats.begin() : account.chats.upper_bound(cursor);
  for (; it != account.chats.end(); ++it) {
    const Chat& chat = it->second;
    if (!chat.group || chat.left || chat.leaving || !chat.frozen.empty()) continue;
    // A direct chat stays the person's even while none of their devices is
    // in its group (all replaced at once, the new ones without key packages
    // yet): device sync adds them once their packages appear.
    const bool their_direct_chat = chat.kind == ChatKind::direct && chat.peer == person;
    // For the own account no membership check is needed. For others the group's members decide,
    // and a group whose members can't be read is skipped instead of ending the walk.
    if (person != account.id && !their_direct_chat) {
      auto people = group_people(account, *chat.group);
      if (!people.ok() || !people->contains(person)) continue;
    }
    cursor = it->first;
    return *chat.group;
  }
  // Moves the cursor to the last chat, so another call starts behind it and finds nothing new
  // instead of starting over.
  if (!account.chats.empty()) cursor = account.chats.rbegin()->first;
  return std::nullopt;
}

// Looks for an account whose home server isn't known. The first fetch names no server; after that
// the homes of known accounts and the hubs of this account's groups are asked one by one until one
// answers. The set asks a server once even if many accounts or groups name it.
lv::Result<ChainState> find_account_chain(AccountState& account, const std::string& person) {
  if (auto r = fetch_account_chain(account, person, "", false); r.ok()) return r->state;
  std::set<std::string> servers;
  for (const auto& [id, known] : account.known_accounts)
    if (known.home) servers.insert(*known.home);
  for (const auto& [id, chat] : account.chats) {
    if (!chat.group) continue;
    if (auto ext = load_group_extension(storage_of(account), *chat.group); ext.ok())
      servers.insert(ext->hub);
  }
  // The empty name was what the first fetch passed, so asking with it again would only repeat that
  // attempt.
  servers.erase(account.server);
  servers.erase("");
  for (const std::string& server : servers)
    if (auto r = fetch_account_chain(account, person, server, false); r.ok()) return r->state;
  return lv::err("couldn't find " + person + "'s account");
}

// ---- Own commits

lv::Result<std::vector<MemberDevice>> send_commit(AccountState& account, lv::ByteView group,
                                                  DeviceCommit& commit,
                                                  const std::vector<std::string>& welcome_to) {
  // Expects the commit to be pending in the stored group already. It ends in one of three ways:
  // merged when the hub took it, cleared when the hub refused it, or still pending when the
  // outcome isn't known.
  MlsStorage& storage = storage_of(account);
  GroupExtension ext = LV_TRY(load_group_extension(storage, group));
  // Read before the merge: these are the devices that have to receive the commit, and the list
  // callers later compare with the new members to write their notes.
  std::vector<MemberDevice> members = LV_TRY(list_group_members(storage, group));

  JsonValue to = JsonValue::array();
  for (const std::string& p : people_of(members)) to.push_element(JsonValue::text(p));

  // What the hub gets to decide on: the group, the epoch the commit was made in and the commit's
  // hash, signed with this epoch's hub key. `next` names the public key for the epoch the commit
  // leads to.
  JsonValue request_body = json_object({{"group", JsonValue::bytes(lv::to_bytes(group))},
                                        {"epoch", json_uint(commit.epoch)},
                                        {"hash", JsonValue::bytes(lv::sha256(commit.commit_bytes))},
                                        {"next", json_bytes32(commit.next_hub_key)}});
  SignedEnvelope request = LV_TRY(sign_object("commit-request", request_body, commit.hub_key));

  JsonValue delivery = json_object({{"id", JsonValue::bytes(lv::random_bytes(16))},
                                    {"kind", json_text("mls")},
                                    {"to", std::move(to)},
                                    {"group", JsonValue::bytes(lv::to_bytes(group))},
                                    {"epoch", json_uint(commit.epoch)},
                                    {"mls", json_text("commit")},
                                    {"data", JsonValue::bytes(commit.commit_bytes)},
                                    {"commit", envelope_to_json(request)}});
  // The Welcome goes to its own list of people, because newcomers aren't among the recipients in
  // `to`, which holds the members before the commit.
  if (commit.welcome_bytes) {
    JsonValue wto = JsonValue::array();
    for (const std::string& p : welcome_to) wto.push_element(JsonValue::text(p));
    JsonValue welcome = json_object({{"id", JsonValue::bytes(lv::random_bytes(16))},
                                     {"to", std::move(wto)},
                                     {"data", JsonValue::bytes(*commit.welcome_bytes)}});
    delivery.push_member("welcomes", JsonValue::array({std::move(welcome)}));
  }
  // The hub is named only when it isn't the account's own server.
  if (ext.hub != account.server) delivery.push_member("hub", json_text(ext.hub));

  // Saved before the POST, so a crash after it finds the pending commit again and
  // settle_pending_commit can finish it. If saving fails nothing has been sent yet, so the commit
  // can be dropped; the save's error is the one reported.
  if (auto saved = persist_mls_state(account); !saved.ok()) {
    (void)clear_pending_commit(storage, group);
    return std::move(saved).error();
  }
  JsonArray deliveries;
  deliveries.push_back(std::move(delivery));
  auto results = post_deliveries(account.session, std::move(deliveries));
  if (!results.ok()) {
    // Only the hub's error reply says it didn't take the commit. An answer
    // that never came or can't be read leaves it pending, for the hub's list
    // of commits to settle (settle_pending_commit, apply_commit).
    if (!api_error_of(results.error())) return std::move(results).error();
    LV_CHECK(clear_pending_commit(storage, group));
    return std::move(results).error();
  }
  // The request itself went through but the delivery was refused. The hub didn't take the commit,
  // so it must not stay pending and block the next one.
  if (lv::Status sent = all_sent(*results, "hub rejected the commit"); !sent.ok()) {
    LV_CHECK(clear_pending_commit(storage, group));
    return std::move(sent).error();
  }
  // The group moves to the new epoch only now. Merging before the hub's answer would leave this
  // device alone in an epoch nobody else has if another commit won.
  LV_CHECK(merge_pending_commit(storage, group));
  return members;
}

lv::Result<std::vector<MemberDevice>> publish_commit(AccountState& account, lv::ByteView group,
                                                     DeviceCommit commit,
                                                     const std::vector<std::string>& welcome_to) {
  // Taken with the epoch up front, so the chat can record exactly what was sent;
  // detect_hub_equivocation later compares this hash with what the hub hands out.
  Key32 hash = sha256_key(commit.commit_bytes);
  uint64_t epoch = commit.epoch;
  auto result = send_commit(account, group, commit, welcome_to);
  // Runs on success and on failure alike. The commit was passed by value, so this wipes the copy
  // that was used for signing.
  wipe_hub_key(commit);
  Chat* chat = chat_of_group(account, group);
  if (result.ok()) {
    if (chat) {
      chat->fail_since = 0;
      chat->undecided_since = 0;
      record_applied(*chat, epoch, hash);
    }
  } else if (const std::string* code = delivery_refusal_code(result.error());
             !code || *code != "stale-epoch") {
    // Keeps the time of the first failure in a row; a success sets it back to 0. A stale-epoch
    // refusal doesn't count, as it only means another member's commit came first. A failure
    // without a refusal code does count.
    if (chat && chat->fail_since == 0) chat->fail_since = server_now();
  }
  return result;
}

// Builds and publishes one change to the group: settle what's pending, work out the people after
// the change, derive the new record, let `edit` adjust it, then commit and send. The result holds
// the devices added and the members before the change. An error up to the building of the commit
// leaves the group as it was after settling.
lv::Result<OwnChangeResult> commit_own_change(AccountState& a, lv::ByteView group,
                                              const OwnChange& change) {
  MlsStorage& storage = storage_of(a);
  // A commit of ours the hub may have taken decides the epoch this one is
  // made in; building over it would drop it unsettled.
  LV_CHECK(settle_pending_commit(a, group));
  OwnChangeResult out;
  // Reading the packages first gives the accounts and keys they add. One package that doesn't read
  // fails the whole change; commit_approved_add filters such packages out beforehand.
  for (const lv::Bytes& kp : change.key_packages)
    out.added.push_back(LV_TRY(read_claimed_key_package(kp)).member);

  std::vector<MemberDevice> members = LV_TRY(list_group_members(storage, group));
  // Removals other members have queued count as gone together with the asked ones, so since,
  // admins and the limits are worked out for the people who will really be left. Naming a device
  // twice does no harm, as members_after only asks whether it's listed.
  std::vector<MemberDevice> gone = change.remove;
  for (const QueuedRemoval& q : LV_TRY(queued_remove_proposals(storage, group)))
    gone.push_back({q.removed, q.device_key});
  std::vector<MemberDevice> after_members = members_after(members, gone, out.added);
  PersonSet before = people_of(members);
  PersonSet after = people_of(after_members);

  GroupExtension old = LV_TRY(load_group_extension(storage, group));
  // Counted after the removals, so replacing a device in a full group still fits. Receivers apply
  // the same two limits and would refuse a larger commit.
  if (old.kind == "group" &&
      (after.size() > kMaxGroupPeople || after_members.size() > kMaxGroupDevices))
    return group_limit_error();
  uint64_t epoch = LV_TRY(load_mls_group(storage, group)).epoch().value;

  // `epoch` is the one the commit is made in; next_group_extension adds the 1 for newcomers.
  GroupExtension next = next_group_extension(old, before, after, epoch);
  const uint64_t now = server_now();
  // Used approvals are dropped an hour after they expire: one with exp 10000 stays up to 13599 and
  // goes at 13600. Receivers refuse a commit that drops one which hasn't expired at their time T,
  // and the hour leaves room for clocks that differ.
  std::erase_if(next.used, [&](const auto& u) { return u.second + 3600 <= now; });
  // An approval belongs to the one commit that uses it, so the last one isn't carried along. It's
  // cleared before `edit` runs, because commit_approved_add puts the new approval in there.
  next.approval.reset();
  if (change.edit) LV_CHECK(change.edit(next));
  // `edit` may have changed the admins, so both admin rules are applied again: no admin who isn't
  // in the group, and at least one as long as anybody is.
  if (next.kind == "group") {
    std::erase_if(next.admins, [&](const std::string& id) { return !after.contains(id); });
    if (next.admins.empty())
      if (auto who = longest_standing_member(next.since, after)) next.admins.push_back(*who);
  }
  std::optional<GroupExtension> changed;
  // An unchanged record is passed on as none, so the commit doesn't replace it with a copy of
  // itself.
  if (!same_group_extension(next, old)) changed = std::move(next);

  DeviceCommit commit = LV_TRY(
      commit_device_changes(a.mls_identity, group, change.key_packages, change.remove, changed));
  if (change.before_publish) {
    // The last point where a caller can stop the change. The commit is already pending by now, so
    // a refusal has to clear it and wipe the hub key before returning.
    if (lv::Status ready = change.before_publish(commit); !ready.ok()) {
      wipe_hub_key(commit);
      LV_CHECK(clear_pending_commit(storage, group));
      return std::move(ready).error();
    }
  }
  // The Welcome is addressed to the people whose devices are added and to the own account. People
  // already in the group get the commit instead.
  PersonSet welcome = people_with_self(a, out.added);
  out.before = LV_TRY(publish_commit(a, group, std::move(commit),
                                     std::vector<std::string>(welcome.begin(), welcome.end())));
  return out;
}

// ---- Rules

lv::Status check_commit_rules(AccountState& a, uint64_t t, const CommitChange& c) {
  // 1. Added devices were on their accounts at T.
  for (const MemberDevice& d : c.added) {
    // A lookup that fails is passed up as it is, so apply_commit can tell a check that has to wait
    // from a rule that's broken.
    bool ok = LV_TRY(device_authorized_at(a, d.account_id, d.device_key, t));
    if (!ok)
      return rule_broken("a commit added a device that isn't " + at(a, d.account_id) +
                         "'s, or was removed from the account");
  }
  const GroupExtension& o = c.old_extension;
  const GroupExtension& n = c.new_extension;
  if (n.kind != o.kind || n.replaces != o.replaces)
    return rule_broken("a commit changed the group's kind or link");

  std::vector<MemberDevice> removed;
  removed.reserve(c.removed.size());
  for (const RemovedDevice& r : c.removed) removed.push_back({r.account_id, r.device_key});
  // The same arithmetic as in commit_own_change, so sender and receiver derive since and admins
  // from the same two sets of people.
  std::vector<MemberDevice> after_members = members_after(c.members_before, removed, c.added);
  PersonSet before = people_of(c.members_before);
  PersonSet after = people_of(after_members);

  if (o.kind != "group") {
    // The chat's two people, whatever `since` names (a group joined before
    // its Welcome was held to that).
    const Chat* chat = chat_of_group(a, c.group);
    // Looks only at who is in the chat afterwards, so removals pass, as does a person coming back
    // whom `since` already names. Anyone else must be missing from the result, whoever made the
    // commit.
    for (const std::string& p : after)
      if (!o.since.contains(p) ||
          (chat && chat->kind == ChatKind::direct && p != a.id && p != chat->peer))
        return rule_broken("a commit added a third person to a direct chat");
    if (n.admins != o.admins || n.since != o.since || n.used != o.used || n.approval != o.approval)
      return rule_broken("a commit changed a direct chat's settings");
    return {};
  }

  if (after.size() > kMaxGroupPeople || after_members.size() > kMaxGroupDevices)
    return rule_broken("a commit went over " + std::to_string(kMaxGroupPeople) + " people or " +
                       std::to_string(kMaxGroupDevices) + " devices");

  // Judged by the record before the commit. A commit that makes its own sender an admin therefore
  // gains nothing from that for its other changes.
  bool admin = contains(o.admins, c.committer);

  // 6. Removing someone else's device needs an admin, unless that device had
  // already been taken off its account.
  for (const RemovedDevice& r : c.removed) {
    // Taking out a device proposed by its own account needs no admin, which is how people leave
    // and drop old devices. Admins may remove anyone.
    if (r.account_id == r.by || admin) continue;
    std::vector<ChainStep> steps = LV_TRY(load_account_devices(a, r.account_id, t));
    bool in_some = false, in_last = false;
    for (const ChainStep& s : steps) {
      // Steps up to half an hour after T still count, to allow for clocks that differ: with T =
      // 10000 a step at 11800 is used and one at 11801 isn't. in_last is overwritten by every step
      // used, so it ends as the state of the last one.
      if (s.state.ts > t + 1800) continue;
      in_last = s.state.devices.contains(r.device_key);
      in_some = in_some || in_last;
    }
    // A device listed in steps 1 and 2 but not in 3 was taken off its account, so any member may
    // clear it out. One that's still listed needs an admin, and so does one that was never listed,
    // because nothing shows its account dropped it.
    if (!in_some || in_last)
      return rule_broken(at(a, c.committer) + " removed someone without being an admin");
  }

  GroupExtension expected = next_group_extension(o, before, after, c.epoch);
  // Must match exactly, for admins too. In a commit made in epoch 7 a newcomer needs the entry 8,
  // people who left must have none, and nobody else's entry may move; otherwise the choice of the
  // next admin could be steered.
  if (n.since != expected.since)
    return rule_broken("a commit's member list (since) doesn't match who's in the group");

  // An empty admin list is accepted only when nobody is left, and an admin has to be among the
  // people after the commit.
  bool admins_ok = !(n.admins.empty() && !after.empty());
  for (const std::string& id : n.admins) admins_ok = admins_ok && after.contains(id);
  if (!admins_ok) return rule_broken("a commit left the group's admins wrong");

  // These checks hold for admins as well: a used approval may be forgotten only once it has
  // expired, with exp below T. Forgetting it earlier would let it be used a second time.
  std::vector<std::string> newly_used;
  for (const auto& [id, exp] : o.used)
    if (!n.used.contains(id) && exp >= t)
      return rule_broken("a commit dropped an add approval that hadn't expired");
  for (const auto& [id, exp] : n.used)
    if (!o.used.contains(id)) newly_used.push_back(id);

  // What follows limits members who aren't admins; an admin's commit has passed by here.
  if (admin) return {};

  if (n.hub != o.hub) return rule_broken("only an admin can move the group");
  // Without an admin's rights the list may change only as next_group_extension changes it: people
  // who left drop out, and a successor steps in when no admin remains.
  if (n.admins != expected.admins) return rule_broken("only an admin can change who's an admin");

  // Counts people, not devices. A member may add another device of somebody who's already in
  // without an approval.
  std::vector<std::string> newcomers;
  for (const std::string& p : after)
    if (!before.contains(p)) newcomers.push_back(p);
  // An approval equal to the one in the old record is a leftover from the commit that used it and
  // doesn't count as new.
  bool new_approval = n.approval && (!o.approval || !(*o.approval == *n.approval));

  if (newcomers.size() == 1) {
    const std::string& who = newcomers[0];
    if (!new_approval)
      return rule_broken(at(a, c.committer) + " added " + at(a, who) +
                         " without an admin's approval");
    auto envelope = read_signed_envelope(*n.approval);
    if (!envelope.ok()) return malformed_approval_error(envelope.error());
    // Checked against the old record `o`, so the approver must have been an admin before this
    // commit, and the used list doesn't contain this commit's own entry yet.
    LV_CHECK(check_add_approval(a, c.group, o, *envelope, who, c.epoch, t));
    JsonValue body = LV_TRY(parse_json_bytes(envelope->b));
    lv::Bytes request = LV_TRY(json_get_bytes(body, "request"));
    // Exactly this approval's request must be marked, and nothing else. Without the mark the
    // approval could bring the person in again; marking another id would spend an approval that
    // wasn't used.
    if (newly_used.size() != 1 || newly_used[0] != lv::base64url_encode(request))
      return rule_broken("the approval wasn't marked used");
  } else if (newcomers.size() > 1) {
    return rule_broken("a member who isn't an admin can add one person at a time");
  } else if (!newly_used.empty() || new_approval) {
    // Reached when nobody new came in. Marking an approval used here would spend it for nothing,
    // and a new approval in the record would belong to no Add.
    return rule_broken("an approval used without an Add");
  }
  return {};
}

// Decides whether an admin's signed approval covers adding `person` in this epoch at time T. `ext`
// is the record before the Add. The approver, the signing key, the lifetime, the group, the
// person, the epoch and earlier use are checked in that order, and the first failure gives the
// text people get to see.
lv::Status check_add_approval(AccountState& a, lv::ByteView group, const GroupExtension& ext,
                              const SignedEnvelope& approval, const std::string& person,
                              uint64_t epoch, uint64_t t) {
  JsonValue body = LV_TRY(parse_json_bytes(approval.b));
  std::string by = LV_TRY(json_get_text(body, "by"));
  if (!contains(ext.admins, by)) return rule_broken(at(a, by) + " isn't an admin");
  if (!approval.k) return approval_without_key_error();
  static const char* kNotAdmins = "the approval isn't signed by one of the admin's devices";
  // The key comes with the envelope, so a good signature alone only shows that its holder signed.
  // The next check ties that key to the devices the admin's account had at T.
  if (!verify_signed(approval, "add-approval", *approval.k).ok()) return rule_broken(kNotAdmins);
  bool device = LV_TRY(device_authorized_at(a, by, *approval.k, t));
  if (!device) return rule_broken(kNotAdmins);
  uint64_t exp = LV_TRY(json_get_uint(body, "exp"));
  // 608400 seconds are 7 days (604800) and an hour for clocks that differ: at T = 1000000 an exp
  // of 1608400 passes and 1608401 doesn't.
  if (exp > t + 608400) return rule_broken("the approval lasts longer than 7 days");
  lv::Bytes for_group = LV_TRY(json_get_bytes(body, "group"));
  static const char* kOther = "the approval is for a different group or person";
  if (!std::equal(for_group.begin(), for_group.end(), group.begin(), group.end()))
    return rule_broken(kOther);
  std::string who = LV_TRY(json_get_text(body, "who"));
  if (who != person) return rule_broken(kOther);
  uint64_t approved_in = LV_TRY(json_get_uint(body, "epoch"));
  // The approval may come from an earlier epoch, as other commits can land between the approval
  // and the Add. With the Add in epoch 9, approvals from 9 and below pass.
  if (approved_in > epoch) return rule_broken("the approval is from a later epoch");
  // An approval is still good in the very second it expires; only exp below T is refused.
  if (exp < t) return rule_broken("the approval expired");
  lv::Bytes request = LV_TRY(json_get_bytes(body, "request"));
  // Last guard against using an approval twice: its request id stays in `used` at least until the
  // approval has expired, and from then on the expiry check refuses it.
  if (find_used_approval(ext.used, lv::base64url_encode(request)))
    return rule_broken("that approval was already used");
  return {};
}

// ---- Received commits

namespace {

std::optional<ClientEvent> member_notes(AccountState& a, lv::ByteView group,
                                        const std::string& kind,
                                        const std::vector<MemberDevice>& before,
                                        const std::vector<MemberDevice>& now,
                                        const std::string& committer,
                                        const std::map<std::string, std::string>* removals);

// Keeps the first reason: a chat that's already frozen gets neither a new reason nor a second
// message. A later frozen state would say nothing new, since the group stays at the epoch before
// the refused commit.
void freeze_for_broken_rule(AccountState& a, lv::ByteView group, const lv::Error& e,
                            std::vector<ClientEvent>& updates) {
  std::string id;
  Chat* chat = chat_of_group(a, group, &id);
  if (!chat || !chat->frozen.empty()) return;
  chat->frozen = e.text();
  add_system_message(a.chats, id,
                     "A change to this group broke the group rules, so this device didn't apply "
                     "it (" +
                         e.text() + "). Re-create the group to keep changing who's in it.");
  updates.push_back(EvChatEvent{id});
}

// The note is written once per wait. undecided_since holds the time of the first try and goes back
// to 0 when a commit is applied, after which a new wait is noted again.
void mark_undecided(AccountState& a, lv::ByteView group, const lv::Error& e,
                    std::vector<ClientEvent>& updates) {
  std::string id;
  Chat* chat = chat_of_group(a, group, &id);
  if (!chat || chat->undecided_since != 0) return;
  chat->undecided_since = server_now();
  add_system_message(a.chats, id,
                     "A change to this group can't be checked yet (" + e.text() +
                         "), so this device is waiting to apply it, and can't follow the group "
                         "until then. Lorvane keeps trying.");
  updates.push_back(EvChatEvent{id});
}

// Writes the notes on admins and hub that follow from the old and new record. Joins and removals
// are left to member_notes, so a commit that only moved `since` adds no message here, just the
// chat event.
void note_extension_change(AccountState& a, const std::string& chat_id, const CommitChange& c,
                           const GroupExtension& now, std::vector<ClientEvent>& updates) {
  const GroupExtension& old = c.old_extension;
  std::string name = c.committer == a.id ? "You" : at(a, c.committer);
  bool was_admin = contains(old.admins, c.committer);
  for (const std::string& id : now.admins) {
    if (contains(old.admins, id)) continue;
    // Only an admin can name another one. When the sender wasn't an admin, check_commit_rules let
    // the new admin pass as the successor of the last one who left, so the note names nobody as
    // the cause.
    if (was_admin) {
      add_system_message(a.chats, chat_id, name + " made " + display_person(a, id) + " an admin");
    } else {
      std::string note = display_person(a, id) + " is now an admin";
      if (auto pos = note.find("you is"); pos != std::string::npos) note.replace(pos, 6, "You are");
      add_system_message(a.chats, chat_id, std::move(note));
    }
  }
  std::vector<MemberDevice> removed;
  removed.reserve(c.removed.size());
  for (const RemovedDevice& r : c.removed) removed.push_back({r.account_id, r.device_key});
  PersonSet after = people_of(members_after(c.members_before, removed, c.added));
  for (const std::string& id : old.admins) {
    // An admin who left the group gets the note about leaving instead, and someone who gave up
    // their own admin role gets none.
    if (contains(now.admins, id) || !after.contains(id) || id == c.committer) continue;
    add_system_message(a.chats, chat_id,
                       name + " removed " + display_person(a, id) + " as an admin");
  }
  if (now.hub != old.hub)
    add_system_message(a.chats, chat_id, name + " moved this group to " + now.hub);
  updates.push_back(EvChatEvent{chat_id});
}

// A commit that removed this device left none of the group's state behind
// (the membership layer deletes it). The group chat lets go of the id too and
// keeps its messages: like a chat whose group never arrived, it waits for a
// Welcome, so whoever adds the person back brings this device in again. A
// chat still holding a group never takes a Welcome. Direct chats come back
// by a restart instead, which gives them a group of their own.
void forget_removed_group(Chat& chat) {
  if (chat.kind == ChatKind::group) chat.group.reset();
}

}  // namespace

// Applies a commit the hub put in order, at time T. Success doesn't always mean the group moved: a
// commit that breaks a rule freezes the chat and still returns success, while one that can't be
// checked yet is returned as an error. Events for the caller are added to `updates`.
lv::Status apply_commit(AccountState& a, lv::ByteView group, lv::ByteView commit, uint64_t t,
                        std::vector<ClientEvent>& updates) {
  MlsStorage& storage = storage_of(a);
  const mls::Group current = LV_TRY(load_mls_group(storage, group));
  // Read before anything is merged, because the chat's applied list is keyed by the epoch a commit
  // was made in, not the one it leads to.
  const uint64_t epoch = current.epoch().value;
  // An own commit left pending (a crash after its POST, an answer that
  // couldn't be read) is settled by the commit the hub took for its epoch:
  // ours is merged, any other replaces it.
  if (const auto& pending = current.pending_commit()) {
    const Key32 hash = sha256_key(commit);
    // The hub gave back this device's own commit. It's merged from the pending state and not
    // processed as a message, because an MLS member doesn't process its own commit; the
    // bookkeeping is the one publish_commit would have done.
    if (sha256_key(pending->message) == hash) {
      LV_CHECK(merge_pending_commit(storage, group));
      std::string chat_id;
      if (Chat* chat = chat_of_group(a, group, &chat_id)) {
        chat->fail_since = 0;
        chat->undecided_since = 0;
        record_applied(*chat, epoch, hash);
        updates.push_back(EvChatEvent{chat_id});
      }
      return {};
    }
    LV_CHECK(clear_pending_commit(storage, group));
  }
  // The rules run as a callback on the staged change, so a refusal comes before the merge and
  // leaves the group in its old epoch.
  auto outcome = process_mls_message(storage, commit, [&](const CommitChange& change) {
    return check_commit_rules(a, t, change);
  });
  if (!outcome.ok()) {
    const lv::Error& e = outcome.error();
    if (is_rule_broken(e)) {
      freeze_for_broken_rule(a, group, e, updates);
      return {};
    }
    if (is_undecided(e)) {
      // The error is returned, unlike for a broken rule, so the caller knows this commit is still
      // waiting.
      mark_undecided(a, group, e, updates);
      return std::move(outcome).error();
    }
    if (Chat* chat = chat_of_group(a, group); chat && chat->fail_since == 0)
      chat->fail_since = server_now();
    return std::move(outcome).error();
  }
  const MlsOutcome::Commit* merged = outcome->commit();
  if (!merged) return lv::err("expected a commit");
  const CommitChange& c = merged->change;

  std::string chat_id;
  Chat* chat = chat_of_group(a, group, &chat_id);
  // The group has moved on, but no chat shows it, so there's nothing to write notes into.
  if (!chat) return {};
  chat->fail_since = 0;
  chat->undecided_since = 0;
  record_applied(*chat, epoch, sha256_key(commit));

  std::vector<MemberDevice> removed;
  removed.reserve(c.removed.size());
  for (const RemovedDevice& r : c.removed) removed.push_back({r.account_id, r.device_key});
  // The merged group holds exactly these members and the staged record, so
  // the notes need not read the group back from the storage.
  const std::vector<MemberDevice> now_members = members_after(c.members_before, removed, c.added);
  PersonSet before = people_of(c.members_before);
  PersonSet after = people_of(now_members);

  // People who aren't in the account's peers are marked for device sync. For newcomers the account
  // chain is fetched as well; if that fails the commit stays applied.
  for (const std::string& p : after) {
    if (p == a.id || a.peers.contains(p)) continue;
    if (!before.contains(p)) (void)find_account_chain(a, p);  // for the handle in notes
    a.runtime.device_sync_due.insert(p);
  }
  // Marks the messages about adding a person as done once that person came in with this commit.
  // Those of people who were already in are left alone.
  for (StoredMessage& m : chat->messages) {
    if (m.add_who().empty() || !after.contains(m.add_who())) continue;
    if (before.empty() || !before.contains(m.add_who())) m.extras.change().add_state = "added";
  }

  std::map<std::string, std::string> removals;
  // One entry per account, although an account may lose several devices in one commit; the last
  // removal listed decides whom the note names.
  for (const RemovedDevice& r : c.removed) removals[r.account_id] = r.by;
  if (auto ev = member_notes(a, group, c.new_extension.kind, c.members_before, now_members,
                             c.committer, &removals))
    updates.push_back(std::move(*ev));

  // This compares whole records, so a join alone, which changes `since`, already counts as a
  // change; note_extension_change then sorts out what's worth a message.
  if (!same_group_extension(c.old_extension, c.new_extension))
    note_extension_change(a, chat_id, c, c.new_extension, updates);

  // Looked up again, as the notes above were written through a.chats and the earlier pointer
  // shouldn't be relied on after that.
  chat = a.chats.change(chat_id);
  if (!chat) return {};
  if (after.contains(a.id)) {
    // Only this device went; the account is still in the group with others. There's no server call
    // and no "removed you" message, as the device note already told of it.
    if (c.self_removed) {
      chat->left = true;
      forget_removed_group(*chat);
      updates.push_back(EvChatEvent{chat_id});
    } else if (chat->leaving) {
      (void)send_leave_proposal(a, group);
    }
    return {};
  }
  // Kept aside because unregister_and_mark_left clears the flag. Someone who asked to leave needs
  // no message that they were removed.
  bool was_leaving = chat->leaving;
  unregister_and_mark_left(a, chat_id, group);
  if ((chat = a.chats.change(chat_id))) forget_removed_group(*chat);
  if (!was_leaving) {
    for (const RemovedDevice& r : c.removed) {
      // The first own device in the list decides the wording, and one message is enough for
      // however many devices went.
      if (r.account_id != a.id) continue;
      add_system_message(a.chats, chat_id,
                         r.by == a.id ? "You left the group from another device"
                                      : at(a, r.by) + " removed you from the group");
      break;
    }
  }
  updates.push_back(EvChatEvent{chat_id});
  return {};
}

// Must run before a new own commit is built. Afterwards the group has no pending commit, or an
// error says that couldn't be reached.
lv::Status settle_pending_commit(AccountState& a, lv::ByteView group) {
  MlsStorage& storage = storage_of(a);
  if (!LV_TRY(load_mls_group(storage, group)).pending_commit()) return {};
  // The hub's list says whether it took the commit: apply_commit merges it
  // then. A commit the hub doesn't have never reached it, and never will.
  std::vector<ClientEvent> updates;
  // If the hub's list can't be had, the error goes up and the commit stays pending. Clearing it
  // then could drop a commit the hub took, and with it the keys of the new epoch.
  LV_CHECK(catch_up_commits(a, group, updates));
  // Loaded afresh, as catching up may have merged or replaced the commit in the storage.
  if (LV_TRY(load_mls_group(storage, group)).pending_commit())
    LV_CHECK(clear_pending_commit(storage, group));
  return {};
}

// Compares a commit the hub hands out for a past epoch with the hash of the one applied here. A
// hub puts one commit in each epoch, so a second, different one means members have been split; the
// chat is frozen and the person alerted.
void detect_hub_equivocation(AccountState& a, lv::ByteView group, uint64_t epoch,
                             lv::ByteView commit, std::vector<ClientEvent>& updates) {
  std::string chat_id;
  Chat* chat = chat_of_group(a, group, &chat_id);
  if (!chat) return;
  auto entry = std::find_if(chat->applied.begin(), chat->applied.end(),
                            [&](const auto& e) { return e.first == epoch; });
  // An epoch that's no longer among the recorded ones can't be compared, so nothing is concluded
  // from it. The same hash is just the same commit delivered again.
  if (entry == chat->applied.end()) return;
  if (entry->second == sha256_key(commit)) return;
  if (!chat->frozen.empty()) return;
  chat->frozen = "the group's hub gave members different changes for the same step";
  std::string hub;
  if (auto ext = load_group_extension(storage_of(a), group); ext.ok()) hub = ext->hub;
  add_system_message(a.chats, chat_id,
                     hub +
                         ", the server that orders this group's changes, sent different members "
                         "different changes. This device stopped following them. Re-create the "
                         "group to keep changing who's in it.");
  a.runtime.events.push_back(EvAccountAlert{
      "alarm", hub + " gave members of \u201c" + chat_title(a, chat_id) +
                   "\u201d different changes to the group. Re-create it, so it's ordered by "
                   "another server."});
  updates.push_back(EvChatEvent{chat_id});
}

// ---- Joining and leaving

lv::Status switch_chat_group(AccountState& a, const std::string& chat_id, lv::ByteView group) {
  Chat* chat = a.chats.change(chat_id);
  if (!chat) return lv::err("no such chat");
  // The old id is moved out before the new one goes in, since it's needed for the unregister call
  // below. The chat entry stays, and with it the messages.
  std::optional<lv::Bytes> old = std::move(chat->group);
  chat->group = lv::to_bytes(group);
  // These flags describe the old group. Left in place they would keep next_group_with_person from
  // ever handing out the new one.
  chat->left = chat->leaving = false;
  chat->frozen.clear();
  chat->fail_since = chat->undecided_since = 0;
  chat->successor.reset();
  // The switch is already made here, so the server's answer is ignored: a failed call must not
  // bring the old group back.
  if (old)
    (void)call_client_api(a.session, "POST", "groups/unregister",
                          build_one_member_object("group", JsonValue::bytes(std::move(*old))));
  return {};
}

// The chat is marked left whether or not the server could be reached, so leaving also works
// offline. `leaving` ends here, which is why apply_commit reads it first.
void unregister_and_mark_left(AccountState& a, const std::string& chat_id, lv::ByteView group) {
  (void)call_client_api(a.session, "POST", "groups/unregister",
                        build_one_member_object("group", JsonValue::bytes(lv::to_bytes(group))));
  if (Chat* chat = a.chats.change(chat_id)) {
    chat->left = true;
    chat->leaving = false;
  }
}

namespace {

// Returns the reason not to link two groups, worded to fit after "but" in the message of
// welcome_into_chat, or none when the person was in the old one.
std::optional<std::string> missing_person_note(const PersonSet& set, const AccountState& a,
                                               const std::string& person) {
  if (set.contains(person)) return std::nullopt;
  return at(a, person) + " wasn't in it";
}

// Takes in a group of exactly two people, this account and one other, as the chat with that
// person. It becomes a new chat, fills one that had no group, or restarts one that did. The checks
// come before the first change to contacts or chats, so a refused Welcome leaves both as they
// were.
lv::Result<std::optional<ClientEvent>> welcome_into_direct_chat(AccountState& a, lv::ByteView group,
                                                                const GroupExtension* ext,
                                                                bool by_self,
                                                                const std::string& from) {
  PersonSet people = LV_TRY(group_people(a, group));
  std::optional<std::string> peer;
  // Takes the first person who isn't this account; the size check below makes sure there's no
  // second one.
  for (const std::string& p : people)
    if (p != a.id) {
      peer = p;
      break;
    }
  if (!peer) return lv::err("group has no other member");
  // Its two people's devices and nobody else's: a third person would read
  // the chat while it still shows who's verified. Later commits may add
  // only people `since` names, so it must name no one else either.
  if (people.size() != 2 || !people.contains(a.id)) return third_person_in_direct_chat();
  if (ext)
    for (const auto& [p, epoch] : ext->since)
      if (p != a.id && p != *peer) return third_person_in_direct_chat();
  // Only the other person themself, or another device of this account, may
  // open a direct chat; and a Welcome never lifts a block.
  if (!by_self && *peer != from) return lv::err("a direct chat from someone who isn't in it");
  auto contact = a.peers.find(*peer);
  if (contact != a.peers.end()) {
    if (contact->second.state == ContactState::blocked) return lv::err("that account is blocked");
    // A request waiting here is accepted by this account's own devices,
    // never by its sender starting the chat.
    if (contact->second.state == ContactState::pending_in && !by_self)
      return lv::err("a direct chat from someone whose request isn't accepted");
    // A request that was still open, in either direction, is settled by the chat itself. Requests
    // waiting here get this far only when one of the own devices opened the chat.
    contact->second.state = ContactState::contact;
  } else {
    Contact c;
    auto chain = fetch_account_chain(a, *peer, "", false);
    // The person's id stands in as the handle when the account chain can't be fetched, so an
    // unreachable server doesn't stop the chat.
    c.handle = chain.ok() ? chain->state.handle : *peer;
    c.state = ContactState::contact;
    a.peers.emplace(*peer, std::move(c));
  }
  // Built from the person and not from the group, so a restart lands in the same chat and its
  // messages stay.
  std::string chat_id = "d:" + *peer;
  Chat* chat = a.chats.change(chat_id);
  // The chat already had a group: the new one takes its place, and a message says who restarted
  // it.
  if (chat && chat->group) {
    chat->group = lv::to_bytes(group);
    add_system_message(a.chats, chat_id,
                       (by_self ? std::string("Your other device") : at(a, *peer)) +
                           " restarted this chat. Every device on both sides is in it now.");
    return std::optional<ClientEvent>(EvChatEvent{chat_id});
  }
  if (!chat) {
    Chat fresh;
    fresh.peer = *peer;
    insert_chat(a.chats, chat_id, std::move(fresh));
    chat = a.chats.change(chat_id);
  }
  // Covers both a chat just made and one that was there without a group; either is reported as
  // joined.
  chat->group = lv::to_bytes(group);
  return std::optional<ClientEvent>(EvJoined{chat_id});
}

}  // namespace

// Derived from the group id alone, so the chat of a known group can be found even after it let go
// of its group.
std::string group_chat_id(lv::ByteView group) { return "g:" + lv::base64url_encode(group); }

// Decides which chat a freshly joined group belongs to. Groups go, in this order, into their own
// waiting chat, into the chat they replace if one of the own devices re-created them, or into a
// new chat that may be offered as the old one's successor. `from` is the account the Welcome came
// from.
lv::Result<std::optional<ClientEvent>> welcome_into_chat(AccountState& a, lv::ByteView group,
                                                         bool by_self, const std::string& from) {
  auto ext = load_group_extension(storage_of(a), group);
  if (!ext.ok() || ext->kind != "group")
    return welcome_into_direct_chat(a, group, ext.ok() ? &*ext : nullptr, by_self, from);

  PersonSet people = LV_TRY(group_people(a, group));
  for (const std::string& p : people) {
    if (p == a.id || a.peers.contains(p)) continue;
    a.runtime.device_sync_due.insert(p);
    a.runtime.last_device_sync = 0;
  }
  std::string chat_id = group_chat_id(group);
  if (Chat* chat = a.chats.change(chat_id)) {
    // Its messages, approvals, applied commits and frozen state belong to
    // the group it holds; a Welcome doesn't get to swap that group.
    if (chat->group) return lv::err("that group's chat is in use");
    chat->group = lv::to_bytes(group);
    chat->left = chat->leaving = false;
    // Someone added this person back; a chat that waited for its group on
    // this account's own word (a new device's history) needs no note.
    if (!by_self) add_system_message(a.chats, chat_id, at(a, from) + " added you to this group");
    return std::optional<ClientEvent>(EvChatEvent{chat_id});
  }
  std::optional<std::string> old_id;
  // The link is only the sender's claim. It leads to an old chat by the group it holds or, after a
  // removal, by the id made from the old group; no match means the group is treated as new.
  if (ext->replaces) {
    old_id = find_chat_for_group(a.chats, *ext->replaces);
    // A chat this device was removed from keeps the old group's id only.
    if (const std::string removed = group_chat_id(*ext->replaces);
        !old_id && find_chat(a.chats, removed))
      old_id = removed;
  }
  // Re-creating is for groups: a direct chat taken over by a group would
  // let its members in.
  if (const Chat* old = old_id ? find_chat(a.chats, *old_id) : nullptr;
      old && old->kind != ChatKind::group)
    return rule_broken("it says it replaces a direct chat");
  // One of the own devices made the new group, so there's nothing to ask: the old chat switches
  // over at once and no second chat appears.
  if (by_self && old_id) {
    LV_CHECK(switch_chat_group(a, *old_id, group));
    add_system_message(a.chats, *old_id, "You re-created this group");
    return std::optional<ClientEvent>(EvChatEvent{*old_id});
  }

  Chat fresh;
  fresh.kind = ChatKind::group;
  fresh.group = lv::to_bytes(group);
  insert_chat(a.chats, chat_id, std::move(fresh));
  add_system_message(
      a.chats, chat_id,
      by_self ? "You were added to this group" : at(a, from) + " added you to this group");
  if (!old_id) return std::optional<ClientEvent>(EvJoined{chat_id});

  const Chat* old_chat = find_chat(a.chats, *old_id);
  // Stays empty when the claim holds. Otherwise it becomes the explanation of why the two chats
  // are kept apart.
  std::optional<std::string> reason;
  if (old_chat->left || old_chat->leaving) {
    reason = "you've left that group";
  } else {
    PersonSet old_people =
        old_chat->group ? group_people(a, *old_chat->group).value_or(PersonSet{}) : PersonSet{};
    // The sender and everyone in the new group must have been in the old one. With old members {a,
    // b, c}, a new group {a, b} passes, while {a, d} fails because d wasn't in it. A re-creation
    // may shrink a group but not slip somebody in. Old members that can't be read count as an
    // empty set, so the claim fails.
    reason = missing_person_note(old_people, a, from);
    if (!reason)
      for (const std::string& p : people)
        if ((reason = missing_person_note(old_people, a, p))) break;
  }
  std::string old_title = chat_title(a, *old_id);
  if (!reason) {
    // Only an offer: the old chat keeps its own group until the person switches, and the successor
    // names both the new chat and who made it.
    a.chats.change(*old_id)->successor = std::pair{chat_id, from};
    add_system_message(
        a.chats, *old_id,
        at(a, from) + " re-created this group. Check who's in it before you switch.");
    add_system_message(a.chats, chat_id,
                       "This is a re-creation of \u201c" + old_title +
                           "\u201d. It stays separate until you switch to it there.");
    return std::optional<ClientEvent>(EvChatEvent{*old_id});
  }
  // The claim failed, so the old chat isn't touched and the new one is reported like any group
  // joined for the first time.
  add_system_message(a.chats, chat_id,
                     "This group says it replaces \u201c" + old_title + "\u201d, but " + *reason +
                         ", so it's kept separate.");
  return std::optional<ClientEvent>(EvJoined{chat_id});
}

// In MLS no member can commit its own removal, so leaving means proposing it and waiting for
// another member's commit. The proposals cover the account's devices in the group, not just this
// one. If they can't be delivered they're taken back, so a later try starts afresh.
lv::Status send_leave_proposal(AccountState& a, lv::ByteView group) {
  MlsStorage& storage = storage_of(a);
  mls::Group g = LV_TRY(load_mls_group(storage, group));
  uint32_t own = g.own_leaf().value;
  std::vector<uint32_t> others;
  for (const mls::Member& m : g.members()) {
    if (m.index.value == own) continue;
    auto who = parse_member_credential(m);
    // Leaves whose credential doesn't read, or which name another account, are left alone.
    if (who.ok() && who->account_id == a.id) others.push_back(m.index.value);
  }
  std::vector<lv::Bytes> proposals;
  std::vector<mls::ProposalRef> refs;
  auto self = g.propose_remove(mls::LeafIndex(own));
  if (!self.ok()) return leave_error(std::move(self).error());
  proposals.push_back(std::move(*self));
  // The proposal just made is the last one in the store, so its ref has to be taken before the
  // next is proposed. The refs are what lets a failed send drop these proposals and no others.
  refs.push_back(g.proposal_store().back().ref);
  for (uint32_t leaf : others) {
    auto p = g.propose_remove(mls::LeafIndex(leaf));
    if (!p.ok()) return propose_remove_error(std::move(p).error());
    proposals.push_back(std::move(*p));
    refs.push_back(g.proposal_store().back().ref);
  }
  uint64_t epoch = g.epoch().value;
  // Stored before anything is sent, so the proposals and the ratchet steps they used aren't lost
  // if sending is interrupted.
  LV_CHECK(store_mls_group(storage, g));

  // The own account is among the recipients, so the other devices of this person learn of the
  // proposals too.
  PersonSet people = LV_TRY(group_people(a, group));
  JsonArray deliveries;
  for (lv::Bytes& p : proposals) {
    JsonValue to = JsonValue::array();
    for (const std::string& id : people) to.push_element(JsonValue::text(id));
    deliveries.push_back(json_object({{"id", JsonValue::bytes(lv::random_bytes(16))},
                                      {"kind", json_text("mls")},
                                      {"to", std::move(to)},
                                      {"group", JsonValue::bytes(lv::to_bytes(group))},
                                      {"epoch", json_uint(epoch)},
                                      {"mls", json_text("proposal")},
                                      {"data", JsonValue::bytes(std::move(p))}}));
  }
  // The account's MLS state is saved before the POST as well. After a crash in between, the device
  // still knows what it may have sent and doesn't reuse those keys.
  LV_CHECK(persist_mls_state(a));
  // Every result is read; an answer without any means all were taken.
  auto results = post_deliveries(a.session, std::move(deliveries), true);
  lv::Status sent =
      results.ok() ? all_sent(*results, "leave rejected") : std::move(results).error();
  // On success the proposals stay queued here and wait for a commit that carries them out.
  if (sent.ok()) return sent;
  // Proposals nobody got would keep the group from sending and would be
  // stacked by the next try. Only they go: the ratchets they advanced stay,
  // so their key generations are never used again.
  if (auto kept = load_mls_group(storage, group); kept.ok()) {
    for (const mls::ProposalRef& ref : refs) (void)kept->drop_proposal(ref);
    if (store_mls_group(storage, *kept).ok()) (void)persist_mls_state(a);
  }
  return sent;
}

// ---- Notes

namespace {

// The device notes from the members before and now, into the chat.
std::optional<ClientEvent> device_notes(AccountState& a, const std::string& chat_id,
                                        const std::vector<MemberDevice>& before,
                                        const std::vector<MemberDevice>& now,
                                        const PersonSet* only) {
  // Accounts from both lists are gathered, so one that lost its last device or got its first is
  // looked at too. `only`, when given, narrows the notes to those people.
  PersonSet accounts;
  for (const MemberDevice& m : before) accounts.insert(m.account_id);
  for (const MemberDevice& m : now) accounts.insert(m.account_id);
  std::vector<std::string> notes;
  for (const std::string& id : accounts) {
    if (only && !only->contains(id)) continue;
    // Devices are compared by key and not by number. With {k1, k2} before and {k2, k3} now, the
    // count stays 2, but one removed and one new device are noted.
    std::set<Key32> old_keys, new_keys;
    for (const MemberDevice& m : before)
      if (m.account_id == id) old_keys.insert(m.device_key);
    for (const MemberDevice& m : now)
      if (m.account_id == id) new_keys.insert(m.device_key);
    size_t gone = 0, added = 0;
    for (const Key32& k : old_keys) gone += !new_keys.contains(k);
    for (const Key32& k : new_keys) added += !old_keys.contains(k);
    std::string n_gone = std::to_string(gone), n_added = std::to_string(added);
    if (id == a.id) {
      if (gone == 1) notes.push_back("A device was removed from your account");
      if (gone > 1) notes.push_back(n_gone + " devices were removed from your account");
      if (added == 1) notes.push_back("A new device was added to your account");
      if (added > 1) notes.push_back(n_added + " new devices were added to your account");
    } else {
      std::string who = at(a, id);
      if (gone == 1) notes.push_back("A device of " + who + "'s was removed");
      if (gone > 1) notes.push_back(n_gone + " of " + who + "'s devices were removed");
      if (added == 1) notes.push_back(who + " has a new device");
      if (added > 1) notes.push_back(who + " has " + n_added + " new devices");
    }
  }
  if (notes.empty()) return std::nullopt;
  for (std::string& n : notes) add_system_message(a.chats, chat_id, std::move(n));
  return EvChatEvent{chat_id};
}

// The member notes of a change from `before` to `now` in a group of `kind`.
std::optional<ClientEvent> member_notes(AccountState& a, lv::ByteView group,
                                        const std::string& kind,
                                        const std::vector<MemberDevice>& before,
                                        const std::vector<MemberDevice>& now,
                                        const std::string& committer,
                                        const std::map<std::string, std::string>* removals) {
  // Without a chat there's no place for notes. Chats that aren't groups get device notes only, as
  // their two people don't change.
  std::string chat_id;
  if (!chat_of_group(a, group, &chat_id)) return std::nullopt;
  if (kind != "group") return device_notes(a, chat_id, before, now, nullptr);
  PersonSet old_people = people_of(before);
  PersonSet current = people_of(now);
  std::vector<std::string> notes;
  // The own adds aren't noted here, only those of other people. The removals below follow the same
  // rule.
  if (committer != a.id)
    for (const std::string& p : current)
      if (!old_people.contains(p)) notes.push_back(at(a, committer) + " added " + at(a, p));
  for (const std::string& p : old_people) {
    // The own account's departure is left to apply_commit, which words it for the person themself.
    if (current.contains(p) || p == a.id) continue;
    auto by = removals ? removals->find(p) : std::map<std::string, std::string>::const_iterator{};
    // With no removals given, no entry, or an entry naming the person themself, the note says they
    // left. The null test comes first, because the iterator made without a map must not be
    // compared.
    if (!removals || by == removals->end() || by->second == p) {
      notes.push_back(at(a, p) + " left the group");
    } else if (by->second != a.id) {
      notes.push_back(at(a, by->second) + " removed " + at(a, p));
    }
  }
  for (std::string& n : notes) add_system_message(a.chats, chat_id, std::move(n));
  // Device notes are limited to people who were in before and still are. Otherwise a newcomer's
  // devices would be noted as new ones on top of the note that they were added.
  PersonSet both;
  for (const std::string& p : old_people)
    if (current.contains(p)) both.insert(p);
  auto devices = device_notes(a, chat_id, before, now, &both);
  if (notes.empty() && !devices) return std::nullopt;
  return EvChatEvent{chat_id};
}

}  // namespace

// Call this after the change is merged: `before` is the list kept from earlier, such as the one
// commit_own_change returns, and the present members are read from the storage here. If they can't
// be read, nothing is noted.
std::optional<ClientEvent> announce_device_changes(AccountState& a, lv::ByteView group,
                                                   const std::vector<MemberDevice>& before,
                                                   const PersonSet* only) {
  auto now = list_group_members(storage_of(a), group);
  std::string chat_id;
  if (!now.ok() || !chat_of_group(a, group, &chat_id)) return std::nullopt;
  return device_notes(a, chat_id, before, *now, only);
}

// The counterpart of the notes in apply_commit for changes where no CommitChange is at hand; kind
// and present members are read from the stored group instead, so the merge has to come first.
std::optional<ClientEvent> announce_member_changes(
    AccountState& a, lv::ByteView group, const std::vector<MemberDevice>& before,
    const std::string& committer, const std::map<std::string, std::string>* removals) {
  auto ext = load_group_extension(storage_of(a), group);
  if (!ext.ok()) return std::nullopt;
  auto now = list_group_members(storage_of(a), group);
  if (!now.ok()) return std::nullopt;
  return member_notes(a, group, ext->kind, before, *now, committer, removals);
}

// ---- Add approvals and group details

void set_message_add_state(ChatMap& chats, std::string_view chat_id, std::string_view message,
                           std::string state) {
  // A chat or message that's gone by now is passed over without an error.
  Chat* chat = chats.change(chat_id);
  if (!chat) return;
  if (StoredMessage* m = find_message(chat->messages, message))
    m->extras.change().add_state = std::move(state);
}

// Adds a person on an admin's approval and returns the members before the change. Packages that
// don't read are left out here, since commit_own_change would fail the whole Add over a single
// one; the person then joins with the devices that are ready.
lv::Result<std::vector<MemberDevice>> commit_approved_add(
    AccountState& a, lv::ByteView group, const std::vector<lv::Bytes>& key_packages,
    const std::string& approval_id, const JsonValue& approval, uint64_t exp) {
  OwnChange change;
  for (const lv::Bytes& kp : key_packages)
    if (read_claimed_key_package(kp).ok()) change.key_packages.push_back(kp);
  // A commit that adds nobody would spend the approval for nothing.
  if (change.key_packages.empty()) return lv::err("no devices to add yet");
  // Runs after commit_own_change cleared the old approval and pruned the used ones, so both
  // entries reach the commit. approval_id has to be the base64url form of the approval's request,
  // because that's what receivers look for among the newly used ids.
  change.edit = [&](GroupExtension& next) -> lv::Status {
    next.approval = clone_json_value(approval);
    next.used[approval_id] = exp;
    return {};
  };
  return LV_TRY(commit_own_change(a, group, change)).before;
}

// Sends the chat's present name, topic and picture to the group in one message, not just what
// changed. A group without a chat sends nothing and counts as success.
lv::Status send_group_meta(AccountState& a, lv::ByteView group) {
  Chat* chat = chat_of_group(a, group);
  if (!chat) return {};
  // Stays a default value when the chat has no picture, and the "avatar" member is written all the
  // same.
  JsonValue avatar;
  if (chat->picture)
    avatar = json_object({{"mime", json_text(chat->picture->mime)},
                          {"data", JsonValue::bytes(chat->picture->bytes)}});
  JsonValue content = json_object({{"t", json_text("group-meta")},
                                   {"ts", json_uint(server_now())},
                                   {"name", json_text(chat->name)},
                                   {"topic", json_text(chat->topic)},
                                   {"avatar", std::move(avatar)}});
  return send_app_message(a, group, content, false);
}

}  // namespace lorvane
