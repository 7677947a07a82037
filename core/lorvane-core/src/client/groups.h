// The group logic on top of the MLS state: the extension every own change
// must lead to, sending commits through the group's hub and recording the
// outcome, the rules every received commit is judged by, add approvals,
// applying received commits and watching the hub for equivocation, joining
// chats by Welcome, the change notes, and the group contents of application
// messages. Everything runs on the caller's thread under the Client lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/chats.h"
#include "client/group_state.h"
#include "client/membership.h"
#include "client/mod.h"
#include "identity.h"
#include "json.h"
#include "lv/bytes.h"
#include "lv/result.h"
#include "signed.h"

namespace lorvane {

// Sorted distinct account ids.
using PersonSet = std::set<std::string>;

inline constexpr size_t kMaxGroupPeople = 25;
inline constexpr size_t kMaxGroupDevices = 250;

// ---- People

// The distinct account ids of the group's members, or the group's load error.
lv::Result<PersonSet> group_people(const AccountState& account, lv::ByteView group);
// The members' account ids plus this account's own id.
PersonSet people_with_self(const AccountState& account, const std::vector<MemberDevice>& members);
// "you" for this account, otherwise "@" and its handle.
std::string display_person(const AccountState& account, const std::string& person);

// The person with the smallest since epoch (missing counts as latest, ties to
// the smaller id); none without people.
std::optional<std::string> longest_standing_member(const std::map<std::string, uint64_t>& since,
                                                   const PersonSet& people);

// The extension after a membership change made in `epoch` (a copy of the old
// one for anything but a group): since pruned to the people after, newcomers
// at epoch + 1, admins pruned, and the longest-standing person when none is
// left.
GroupExtension next_group_extension(const GroupExtension& old, const PersonSet& before,
                                    const PersonSet& after, uint64_t epoch);

// Iterator step over the chats in id order: the group of the next chat after
// `cursor` (a chat id; empty to start) that is live (not left, leaving or
// frozen) and holds the person (every live group for this account's own id).
// `cursor` moves to that chat. Chats whose members don't read are passed over.
std::optional<lv::Bytes> next_group_with_person(const AccountState& account,
                                                const std::string& person, std::string& cursor);

// The person's chain, from this homeserver first and then from every other
// server this client knows of; "couldn't find {}'s account".
lv::Result<ChainState> find_account_chain(AccountState& account, const std::string& person);

// ---- Own commits

// Sends the prepared commit to the hub with its signed "commit-request".
// "sent" merges the pending commit; a refusal or an error reply of the hub
// clears it ("hub rejected the commit: {}"); an answer that never came or
// can't be read leaves it pending for settle_pending_commit. Returns the
// members before the commit.
lv::Result<std::vector<MemberDevice>> send_commit(AccountState& account, lv::ByteView group,
                                                  DeviceCommit& commit,
                                                  const std::vector<std::string>& welcome_to);

// send_commit, then the outcome in the group's chat: on success the failure
// marks are cleared and (epoch, SHA-256 of the commit) recorded (the newest
// 64 kept); a failure sets fail_since once unless the hub said
// "stale-epoch". The hub key's secret half is wiped in every case.
lv::Result<std::vector<MemberDevice>> publish_commit(AccountState& account, lv::ByteView group,
                                                     DeviceCommit commit,
                                                     const std::vector<std::string>& welcome_to);

// What one own change does besides the people it follows from. `edit` is
// the command's own change of the record (admins, hub, an approval and its
// "used" entry); it runs after spent approvals are dropped and `approval` is
// cleared, and before the admins are pruned to the people after.
// `before_publish` sees the built commit before it goes to the hub (a new
// hub has to learn the coming epoch's key first); when it fails, the pending
// commit is dropped and its error returned.
struct OwnChange {
  std::vector<lv::Bytes> key_packages;  // claimed key packages of the devices to add
  std::vector<MemberDevice> remove;     // devices to remove
  std::function<lv::Status(GroupExtension&)> edit;
  std::function<lv::Status(const DeviceCommit&)> before_publish;
};

// The members before and the devices the commit added.
struct OwnChangeResult {
  std::vector<MemberDevice> before;
  std::vector<MemberDevice> added;
};

// One own change of a group's people or record: the people before and after
// (queued Removes count as gone and are carried out by the same commit), the
// group's limits, the extension every member derives for it, one commit
// with the record only when it changed, and publish_commit with the Welcome
// naming the added people and this account. A package that doesn't read
// fails the change; errors before the commit leave everything as it was.
lv::Result<OwnChangeResult> commit_own_change(AccountState& account, lv::ByteView group,
                                              const OwnChange& change);

// ---- Rules

// The judge of a staged commit at the receipt time `t`: nothing, a RuleBroken
// naming the first broken rule, an Undecided when a chain can't be fetched,
// or another error. Changes nothing.
lv::Status check_commit_rules(AccountState& account, uint64_t t, const CommitChange& change);

// Checks an "add-approval" for adding `person` to the group in `epoch` at
// time `t` against the extension before the commit.
lv::Status check_add_approval(AccountState& account, lv::ByteView group, const GroupExtension& ext,
                              const SignedEnvelope& approval, const std::string& person,
                              uint64_t epoch, uint64_t t);

// ---- Received commits

// Judges and merges one commit of the group's current epoch, then brings the
// chat up to date. A broken rule freezes the chat and is absorbed; an
// undecided one marks the chat and is returned.
lv::Status apply_commit(AccountState& account, lv::ByteView group, lv::ByteView commit, uint64_t t,
                        std::vector<ClientEvent>& updates);
// Settles an own commit that an earlier run left pending (killed after its
// POST, or before it): merged when the hub took it, else dropped. Run before
// anything new is sent in the group; the hub's errors are returned.
lv::Status settle_pending_commit(AccountState& account, lv::ByteView group);

// A commit of an epoch already passed must be the one applied for it; a
// different one freezes the chat and raises an alarm. Never fails.
void detect_hub_equivocation(AccountState& account, lv::ByteView group, uint64_t epoch,
                             lv::ByteView commit, std::vector<ClientEvent>& updates);

// ---- Joining and leaving

// "g:" and the group id as unpadded base64url: the chat id of a group chat.
std::string group_chat_id(lv::ByteView group);

// Makes or updates the chat of a group joined by Welcome. A chat that holds
// a group already is never replaced ("that group's chat is in use").
lv::Result<std::optional<ClientEvent>> welcome_into_chat(AccountState& account, lv::ByteView group,
                                                         bool by_self, const std::string& from);
// Points the chat at another group and unregisters the old one; "no such chat".
lv::Status switch_chat_group(AccountState& account, const std::string& chat, lv::ByteView group);
// Unregisters the group (errors ignored) and marks the chat left.
void unregister_and_mark_left(AccountState& account, const std::string& chat, lv::ByteView group);

// Remove proposals for every device of this account in the group, delivered
// in one request; "leave: {}", "propose remove: {}", "leave rejected: {}".
lv::Status send_leave_proposal(AccountState& account, lv::ByteView group);

// ---- Notes

// The notes of a merged commit (people added, removed or gone, and device
// changes); a chat-event when anything was noted.
std::optional<ClientEvent> announce_member_changes(
    AccountState& account, lv::ByteView group, const std::vector<MemberDevice>& before,
    const std::string& committer, const std::map<std::string, std::string>* removals = nullptr);
// The device notes alone, for the accounts in `only` (every account when null).
std::optional<ClientEvent> announce_device_changes(AccountState& account, lv::ByteView group,
                                                   const std::vector<MemberDevice>& before,
                                                   const PersonSet* only);

// ---- Add approvals and group details

// Nothing when the chat or the message isn't there.
void set_message_add_state(ChatMap& chats, std::string_view chat, std::string_view message,
                           std::string state);

// Commits the approved person's devices with the approval written into the
// extension (and spent in "used"), and publishes the commit.
lv::Result<std::vector<MemberDevice>> commit_approved_add(
    AccountState& account, lv::ByteView group, const std::vector<lv::Bytes>& key_packages,
    const std::string& approval_id, const JsonValue& approval, uint64_t exp);

// Sends the chat's name, topic and picture as "group-meta"; nothing without a chat.
lv::Status send_group_meta(AccountState& account, lv::ByteView group);

// ---- Application messages

// Applies one application message's content to the chat: an error (nothing
// stored), nothing, or the update for the web interface. `device` is the
// sending device's key when the message came through its group.
lv::Result<std::optional<ClientEvent>> apply_app_message(
    AccountState& account, const std::string& chat, const std::string& sender, bool own,
    const JsonValue& content, const std::optional<Key32>& device = std::nullopt);

}  // namespace lorvane
