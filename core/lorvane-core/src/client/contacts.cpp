/*
 * Keeps the account's contacts in step with the server, turns what a user types into contact and
 * chat ids, applies contact notices from the inbox, and reads and makes invite codes. The shared
 * state is account.peers, keyed by account id, and the direct chat stored in account.chats under
 * "d:" plus that id. Blocking, declining, cancelling and removing post to the server first and
 * touch this state only once the call has succeeded, so a failed call leaves both as they were.
 * Notices go the other way: signature, addressee and the sender's device list are checked before a
 * peer entry changes and an event is queued. The request hash stored with a pending contact, by a
 * notice or by the fetched list, is what a later decline sends back.
 */
#include "client/contacts.h"

#include <algorithm>

#include "api.h"
#include "client/profiles.h"
#include "client/session.h"
#include "client/store.h"
#include "identity.h"
#include "platform.h"
#include "signed.h"
#include "text.h"

namespace lorvane {

// Walks the peers for an equal handle, since they are keyed by id. Leading @ signs are dropped and
// the text is lowercased first, so "@Ann.example" finds the handle "ann.example".
lv::Result<FoundContact> find_contact(const AccountState& account, std::string_view text) {
  while (!text.empty() && text.front() == '@') text.remove_prefix(1);
  const std::string wanted = to_lower(text);
  for (const auto& [id, contact] : account.peers)
    if (contact.handle == wanted) return FoundContact{id, contact};
  return lv::err("no contact " + wanted + " (run sync first?)");
}

// Works from the id alone and doesn't look for the chat in account.chats: "d:abc" asks
// handle_for_account about "abc".
lv::Result<std::string> resolve_direct_chat(const AccountState& account, std::string_view chat) {
  if (chat.size() < 2 || !chat.starts_with("d:"))
    return lv::err("that's not a chat with one contact");
  return handle_for_account(account, chat.substr(2));
}

// Does nothing when there is no such chat, so callers needn't check first.
void remove_direct_chat(AccountState& account, std::string_view id) {
  const std::string chat_id = "d:" + std::string(id);
  Chat* chat = account.chats.change(chat_id);
  if (!chat) return;
  // Taken out before the erase, which destroys the chat and its group id with it.
  std::optional<lv::Bytes> group = std::move(chat->group);
  account.chats.erase(chat_id);
  // The server would go on delivering to a group no chat reads.
  if (group)
    (void)call_client_api(account.session, "POST", "groups/unregister",
                          json_object({{"group", JsonValue::bytes(std::move(*group))}}));
}

// Unlike remove_contact, this keeps a peer entry. Its blocked state is what makes
// apply_contact_request_notice drop later requests from the account; with the entry erased, they
// would come through as new ones.
lv::Status block_contact(AccountState& account, std::string_view text) {
  FoundContact found = LV_TRY(find_contact(account, text));
  LV_TRY(call_client_api(account.session, "POST", "contacts/block",
                         json_object({{"id", json_text(found.id)}})));
  remove_direct_chat(account, found.id);
  // The new entry has no request hash: whatever request was pending is over.
  account.peers[found.id] = Contact{found.contact.handle, std::nullopt, ContactState::blocked};
  return {};
}

namespace {

// Folds only A to Z, so bytes outside ASCII must match exactly. 'G' (71) becomes 71 - 65 + 97 =
// 103, which is 'g'.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Tries the readings in a fixed order: an exact chat id, a contact's handle, then a group name
// that exactly one group has. The order decides who is reached, so a new reading must not go ahead
// of the handle.
lv::Result<std::string> resolve_chat_id(const AccountState& account, std::string_view reference) {
  if (find_chat(account.chats, reference)) return std::string(reference);
  // A contact's handle names that contact, whatever a group's admin calls
  // the group: a call or a verification meant for the person must not go
  // to a group named like them.
  if (auto contact = find_contact(account, reference); contact.ok()) return "d:" + contact->id;
  // Two groups of the same name are ambiguous: neither is taken.
  const std::string* named = nullptr;
  size_t matches = 0;
  for (const auto& [id, chat] : account.chats) {
    // An unnamed group is passed over, or an empty reference would match it.
    if (chat.kind != ChatKind::group || chat.name.empty()) continue;
    if (!equal_ignoring_ascii_case(chat.name, reference)) continue;
    // Points at the map's own key, which stays valid because nothing in the loop changes the
    // chats.
    named = &id;
    ++matches;
  }
  if (matches == 1) return *named;
  // The same lookup has already failed above; it is repeated for its error, which becomes the
  // answer both when no group matched and when several did.
  FoundContact found = LV_TRY(find_contact(account, reference));
  return "d:" + found.id;
}

// Asks for key packages of account `id`. The "group" and "devices" members are sent only when
// given, and the result follows the order of the reply. One entry without readable "kp" bytes
// fails the whole claim.
lv::Result<std::vector<lv::Bytes>> claim_key_packages(AccountIdentity& account, std::string_view id,
                                                      std::span<const Key32> devices,
                                                      std::optional<lv::ByteView> group) {
  JsonValue body = JsonValue::map();
  body.push_member("id", json_text(id));
  if (group) body.push_member("group", JsonValue::bytes(lv::to_bytes(*group)));
  if (!devices.empty()) {
    JsonValue list = JsonValue::array();
    for (const Key32& d : devices) list.push_element(json_bytes32(d));
    body.push_member("devices", std::move(list));
  }
  JsonValue reply = LV_TRY(call_client_api(account.session, "POST", "keypackages/claim", body));
  const JsonArray* packages = LV_TRY(json_get_array(reply, "packages"));
  std::vector<lv::Bytes> out;
  out.reserve(packages->size());
  for (const JsonValue& p : *packages) out.push_back(LV_TRY(json_get_bytes(p, "kp")));
  return out;
}

// ---- Answering and ending a relationship

namespace {

// The homeserver's list names states by these texts; any other is skipped.
std::optional<ContactState> contact_state_from_text(std::string_view s) {
  if (s == "pending-out") return ContactState::pending_out;
  if (s == "pending-in") return ContactState::pending_in;
  if (s == "contact") return ContactState::contact;
  if (s == "blocked") return ContactState::blocked;
  return std::nullopt;
}

// For the calls that send nothing but the contact's id. The reply's content is dropped; only
// success or failure matters to the callers.
lv::Status post_contact_id(AccountIdentity& account, const char* op, const std::string& id) {
  LV_TRY(call_client_api(account.session, "POST", op, json_object({{"id", json_text(id)}})));
  return {};
}

}  // namespace

// State and request hash are taken from `found`, not read again from account.peers, so `found`
// must come from a current lookup. The signed body names both accounts and the hash of the request
// it answers, which ties the decline to that one request.
lv::Status decline_contact(AccountState& account, const FoundContact& found) {
  const Contact& c = found.contact;
  if (c.state != ContactState::pending_in) return lv::err("no pending request from " + c.handle);
  if (!c.request)
    return lv::err("this device didn't see the request; decline it on the device that did");
  JsonValue body = json_object({{"from", json_text(account.id)},
                                {"to", json_text(found.id)},
                                {"request", JsonValue::bytes(*c.request)},
                                {"ts", json_uint(server_now())}});
  SignedEnvelope decline = LV_TRY(sign_object("contact-decline", body, account.device));
  LV_TRY(call_client_api(account.session, "POST", "contacts/decline",
                         build_one_member_object("decline", envelope_to_json(decline))));
  account.peers.erase(found.id);
  // A pending request has no group yet: nothing to unregister.
  account.chats.erase("d:" + found.id);
  return {};
}

// Only an outgoing request can be cancelled; an incoming one goes through decline_contact.
lv::Status cancel_contact_request(AccountState& account, const FoundContact& found) {
  if (found.contact.state != ContactState::pending_out)
    return lv::err("no pending request to " + found.contact.handle);
  LV_CHECK(post_contact_id(account, "contacts/cancel", found.id));
  account.peers.erase(found.id);
  account.chats.erase("d:" + found.id);
  return {};
}

// Has no check of the state, so it works on any entry. The chat goes through remove_direct_chat
// because an established contact may have a group to unregister.
lv::Status remove_contact(AccountState& account, const FoundContact& found) {
  LV_CHECK(post_contact_id(account, "contacts/remove", found.id));
  remove_direct_chat(account, found.id);
  account.peers.erase(found.id);
  return {};
}

// Merges the server's list into account.peers: a listed entry replaces the one held here, and a
// peer missing from the list is left alone. An item without an "id" or "state" text ends the run
// with an error, while the entries stored before it stay.
lv::Status fetch_contacts(AccountState& account) {
  JsonValue reply = LV_TRY(call_client_api(account.session, "GET", "contacts"));
  const JsonArray* items = LV_TRY(json_get_array(reply, "items"));
  for (const JsonValue& item : *items) {
    std::string id = LV_TRY(json_get_text(item, "id"));
    std::string state_text = LV_TRY(json_get_text(item, "state"));
    std::optional<ContactState> state = contact_state_from_text(state_text);
    if (!state) continue;
    // The id goes into a request path: only a well-formed one is looked up.
    if (!is_account_id(id)) continue;
    // The id stands in as the handle when the account's chain can't be fetched, so the contact is
    // still listed.
    std::string handle = id;
    if (auto chain = fetch_account_chain(account, id, "", false); chain.ok())
      handle = chain->state.handle;
    std::optional<lv::Bytes> request;
    // Stores the same hash as apply_contact_request_notice does, so that this device can decline a
    // request it knows only from the list. When the envelope can't be read the hash stays unset,
    // and decline_contact refuses.
    if (const JsonValue* r = json_get(item, "request")) {
      if (auto envelope = read_signed_envelope(*r); envelope.ok()) {
        Key32 h = hash_envelope(*envelope);
        request = lv::Bytes(h.begin(), h.end());
      }
    }
    account.peers.insert_or_assign(std::move(id),
                                   Contact{std::move(handle), std::move(request), *state});
  }
  return {};
}

// ---- Inbox notices

namespace {

// The signed object at `member` of a notice, signed as `type` by its own
// key and addressed to this account; `misaddressed` is the refusal otherwise.
struct AddressedObject {
  SignedEnvelope envelope;
  // The key the envelope itself carries. A good signature shows only that this key signed; whether
  // it belongs to `from` is for the caller to check against that account's devices.
  Key32 signer{};
  std::string from;
};
// The signature is verified before the body is parsed, so "from" and "to" are read only from bytes
// the signer key has signed. A missing member gives an error whose text is the member's name.
lv::Result<AddressedObject> read_addressed(const AccountState& account, const JsonValue& notice,
                                           const char* member, const char* type,
                                           const char* misaddressed) {
  const JsonValue* value = json_get(notice, member);
  if (!value) return lv::err(member);
  AddressedObject o{LV_TRY(read_signed_envelope(*value))};
  o.signer = LV_TRY(envelope_signer_key(o.envelope));
  LV_CHECK(verify_signed(o.envelope, type, o.signer));
  JsonValue body = LV_TRY(parse_json_bytes(o.envelope.b));
  o.from = LV_TRY(json_get_text(body, "from"));
  std::string to = LV_TRY(json_get_text(body, "to"));
  if (to != account.id) return lv::err(misaddressed);
  return o;
}

}  // namespace

// The notice's own chain serves to match the sender's id and to suggest a home. The signer is then
// looked for among the devices of the chain fetched from that home, and nothing is stored before
// that check passes.
lv::Status apply_contact_request_notice(AccountState& account, const JsonValue& notice,
                                        std::vector<ClientEvent>& events) {
  auto [request, k, from] = LV_TRY(read_addressed(account, notice, "request", "contact-request",
                                                  "contact request addressed to someone else"));
  const JsonArray* chain_values = LV_TRY(json_get_array(notice, "chain"));
  std::vector<SignedEnvelope> chain = LV_TRY(read_signed_envelopes(*chain_values));
  const ChainState sent = LV_TRY(validate_chain(chain));
  const lv::Error not_theirs =
      lv::err("contact request isn't signed by one of the requester's devices");
  if (sent.id != from) return not_theirs;
  auto it = account.peers.find(from);
  // A blocked account stays blocked and gets no attention. A contact who
  // asks again has lost the relationship on their side (they blocked and
  // unblocked, or removed this account): the request waits for an answer
  // like any other, and accepting it gives both a working chat again.
  if (it != account.peers.end() && it->second.state == ContactState::blocked) return {};
  // The chain in the notice is the requester's own word: an old prefix of
  // it still lists devices the account has removed since. The chain as the
  // account's home serves it now decides.
  auto known = account.known_accounts.find(from);
  // A home already on record wins over the one the notice names, so a notice can't redirect the
  // lookup for a known account.
  const std::string home =
      known != account.known_accounts.end() && known->second.home ? *known->second.home : sent.home;
  FetchedChain served = LV_TRY(fetch_account_chain(account, from, home, true));
  const ChainState& state = served.state;
  if (state.id != from || !state.devices.contains(k)) return not_theirs;
  // When this account has asked too, its entry stays pending_out and no hash is stored, but the
  // event below is still queued.
  if (it == account.peers.end() || it->second.state != ContactState::pending_out) {
    Key32 h = hash_envelope(request);
    account.peers[from] =
        Contact{state.handle, lv::Bytes(h.begin(), h.end()), ContactState::pending_in};
  }
  account.known_accounts[from].home = state.home;
  // Who is asking is shown with their profile; a profile that can't be had
  // doesn't hold the request up.
  (void)fetch_profile(account, from, true);
  events.push_back(EvContactRequest{state.handle});
  return {};
}

// Acts only while a request to that account is still outgoing. A repeated decline, or one arriving
// after a cancel, finds no such entry and succeeds without an event.
lv::Status apply_contact_declined_notice(AccountState& account, const JsonValue& notice,
                                         std::vector<ClientEvent>& events) {
  auto [decline, k, from] = LV_TRY(read_addressed(account, notice, "decline", "contact-decline",
                                                  "a decline addressed to someone else"));
  FetchedChain chain = LV_TRY(fetch_account_chain(account, from, "", false));
  if (!chain.state.devices.contains(k)) {
    return lv::err("a decline that isn't signed by one of the decliner's devices");
  }
  auto it = account.peers.find(from);
  if (it == account.peers.end() || it->second.state != ContactState::pending_out) return {};
  // Copied because the erase destroys the entry the iterator points to, and the event needs the
  // handle.
  std::string handle = it->second.handle;
  account.peers.erase(it);
  account.chats.erase("d:" + from);
  events.push_back(EvContactDeclined{handle});
  return {};
}

// ---- Invite codes

namespace {

// Has no ':' in its set, so a code with a second "::" is refused: "a.b::c::d" splits at the first
// one and leaves "c::d".
bool is_code_byte(char c) {
  return c == '-' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

lv::Error not_a_handle(const std::string& handle) { return lv::err(handle + " isn't a handle"); }

}  // namespace

// Accepts a bare handle, a handle with a code, or either behind the link prefix. "
// @Ann.example::Ab-1 " is trimmed, loses its @ and gives the handle "ann.example" with the code
// "Ab-1". The handle is lowercased, while the code keeps its case.
lv::Result<ParsedInvite> parse_invite_code(std::string_view text) {
  std::string_view rest = trim_white_space(text);
  if (rest.substr(0, kInviteLinkPrefix.size()) == kInviteLinkPrefix)
    rest.remove_prefix(kInviteLinkPrefix.size());
  while (!rest.empty() && rest.front() == '@') rest.remove_prefix(1);

  size_t split = rest.find("::");
  if (split == std::string_view::npos) {
    std::string handle = to_lower(rest);
    if (handle.empty() || handle.find_first_of("@/") != std::string::npos ||
        handle.find('.') == std::string::npos)
      return not_a_handle(handle);
    return ParsedInvite{std::move(handle), std::nullopt};
  }
  std::string handle = to_lower(rest.substr(0, split));
  if (handle.empty() || handle.find('@') != std::string::npos ||
      handle.find('.') == std::string::npos)
    return not_a_handle(handle);
  std::string_view code = rest.substr(split + 2);
  if (code.empty() || code.size() > kMaxInviteCodeBytes ||
      !std::all_of(code.begin(), code.end(), is_code_byte))
    return lv::err(std::string(code) + " isn't an invite code");
  return ParsedInvite{std::move(handle), std::string(code)};
}

// Takes the text create_invite_code returns. parse_invite_code undoes it by removing the prefix
// and then the @.
std::string invite_web_link(std::string_view invite_text) {
  return std::string(kInviteLinkPrefix) + std::string(invite_text);
}

// "uses" is left out of the request when the caller sets no number, which leaves that choice to
// the server. The result has the form "@handle::code", which parse_invite_code reads.
lv::Result<std::string> create_invite_code(AccountIdentity& account, std::optional<uint64_t> uses,
                                           bool is_public) {
  JsonValue body = json_object({{"public", JsonValue::boolean(is_public)}});
  if (uses) body.push_member("uses", json_uint(*uses));
  JsonValue reply = LV_TRY(call_client_api(account.session, "POST", "invites/create", body));
  std::string code = LV_TRY(json_get_text(reply, "code"));
  return "@" + account.handle + "::" + code;
}

}  // namespace lorvane
