// Contacts: finding a contact by handle, the contact behind a direct chat,
// claiming the key packages of another account's devices so that they can be
// added to a group; invite codes ("@handle::code") and the web links that
// carry them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/mod.h"
#include "json.h"
#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane {

struct FoundContact {
  std::string id;
  Contact contact;
};

// The first contact in account-id order whose handle equals the text with
// its leading "@"s dropped and lower-cased; "no contact {} (run sync first?)"
// with that prepared text.
lv::Result<FoundContact> find_contact(const AccountState& account, std::string_view text);

// For "d:" and an account id, the text to show for that account (its
// handle when known); "that's not a chat with one contact" otherwise.
lv::Result<std::string> resolve_direct_chat(const AccountState& account, std::string_view chat);

// Drops the direct chat "d:" + id; when it had a group, POST
// "groups/unregister" for it, whose answer is ignored. No such chat: nothing.
void remove_direct_chat(AccountState& account, std::string_view id);

// The contact find_contact names, in any state: POST "contacts/block", then
// its direct chat removed, the entry blocked without a request.
lv::Status block_contact(AccountState& account, std::string_view text);

// A chat reference as the web interface gives it: a chat's id; else the
// direct chat id "d:" + account id of the contact with that handle (whether
// or not that chat exists yet); else the one group chat whose name equals it
// ignoring ASCII case; else find_contact's error.
lv::Result<std::string> resolve_chat_id(const AccountState& account, std::string_view reference);

// POST "keypackages/claim" {id, group?, devices?}: one key package per device
// that still has one, in the reply's order (maybe fewer than asked, or none).
// An empty device list asks for every device of the account.
lv::Result<std::vector<lv::Bytes>> claim_key_packages(AccountIdentity& account, std::string_view id,
                                                      std::span<const Key32> devices,
                                                      std::optional<lv::ByteView> group);

// ---- Answering and ending a relationship
// Each starts from find_contact's entry, asks the homeserver first and
// changes the map and chats only once it agreed.

// Declines a pending request with a signed decline that names it: "no pending
// request from {}"; "this device didn't see the request; decline it on the
// device that did".
lv::Status decline_contact(AccountState& account, const FoundContact& found);
// Withdraws this account's own request: "no pending request to {}".
lv::Status cancel_contact_request(AccountState& account, const FoundContact& found);

// Ends the relationship in any state: the direct chat goes (its group
// unregistered) and the entry with it.
lv::Status remove_contact(AccountState& account, const FoundContact& found);

// GET "contacts": the homeserver's list merged into the map, each entry's
// handle from its chain (the id when the chain can't be had). Entries the
// list leaves out stay. The caller saves.
lv::Status fetch_contacts(AccountState& account);

// ---- Inbox notices

// A signed contact request with the requester's chain: the requester becomes
// pending-in (a blocked account or a contact stays as it is), their profile
// is refreshed and a contact-request event is queued.
lv::Status apply_contact_request_notice(AccountState& account, const JsonValue& notice,
                                        std::vector<ClientEvent>& events);
// A signed decline: this account's pending request to the decliner ends
// (entry and chat removed, a notice alert queued); otherwise nothing happens.
lv::Status apply_contact_declined_notice(AccountState& account, const JsonValue& notice,
                                         std::vector<ClientEvent>& events);

// ---- Invite codes

// The site that serves invite links: a link is this prefix followed by the
// invite text.
inline constexpr std::string_view kInviteLinkPrefix = "https://invite.lorvane.app/";
inline constexpr size_t kMaxInviteCodeBytes = 64;

struct ParsedInvite {
  std::string handle;               // lower case, without leading "@"
  std::optional<std::string> code;  // case kept
  friend bool operator==(const ParsedInvite&, const ParsedInvite&) = default;
};

// What a user types or pastes into the add field: "@handle::code", the web
// link of one, or a bare handle. "{} isn't a handle"; "{} isn't an invite
// code".
lv::Result<ParsedInvite> parse_invite_code(std::string_view text);
// The web link of an invite text.
std::string invite_web_link(std::string_view invite_text);

// POST "invites/create" {public, uses?}: "@" own handle "::" the new code.
lv::Result<std::string> create_invite_code(AccountIdentity& account, std::optional<uint64_t> uses,
                                           bool is_public);

}  // namespace lorvane
