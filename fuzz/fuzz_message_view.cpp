// Stored chats from arbitrary bytes, read as "chats.json" is, then shown: the
// chat list and every message's view. Views never fail, write only valid
// UTF-8, and keep their display limits.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "api.h"
#include "app/views.h"
#include "client/mod.h"
#include "client/store.h"
#include "identity.h"

namespace {

using namespace lorvane;

// Gives the views a nicknamed contact and a blocked one to look up; stored chats that name other
// ids show people the account doesn't hold.
AccountState& account() {
  static AccountState* a = [] {
    SigningKey device = SigningKey::generate();
    std::string me = "gv:aaaaaaaaaaaaaaaaaaaaaaaa";
    auto* s = new AccountState(
        new_account_state({}, new_api_session("http://127.0.0.1:9"), "hs.test", me, "me", device,
                          new_mls_identity(me, device, std::nullopt).value()));
    s->peers["gv:bbbbbbbbbbbbbbbbbbbbbbbb"] = Contact{"bob", std::nullopt, ContactState::contact};
    s->peers["gv:cccccccccccccccccccccccc"] = Contact{"cid", std::nullopt, ContactState::blocked};
    s->account.nicknames["gv:bbbbbbbbbbbbbbbbbbbbbbbb"] = "Bobby";
    return s;
  }();
  return *a;
}

// Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): "é" is C3 A9 and counts as
// 1. The display limits are in characters, so size() would be too strict.
size_t chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A missing or mistyped field throws from at() or get, which the caller turns into an abort, so
// this also fixes the shape of a view.
void check_message(const nlohmann::json& v) {
  for (const auto& f : v.at("files")) {
    const std::string& name = f.at("name").get_ref<const std::string&>();
    // A shown name has no path separator and no leading dot, which also rules out "..".
    if (name.empty() || chars(name) > 200 || name.front() == '.' ||
        name.find_first_of("/\\") != std::string::npos)
      std::abort();
  }
  for (const auto& p : v.at("previews")) {
    // A deleted message must not show previews.
    if (v.at("deleted").get<bool>()) std::abort();
    if (chars(p.at("title").get_ref<const std::string&>()) > 200) std::abort();
    if (chars(p.at("desc").get_ref<const std::string&>()) > 400) std::abort();
    if (p.at("url").get_ref<const std::string&>().rfind("https://", 0) != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AccountState& a = account();
  // Replaces all chats, so none are left from the input before.
  a.chats = read_chats_file(lv::ByteView(data, size));
  try {
    // The reader throws on text that isn't JSON or isn't UTF-8.
    (void)nlohmann::json::parse(chat_list_text(a));
    for (const auto& [id, chat] : a.chats)
      for (const StoredMessage& m : chat.messages) {
        nlohmann::json v = nlohmann::json::parse(message_view_text(a, m));
        check_message(v);
      }
  } catch (const nlohmann::json::exception&) {
    std::abort();
  }
  return 0;
}
