// The group commands' inputs, read by a client built in memory whose server
// is a closed loopback port and who is alone in a group of its own: the
// first byte picks the reader (the person of the group, the contact to add,
// the picture argument with its checks, the homeserver's answer to a leave),
// the rest is its text or JSON. Nothing may crash; the state is rebuilt after
// every input.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "api.h"
#include "app.h"
#include "app/groups.h"
#include "client/content.h"
#include "client/membership.h"
#include "client/mod.h"
#include "identity.h"
#include "json.h"

namespace fs = std::filesystem;
using namespace lorvane;

namespace {

const lv::Bytes kGroup(32, 7);

AccountState make_account() {
  const fs::path dir = fs::temp_directory_path() / ("fuzz-groups-" + std::to_string(getpid()));
  const std::string my_id = account_id_for(lv::view(std::string("fuzz me")));
  SigningKey device = SigningKey::from_seed(lv::Bytes(32, 1)).value();
  ApiSession session = new_api_session("http://127.0.0.1:9");
  session.set_client_base(std::string("http://127.0.0.1:9/api/v1/"));
  session.set_token(std::string("token"));
  AccountState a = new_account_state(dir, std::move(session), "hs.test", my_id, "me.hs.test",
                                     device, new_mls_identity(my_id, device, std::nullopt).value());
  a.peers[account_id_for(lv::view(std::string("fuzz peer")))] =
      Contact{"peer.hs.test", std::nullopt, ContactState::pending_out};
  a.peers[account_id_for(lv::view(std::string("fuzz friend")))] =
      Contact{"friend.hs.test", std::nullopt, ContactState::contact};
  GroupExtension ext;
  ext.kind = "group";
  ext.hub = "hs.test";
  ext.admins = {my_id};
  ext.since = {{my_id, 0}};
  (void)create_mls_group(a.mls_identity, kGroup, ext).value();
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static AccountState* account = new AccountState(make_account());
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      (void)group_person_arg(*account, kGroup, text);
      break;
    case 1:
      (void)contact_to_add(*account, text);
      break;
    case 2: {
      nlohmann::json args = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
      if (args.is_discarded()) return 0;
      auto picture = picture_arg(args);
      if (picture.ok() && *picture) (void)check_group_picture((*picture)->mime, (*picture)->bytes);
      break;
    }
    default: {
      auto reply = parse_json_bytes(lv::view(text));
      if (!reply.ok()) return 0;
      auto results = read_delivery_results(*reply, 1 + data[0] / 4 % 4, true);
      if (results.ok()) (void)all_sent(*results, "leave rejected");
    }
  }
  return 0;
}
