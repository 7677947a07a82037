// The contact, profile, presence and verification commands that the command
// entry carries out itself: adding by invite code or handle, making invite
// codes, unblocking, the own QR code and presence, profiles and pictures, and
// what the user sees of a verification.
#pragma once

#include <nlohmann/json.hpp>

#include "client/mod.h"
#include "lv/result.h"

namespace lorvane {

// {code*} -> "d:" and the added account's id. Sends a signed contact request
// carrying the invite (the given one, else the account's published one) and
// records the account as pending unless it is known already.
lv::Result<nlohmann::json> add_row(Client& client, const nlohmann::json& args);
// {uses: uint, public: bool} -> the invite text.
lv::Result<nlohmann::json> create_invite_row(Client& client, const nlohmann::json& args);
// {chat*} (a direct chat) -> null once the homeserver unblocked the contact,
// which is then forgotten.
lv::Result<nlohmann::json> unblock_row(Client& client, const nlohmann::json& args);
// {} -> {qr}: the own account id as a QR code (SVG).
lv::Result<nlohmann::json> verify_qr_row(Client& client, const nlohmann::json& args);
// {refresh: bool, id?} -> the profile view or null; fetch errors fall back to
// the cached profile.
lv::Result<nlohmann::json> profile_row(Client& client, const nlohmann::json& args);
// {id*} -> a data URL or null; a group chat id answers the group's picture.
lv::Result<nlohmann::json> avatar_row(Client& client, const nlohmann::json& args);
// publish_profile {name, bio, links, avatar, public_invite}: the view of the
// published own profile.
lv::Result<nlohmann::json> publish_profile_row(Client& client, const nlohmann::json& args);
// {} -> {state, status} as last set.
lv::Result<nlohmann::json> my_presence_row(Client& client, const nlohmann::json& args);
// {chat*} -> null, {state "waiting", retry}, {state "code", code, retry} or
// {state "failed", why}.
lv::Result<nlohmann::json> verify_status_row(Client& client, const nlohmann::json& args);
// {chat*, matches: bool!, code?}: with a code, it must still be the one
// shown ("The code changed. Compare the new one.").
lv::Result<nlohmann::json> confirm_verify_row(Client& client, const nlohmann::json& args);
// {chat*} -> null.
lv::Result<nlohmann::json> start_verify_row(Client& client, const nlohmann::json& args);
lv::Result<nlohmann::json> cancel_verify_row(Client& client, const nlohmann::json& args);
// {chat*, scanned*} -> whether the scanned id is the contact's.
lv::Result<nlohmann::json> verify_scanned_row(Client& client, const nlohmann::json& args);

// {state*, status, auto} -> null.
lv::Result<nlohmann::json> set_presence_row(Client& client, const nlohmann::json& args);
// {} -> null: the stored presence sent again.
lv::Result<nlohmann::json> resume_presence_row(Client& client, const nlohmann::json& args);
// {frame} -> [] or [{kind "presence", id}].
lv::Result<nlohmann::json> presence_frame_row(Client& client, const nlohmann::json& args);

// {handle*} -> {handle, points_to, home, problem, source}.
lv::Result<nlohmann::json> check_handle_row(Client& client, const nlohmann::json& args);
// {handle*} -> the me reply after the change.
lv::Result<nlohmann::json> set_handle_row(Client& client, const nlohmann::json& args);
// {handle*} -> {url, file, txt}.
lv::Result<nlohmann::json> handle_records_row(Client& client, const nlohmann::json& args);

}  // namespace lorvane
