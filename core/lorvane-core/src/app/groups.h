// The group commands: creating groups, adding people and answering add
// requests, name, topic and picture, moving the hub, removing people and
// admins, leaving, re-creating a group and following or ignoring a
// re-creation, and restarting a direct chat. Each own change is one commit
// through commit_own_change; a command that sends changes the chat for good
// only once the homeserver took the delivery, and puts back what
// it changed when it didn't. Also the readers of the commands' inputs.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/chats.h"
#include "client/mod.h"
#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane {

inline constexpr size_t kMaxGroupNameChars = 100;
inline constexpr size_t kMaxGroupTopicChars = 500;
// How many fresh group ids a registration tries when the homeserver answers
// that each is taken; a server that keeps saying so must not hold the
// client's lock forever.
inline constexpr int kGroupIdAttempts = 5;

// ---- Inputs

// The text elements of a JSON array in their order; anything else (also a
// value that is no array) is skipped.
std::vector<std::string> string_list_arg(const nlohmann::json& list);

struct GroupChatRef {
  std::string chat;
  lv::Bytes group;
};
// A group chat that commands may change: "no such chat", "that's a direct
// chat, not a group", "you left this group", "this device isn't in that
// group yet".
lv::Result<GroupChatRef> open_group_chat(const AccountState& account, std::string_view chat);
// A person of the group by account id or shown handle (any leading "@"s
// dropped, ASCII case ignored for handles); "@{} isn't in this group".
lv::Result<std::string> group_person_arg(const AccountState& account, lv::ByteView group,
                                         std::string_view who);
// The account id of an accepted contact, given by id or handle: "{} isn't a
// contact" (by id), "{} isn't a contact yet" (by handle), or find_contact's
// error.
lv::Result<std::string> contact_to_add(const AccountState& account, std::string_view reference);

// "@" and the shown handle of each id, in the given order.
std::vector<std::string> at_handles(const AccountState& account,
                                    const std::vector<std::string>& ids);

// ---- Commands

// The new chat's id.
lv::Result<std::string> create_group(AccountState& account, std::string_view name,
                                     const std::vector<std::string>& members);
// "added" (an admin's commit) or "requested" (a member's add request).
lv::Result<std::string> add_group_member(AccountState& account, std::string_view chat,
                                         std::string_view who);
lv::Status answer_group_request(AccountState& account, std::string_view chat,
                                std::string_view request, bool approve);

lv::Status set_group_meta(AccountState& account, std::string_view chat,
                          std::optional<std::string_view> name,
                          std::optional<std::string_view> topic);
lv::Status set_group_picture(AccountState& account, std::string_view chat,
                             std::optional<ChatPicture> picture);

lv::Status move_group_hub(AccountState& account, std::string_view chat);

lv::Status remove_group_member(AccountState& account, std::string_view chat, std::string_view who);
lv::Status set_group_admin(AccountState& account, std::string_view chat, std::string_view who,
                           bool on);

lv::Status leave_group(AccountState& account, std::string_view chat);
// One commit making `new_admin` the only admin (the admin re-check of every
// change still applies). No note, no save.
lv::Status hand_admin_commit(AccountState& account, lv::ByteView group,
                             const std::string& new_admin);

// The "@" texts of the old members left out for not being contacts.
lv::Result<std::vector<std::string>> recreate_group(AccountState& account, std::string_view chat);
// The membership change adding the devices of the packages that read (each
// device once). No note, no save.
lv::Status add_people_commit(AccountState& account, lv::ByteView group,
                             const std::vector<lv::Bytes>& key_packages);
lv::Status switch_group(AccountState& account, std::string_view chat);
lv::Status keep_group(AccountState& account, std::string_view chat);

lv::Status restart_chat(AccountState& account, std::string_view chat);

}  // namespace lorvane
