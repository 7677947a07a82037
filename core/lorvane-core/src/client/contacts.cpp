#include "client/contacts.h"

#include <algorithm>

#include "api.h"
#include "client/session.h"
#include "client/store.h"
#include "text.h"

namespace lorvane {

lv::Result<FoundContact> find_contact(const AccountState& account, std::string_view text) {
  while (!text.empty() && text.front() == '@') text.remove_prefix(1);
  const std::string wanted = to_lower(text);
  for (const auto& [id, contact] : account.peers)
    if (contact.handle == wanted) return FoundContact{id, contact};
  return lv::err("no contact " + wanted + " (run sync first?)");
}

lv::Result<std::string> resolve_direct_chat(const AccountState& account, std::string_view chat) {
  if (chat.size() < 2 || !chat.starts_with("d:")) return lv::err("that's not a chat with one contact");
  return handle_for_account(account, chat.substr(2));
}

void remove_direct_chat(AccountState& account, std::string_view id) {
  auto it = account.chats.find("d:" + std::string(id));
  if (it == account.chats.end()) return;
  std::optional<lv::Bytes> group = std::move(it->second.group);
  account.chats.erase(it);
  // The server would go on delivering to a group no chat reads.
  if (group)
    (void)call_client_api(account.session, "POST", "groups/unregister",
                          json_object({{"group", JsonValue::bytes(std::move(*group))}}));
}

lv::Status block_contact(AccountState& account, std::string_view text) {
  FoundContact found = LV_TRY(find_contact(account, text));
  LV_TRY(call_client_api(account.session, "POST", "contacts/block",
                         json_object({{"id", json_text(found.id)}})));
  remove_direct_chat(account, found.id);
  account.peers[found.id] = Contact{found.contact.handle, std::nullopt, ContactState::blocked};
  return save_profile_state(account);
}

namespace {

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

lv::Result<std::string> resolve_chat_id(const AccountState& account, std::string_view reference) {
  if (find_chat(account.chats, reference)) return std::string(reference);
  // Two groups of the same name are ambiguous: neither is taken.
  const std::string* named = nullptr;
  size_t matches = 0;
  for (const auto& [id, chat] : account.chats) {
    if (chat.kind != ChatKind::group || chat.name.empty()) continue;
    if (!equal_ignoring_ascii_case(chat.name, reference)) continue;
    named = &id;
    ++matches;
  }
  if (matches == 1) return *named;
  FoundContact found = LV_TRY(find_contact(account, reference));
  return "d:" + found.id;
}

lv::Result<std::vector<lv::Bytes>> claim_key_packages(AccountState& account, std::string_view id,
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

// ---- Invite codes

namespace {

bool is_code_byte(char c) {
  return c == '-' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

lv::Error not_a_handle(const std::string& handle) { return lv::err(handle + " isn't a handle"); }

}  // namespace

lv::Result<ParsedInvite> parse_invite_code(std::string_view text) {
  std::string_view rest = trim_white_space(text);
  if (rest.substr(0, kInviteLinkPrefix.size()) == kInviteLinkPrefix) rest.remove_prefix(kInviteLinkPrefix.size());
  while (!rest.empty() && rest.front() == '@') rest.remove_prefix(1);

  size_t split = rest.find("::");
  if (split == std::string_view::npos) {
    std::string handle = to_lower(rest);
    if (handle.empty() || handle.find_first_of("@/") != std::string::npos || handle.find('.') == std::string::npos)
      return not_a_handle(handle);
    return ParsedInvite{std::move(handle), std::nullopt};
  }
  std::string handle = to_lower(rest.substr(0, split));
  if (handle.empty() || handle.find('@') != std::string::npos || handle.find('.') == std::string::npos)
    return not_a_handle(handle);
  std::string_view code = rest.substr(split + 2);
  if (code.empty() || code.size() > kMaxInviteCodeBytes ||
      !std::all_of(code.begin(), code.end(), is_code_byte))
    return lv::err(std::string(code) + " isn't an invite code");
  return ParsedInvite{std::move(handle), std::string(code)};
}

std::string invite_web_link(std::string_view invite_text) {
  return std::string(kInviteLinkPrefix) + std::string(invite_text);
}

lv::Result<std::string> create_invite_code(AccountState& account, std::optional<uint64_t> uses,
                                           bool is_public) {
  JsonValue body = json_object({{"public", JsonValue::boolean(is_public)}});
  if (uses) body.push_member("uses", json_uint(*uses));
  JsonValue reply = LV_TRY(call_client_api(account.session, "POST", "invites/create", body));
  std::string code = LV_TRY(json_get_text(reply, "code"));
  return "@" + account.handle + "::" + code;
}

}  // namespace lorvane
