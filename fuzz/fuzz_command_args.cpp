// Argument objects as the page may send them: every reader of the command
// table refuses or reads them without crashing, chat references resolve or
// fail, the rows that need no network answer, and a bridge value converts to
// exactly what the strict parser reads from its text.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "app.h"
#include "client/contacts.h"
#include "client/mod.h"

namespace {

using Json = nlohmann::json;
using namespace lorvane;

AccountState& people() {
  static AccountState a = [] {
    AccountState s;
    s.id = "gv:aaaaaaaaaaaaaaaaaaaaaaaa";
    s.handle = "ann.example";
    s.peers["gv:bbbbbbbbbbbbbbbbbbbbbbbb"] =
        Contact{"bob.example", std::nullopt, ContactState::contact};
    s.peers["gv:cccccccccccccccccccccccc"] =
        Contact{"bob.example", std::nullopt, ContactState::blocked};
    for (const char* name : {"Club", "club", "Crew", ""}) {
      Chat c;
      c.kind = ChatKind::group;
      c.name = name;
      insert_chat(s.chats, std::string("g:") + name, std::move(c));
    }
    return s;
  }();
  return a;
}

// Rows that would reach the network, the file system or the sound devices
// with what the input names.
bool is_left_out(std::string_view name) {
  return name == "register" || name == "import_profile" || name == "begin_link" ||
         name == "recover" || name == "call_levels" || name == "audio_devices" ||
         name == "audio_choose" || name == "audio_meter" || name == "audio_test";
}

void read_everything(const Json& args) {
  for (const char* key : {"chat", "text", "on", "index", "msgs", "settings", "key", "account"}) {
    (void)required_string_arg(args, key);
    (void)optional_string_arg(args, key);
    (void)bool_arg(args, key);
    (void)required_bool_arg(args, key);
    (void)uint_arg(args, key);
    (void)texts_arg(args, key);
    (void)any_arg(args, key);
  }
  (void)preview_arg(args);
  (void)picture_arg(args);
  (void)files_arg(args);
  (void)avatar_arg(args);
  (void)device_key_arg(args);
  if (auto chat = optional_string_arg(args, "chat")) {
    auto id = resolve_chat_id(people(), *chat);
    if (id.ok() && !find_chat(people().chats, *id) && !id->starts_with("d:")) std::abort();
    (void)resolve_direct_chat(people(), *chat);
    (void)find_contact(people(), *chat);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json args = Json::parse(data, data + size, nullptr, /*allow_exceptions=*/false);
  if (args.is_discarded()) return 0;
  read_everything(args);

  // The direct conversion and the strict parser agree.
  std::string text;
  try {
    text = args.dump();
  } catch (const Json::exception&) {
    return 0;
  }
  auto direct = json_from_bridge(args);
  auto parsed = parse_json_bytes(text);
  if (direct.ok() != parsed.ok()) std::abort();
  if (direct.ok() && !(*direct == *parsed)) std::abort();

  Client empty("/nonexistent/lorvane-fuzz");
  for (const CommandRow& row : command_table()) {
    if (is_left_out(row.name)) continue;
    (void)dispatch_command(empty, row.name, args);
  }
  return 0;
}
