/*
 * Carries out the contact, profile, presence and verification commands for the signed-in account.
 * A row reads its arguments, gets the account through signed_in, hands the work to the client
 * functions and shapes their result as JSON; a failing step ends the row with that step's error
 * unless the row handles it itself. The rows share the account's state: contacts in peers, homes
 * in known_accounts, groups in chats, and the stored presence. Where a row changes contacts after
 * a request, the request has to succeed first.
 */
#include "app/contacts.h"

#include <optional>
#include <string>
#include <string_view>

#include "api.h"
#include "app.h"
#include "client/contacts.h"
#include "client/handles.h"
#include "client/profiles.h"
#include "client/session.h"
#include "client/store.h"
#include "client/verify.h"
#include "json.h"
#include "lv/crypto.h"
#include "signed.h"
#include "text.h"

namespace lorvane {

using nlohmann::json;

// Works from handle to id and home, from there to the account's chain, then finds an invite, signs
// the request and posts it. The contact is recorded last, so a failure on the way leaves no
// pending entry behind.
lv::Result<json> add_row(Client& client, const json& args) {
  const std::string_view text = LV_TRY(required_string_arg(args, "code"));
  AccountState& a = *LV_TRY(signed_in(client));
  ParsedInvite parsed = LV_TRY(parse_invite_code(text));
  const std::string& handle = parsed.handle;

  // The handle before "::" may hold any character: one escaped path segment.
  JsonValue resolved =
      LV_TRY(call_client_api(a.session, "GET", "resolve/" + escape_url_component(handle)));
  std::string id = LV_TRY(json_get_text(resolved, "id"));
  std::string home = LV_TRY(json_get_text(resolved, "home"));
  // The resolved id is only a claim about the handle. The account's own chain has to name the same
  // handle, or the request would go to an account that doesn't go by it.
  FetchedChain chain = LV_TRY(fetch_account_chain(a, id, home, false));
  if (chain.state.handle != handle)
    return lv::err(handle + " doesn't point back at itself; refusing to add it");

  std::string invite;
  if (parsed.code) {
    invite = *parsed.code;
  } else {
    // fetch_profile is given only the id, so the home just resolved is noted under that id first.
    // The note stays even if the add fails later.
    a.known_accounts[id].home = home;
    // The last argument asks for a refresh, so that the invite comes from the current profile. A
    // failed fetch, a missing profile and an empty invite all end in the same message.
    auto profile = fetch_profile(a, id, true);
    if (!profile.ok() || !*profile || (*profile)->invite.empty())
      return lv::err("@" + handle +
                     " doesn't publish an invite code. Ask them for one, and add them with @" +
                     handle + "::CODE");
    invite = (*profile)->invite;
  }

  // Random per request, so two requests to the same account with the same time still differ.
  Key16 nonce{};
  lv::random_fill(nonce);
  JsonValue record = json_object({{"from", json_text(a.id)},
                                  {"to", json_text(id)},
                                  {"ts", json_uint(server_now())},
                                  {"nonce", json_bytes16(nonce)},
                                  {"invite", json_text(invite)}});
  SignedEnvelope request = LV_TRY(sign_object("contact-request", record, a.device));
  // Has to succeed before the contact is recorded below.
  LV_TRY(call_client_api(a.session, "POST", "contacts/request",
                         build_one_member_object("request", envelope_to_json(request))));
  // A known account (even one whose request is waiting here) keeps its state.
  a.peers.try_emplace(id, Contact{handle, std::nullopt, ContactState::pending_out});
  // The added account's own direct chat id, whatever else shares its handle.
  return json("d:" + id);
}

lv::Result<json> create_invite_row(Client& client, const json& args) {
  // Without a number the limit check is skipped and none is passed on. With one, 9007199254740991
  // still passes and 9007199254740992 is refused here, before any request.
  std::optional<uint64_t> uses = uint_arg(args, "uses");
  // The homeserver's JSON carries integers up to 2^53 - 1 only.
  if (uses && *uses > static_cast<uint64_t>(kJsonMaxInteger))
    return lv::err("an invite can be used at most 9007199254740991 times");
  bool is_public = bool_arg(args, "public");
  AccountState& a = *LV_TRY(signed_in(client));
  return json(LV_TRY(create_invite_code(a, uses, is_public)));
}

lv::Result<json> unblock_row(Client& client, const json& args) {
  const std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  AccountState& a = *LV_TRY(signed_in(client));
  // The chat leads to a handle and the handle to the contact; the id found there is what the
  // request and the erase below use.
  std::string handle = LV_TRY(resolve_direct_chat(a, chat));
  FoundContact found = LV_TRY(find_contact(a, handle));
  if (found.contact.state != ContactState::blocked)
    return lv::err(found.contact.handle + " isn't blocked");
  // If this fails the row returns here, and the contact stays recorded as blocked.
  LV_TRY(call_client_api(a.session, "POST", "contacts/unblock",
                         json_object({{"id", json_text(found.id)}})));
  // Unblocked means unknown again: reaching them takes a new add.
  a.peers.erase(found.id);
  return json(nullptr);
}

lv::Result<json> verify_qr_row(Client& client, const json&) {
  AccountState& a = *LV_TRY(signed_in(client));
  // The text too: a computer without a camera shows it to copy or type.
  return json{{"qr", LV_TRY(qr_code_svg(a.id))}, {"text", a.id}};
}

// Answers the profile of the given id, or the own one when the id is missing or "me".
lv::Result<json> profile_row(Client& client, const json& args) {
  bool refresh = bool_arg(args, "refresh");
  AccountState& a = *LV_TRY(signed_in(client));
  std::string id(optional_string_arg(args, "id").value_or("me"));
  if (id == "me") id = a.id;
  // The result has two layers: a failed fetch falls back to the cache, while a successful fetch
  // that found no profile gives null without asking the cache.
  auto fetched = fetch_profile(a, id, refresh);
  // The profile shows what is known even when the homeserver can't be asked.
  std::optional<ProfileRecord> record = fetched.ok() ? std::move(*fetched) : cached_profile(a, id);
  if (!record) return json(nullptr);
  return profile_view(a, id, *record);
}

lv::Result<json> avatar_row(Client& client, const json& args) {
  AccountState& a = *LV_TRY(signed_in(client));
  std::string id(LV_TRY(required_string_arg(args, "id")));
  if (id == "me") id = a.id;
  // Only a group answers from the chat itself. An id that matches no chat, or a chat of another
  // kind, goes on to the profile picture below.
  if (auto chat = a.chats.find(id); chat != a.chats.end() && chat->second.kind == ChatKind::group) {
    const auto& picture = chat->second.picture;
    // Only image types reach the web view as data URLs.
    if (!picture || !is_picture_type(picture->mime)) return json(nullptr);
    return json(picture_data_url(picture->mime, lv::view(picture->bytes)));
  }
  // A failed lookup is an error to the caller; null means the lookup worked and there is no
  // picture.
  std::optional<Picture> picture = LV_TRY(profile_avatar(a, id));
  if (!picture) return json(nullptr);
  return json(picture_data_url(picture->mime, lv::view(picture->bytes)));
}

lv::Result<json> publish_profile_row(Client& client, const json& args) {
  // Read before the sign-in check, so a malformed avatar is reported even without an account.
  AvatarArg avatar = LV_TRY(avatar_arg(args));
  AccountState& a = *LV_TRY(signed_in(client));
  ProfileChange change;
  // A missing name or bio is published as empty text. Only the picture has a "keep" choice, so a
  // caller must send the name and bio it wants to retain.
  change.name = std::string(optional_string_arg(args, "name").value_or(""));
  change.bio = std::string(optional_string_arg(args, "bio").value_or(""));
  change.links = texts_arg(args, "links");
  // Translates the argument's choice into the client's own enum, one case each; a new choice needs
  // a case here and in ProfileChange.
  switch (avatar.change) {
    case AvatarArg::Change::keep:
      change.picture = ProfileChange::Picture::keep;
      break;
    case AvatarArg::Change::remove:
      change.picture = ProfileChange::Picture::remove;
      break;
    case AvatarArg::Change::set:
      change.picture = ProfileChange::Picture::set;
      break;
  }
  // Moved along for each choice; change.picture says how the picture is to be treated.
  change.mime = std::move(avatar.mime);
  change.data = std::move(avatar.data);
  change.public_invite = bool_arg(args, "public_invite");
  // The view is built from the record this returns, not from the arguments.
  ProfileRecord record = LV_TRY(publish_profile(a, change));
  return profile_view(a, a.id, record);
}

lv::Result<json> my_presence_row(Client& client, const json&) {
  AccountState& a = *LV_TRY(signed_in(client));
  return json{{"state", a.presence.state}, {"status", a.presence.status}};
}

// Maps the shown state to JSON. The same text field holds the code in one state and the reason in
// another, so it goes out as "code" or "why" accordingly.
lv::Result<json> verify_status_row(Client& client, const json& args) {
  const std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  AccountState& a = *LV_TRY(signed_in(client));
  bool retry = verify_round_state(a.rounds, chat);
  ShownVerifyCode shown = shown_verify_code(a, chat);
  switch (shown.state) {
    case ShownVerifyCode::State::none:
      return json(nullptr);
    case ShownVerifyCode::State::waiting:
      return json{{"state", "waiting"}, {"retry", retry}};
    case ShownVerifyCode::State::code:
      return json{{"state", "code"}, {"code", shown.text}, {"retry", retry}};
    case ShownVerifyCode::State::failed:
      break;
  }
  // Reached only from the failed case, which breaks out of the switch; the other cases return
  // inside it. This answer carries no retry flag.
  return json{{"state", "failed"}, {"why", shown.text}};
}

lv::Result<json> confirm_verify_row(Client& client, const json& args) {
  const std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  // Required, so a missing answer is an error and can't pass for a yes or a no.
  const bool matches = LV_TRY(required_bool_arg(args, "matches"));
  AccountState& a = *LV_TRY(signed_in(client));
  // The code is handed on as an optional, so leaving it out stays distinct from sending an empty
  // one.
  LV_CHECK(confirm_verify(a, chat, matches, optional_string_arg(args, "code")));
  return json(nullptr);
}

namespace {

// {chat*} -> null: the operation on the signed-in account and that chat.
lv::Result<json> chat_operation(Client& client, const json& args,
                                lv::Status (*operation)(AccountState&, std::string_view)) {
  const std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  AccountState& a = *LV_TRY(signed_in(client));
  LV_CHECK(operation(a, chat));
  return json(nullptr);
}

}  // namespace

lv::Result<json> start_verify_row(Client& client, const json& args) {
  return chat_operation(client, args, start_verify);
}

// The lambda captures nothing, so it converts to the plain function pointer that chat_operation
// takes.
lv::Result<json> cancel_verify_row(Client& client, const json& args) {
  return chat_operation(
      client, args, [](AccountState& a, std::string_view chat) { return cancel_verify(a, chat); });
}

lv::Result<json> verify_scanned_row(Client& client, const json& args) {
  const std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  const std::string_view scanned = LV_TRY(required_string_arg(args, "scanned"));
  AccountState& a = *LV_TRY(signed_in(client));
  return json(LV_TRY(verify_scanned(a, chat, scanned)));
}

lv::Result<json> set_presence_row(Client& client, const json& args) {
  // Checked before the arguments here, so without an account the sign-in error comes first even if
  // the state is missing too.
  AccountState& a = *LV_TRY(signed_in(client));
  const std::string_view state = LV_TRY(required_string_arg(args, "state"));
  // A missing status is sent as empty text; the stored one is not reused.
  const std::string_view status = optional_string_arg(args, "status").value_or("");
  LV_CHECK(send_presence(a, state, status, bool_arg(args, "auto")));
  return json(nullptr);
}

lv::Result<json> resume_presence_row(Client& client, const json&) {
  AccountState& a = *LV_TRY(signed_in(client));
  // A copy, because send_presence works on the account that holds the original texts and could
  // change them while still reading its arguments.
  const Presence stored = a.presence;
  // The final true is the flag that set_presence_row takes from "auto".
  LV_CHECK(send_presence(a, stored.state, stored.status, true));
  return json(nullptr);
}

lv::Result<json> presence_frame_row(Client& client, const json& args) {
  const json* frame = any_arg(args, "frame");
  AccountState& a = *LV_TRY(signed_in(client));
  // A missing frame and a null one are both treated as an empty object.
  JsonValue value = LV_TRY(json_from_bridge(frame && !frame->is_null() ? *frame : json::object()));
  std::optional<ClientEvent> event = LV_TRY(apply_presence_frame(a, value));
  std::vector<ClientEvent> events;
  // One frame yields at most one event, but the answer is a list in either case.
  if (event) events.push_back(std::move(*event));
  return json(events_to_updates(std::move(events)));
}

lv::Result<json> check_handle_row(Client& client, const json& args) {
  const std::string_view handle = LV_TRY(required_string_arg(args, "handle"));
  AccountState& a = *LV_TRY(signed_in(client));
  return handle_check_json(LV_TRY(check_handle(a, handle)));
}

lv::Result<json> set_handle_row(Client& client, const json& args) {
  const std::string_view handle = LV_TRY(required_string_arg(args, "handle"));
  AccountState& a = *LV_TRY(signed_in(client));
  // Has to succeed before me_reply reads the account, so the reply describes the account after the
  // change.
  LV_CHECK(set_handle(a, handle));
  return me_reply(a);
}

lv::Result<json> handle_records_row(Client& client, const json& args) {
  const std::string_view handle = LV_TRY(required_string_arg(args, "handle"));
  AccountState& a = *LV_TRY(signed_in(client));
  return fetch_handle_records(a, handle);
}

}  // namespace lorvane
