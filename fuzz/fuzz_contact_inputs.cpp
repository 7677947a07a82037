// What other accounts send this one, read by a client built in memory whose
// server is a closed loopback port: the first byte picks the reader (the
// contact-request and contact-declined notices, a profile envelope, a
// presence frame, a verify-commit or verify-reveal content), the rest is its
// JSON. Nothing may crash; the state is rebuilt after every input.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "api.h"
#include "client/contacts.h"
#include "client/mod.h"
#include "client/profiles.h"
#include "client/store.h"
#include "client/verify.h"
#include "identity.h"
#include "json.h"
#include "signed.h"

namespace fs = std::filesystem;
using namespace lorvane;

namespace {

AccountState make_account() {
  const fs::path dir = fs::temp_directory_path() / ("fuzz-contacts-" + std::to_string(getpid()));
  const std::string my_id = account_id_for(lv::view(std::string("fuzz me")));
  SigningKey device = SigningKey::from_seed(lv::Bytes(32, 1)).value();
  ApiSession session = new_api_session("http://127.0.0.1:9");
  session.set_client_base(std::string("http://127.0.0.1:9/api/v1/"));
  session.set_token(std::string("token"));
  AccountState a = new_account_state(dir, std::move(session), "hs.test", my_id, "me.hs.test",
                                     device, new_mls_identity(my_id, device, std::nullopt).value());
  const std::string peer = account_id_for(lv::view(std::string("fuzz peer")));
  a.peers[peer] = Contact{"peer.hs.test", std::nullopt, ContactState::pending_out};
  Chat chat;
  chat.peer = peer;
  chat.group = lv::Bytes(32, 7);
  a.chats["d:" + peer] = std::move(chat);
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  auto parsed = parse_json_bytes(lv::ByteView(data + 1, size - 1));
  if (!parsed.ok()) return 0;
  static AccountState* account = new AccountState(make_account());
  *account = make_account();
  const std::string peer = account_id_for(lv::view(std::string("fuzz peer")));
  const std::string chat = "d:" + peer;
  std::vector<ClientEvent> events;
  const Key32 device{};
  switch (data[0] % 6) {
    case 0:
      (void)apply_contact_request_notice(*account, *parsed, events);
      break;
    case 1:
      (void)apply_contact_declined_notice(*account, *parsed, events);
      break;
    case 2:
      if (auto env = read_signed_envelope(*parsed); env.ok()) {
        if (auto record = read_profile_record(*env); record.ok())
          (void)profile_view(*account, peer, *record);
      }
      break;
    case 3:
      (void)apply_presence_frame(*account, *parsed);
      break;
    case 4:
      (void)apply_verify_commit(*account, chat, peer, false, device, *parsed);
      break;
    case 5:
      (void)apply_verify_reveal(*account, chat, peer, false, device, *parsed);
      break;
  }
  return 0;
}
