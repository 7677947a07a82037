// Any bytes as the content of a received application message, applied to a
// direct chat, a group chat and a chat that doesn't exist, as this account's
// own and as someone else's: refusals are fine, crashes are not, and a refused
// content changes nothing.
#include <cstdint>
#include <cstdlib>

#include "client/groups.h"
#include "lv/codec.h"

using namespace lorvane;

namespace {

AccountState& account() {
  static AccountState* a = [] {
    SigningKey device = SigningKey::from_seed(lv::Bytes(32, 1)).value();
    std::string id = "gv:aaaaaaaaaaaaaaaaaaaaaaaa";
    auto* s = new AccountState(
        new_account_state({}, new_api_session("http://127.0.0.1:9"), "hs.test", id, "me.test",
                          device, new_mls_identity(id, device, std::nullopt).value()));
    return s;
  }();
  return *a;
}

ChatMap fresh_chats() {
  ChatMap chats;
  Chat direct;
  direct.peer = "gv:bbbbbbbbbbbbbbbbbbbbbbbb";
  direct.group = lv::Bytes(32, 2);
  StoredMessage m;
  m.id = lv::base64url_encode(lv::Bytes(16, 0));
  m.from = "gv:bbbbbbbbbbbbbbbbbbbbbbbb";
  m.body = "hello";
  m.extras.change().add_who = "gv:cccccccccccccccccccccccc";
  m.extras.change().add_state = "open";
  direct.messages.push_back(m);
  insert_chat(chats, "d:gv:bbbbbbbbbbbbbbbbbbbbbbbb", std::move(direct));
  Chat group;
  group.kind = ChatKind::group;
  group.group = lv::Bytes(32, 3);
  group.messages.push_back(std::move(m));
  insert_chat(chats, "g:group", std::move(group));
  return chats;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = parse_json_bytes(lv::ByteView(data, size));
  if (!parsed.ok()) return 0;
  AccountState& a = account();
  // Every chain lookup the content asks for is answered from here.
  a.known_accounts["gv:cccccccccccccccccccccccc"].chain.emplace();
  for (const char* chat : {"d:gv:bbbbbbbbbbbbbbbbbbbbbbbb", "g:group", "g:missing"}) {
    for (bool own : {false, true}) {
      a.chats = fresh_chats();
      ChatMap before = fresh_chats();
      auto r = apply_app_message(a, chat, own ? a.id : "gv:bbbbbbbbbbbbbbbbbbbbbbbb", own, *parsed);
      if (!r.ok() && !(a.chats == before)) std::abort();
    }
  }
  return 0;
}
