#include "client/contacts.h"

#include "api.h"
#include "client/session.h"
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

}  // namespace lorvane
