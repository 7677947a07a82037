// Each row of the command table declares the argument keys its handler reads.
// Every handler is run, signed in on a homeserver that isn't there and
// signed out, with each declared key set to a value of each kind (so that a
// reader refusing one kind lets the next reader run on another), while the
// readers note what they are asked for: a key read but not declared fails,
// and so does a declared key no run reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "api.h"
#include "app.h"
#include "client/mod.h"
#include "mls.h"
#include "support/session_accounts.h"

namespace app_command_keys_test {

using namespace lorvane;
using Json = nlohmann::json;

std::vector<std::string> declared(std::string_view list) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(' ', at);
    if (end == std::string_view::npos) end = list.size();
    std::string key(list.substr(at, end - at));
    at = end + 1;
    if (!key.empty() && key.back() == '?') key.pop_back();
    if (!key.empty()) out.push_back(std::move(key));
  }
  return out;
}

// Rows that reach the sound devices or start a call's media: never run here.
bool touches_devices(std::string_view name) {
  return name.starts_with("audio_") || name == "call_levels" || name == "call_start" ||
         name == "call_answer" || name == "call_join";
}

// Keys a handler reads only once the work before them succeeded (a chat
// found, a message sent), which these runs never reach.
const std::set<std::pair<std::string_view, std::string_view>> kReadAfterWork = {
    {"confirm_verify", "code"},
    {"send_files", "caption"},
    {"save_file", "to"},
    {"report", "block"},
};

// A client whose account's homeserver refuses every connection at once.
Client offline_client() {
  Client client(lorvane::testing::fresh_dir("keys"));
  SigningKey device = SigningKey::generate();
  const std::string id = "gv:keys";
  client.account_state =
      new_account_state(client.profile_dir, new_api_session("http://127.0.0.1:9"), "hs.test", id,
                        "keys.hs.test", device, new_mls_identity(id, device, std::nullopt).value());
  return client;
}

// One value of each kind; texts are an address that refuses at once, so
// that a text taken for a server or a link fails without waiting.
const std::vector<Json> kValues = {Json("http://127.0.0.1:9"), Json(true), Json(3), Json::object(),
                                   Json::array()};

TEST(CommandKeys, EveryRowDeclaresWhatItsHandlerReads) {
  for (const CommandRow& row : command_table()) {
    if (touches_devices(row.name)) continue;
    SCOPED_TRACE(std::string(row.name));
    const std::vector<std::string> keys = declared(row.keys);
    std::set<std::string, std::less<>> read;
    for (bool signed_in : {true, false}) {
      for (const Json& value : kValues) {
        Client client = signed_in ? offline_client() : Client(lorvane::testing::fresh_dir("keys"));
        Json args = Json::object();
        for (const std::string& key : keys) args[key] = value;
        // Through the entry, which reads the stream commands' account itself.
        ArgKeyLog log(args);
        (void)dispatch_command(client, row.name, args);
        read.insert(log.keys().begin(), log.keys().end());
      }
    }
    for (const std::string& key : read)
      EXPECT_TRUE(std::find(keys.begin(), keys.end(), key) != keys.end())
          << "reads \"" << key << "\", which the row doesn't declare";
    for (const std::string& key : keys)
      EXPECT_TRUE(read.contains(key) || kReadAfterWork.contains({row.name, key}))
          << "declares \"" << key << "\", which no run read";
  }
}

// The log notes only the object it watches, and only while it lives.
TEST(CommandKeys, TheLogNotesOnlyItsOwnObject) {
  const Json args = {{"chat", "c"}, {"preview", {{"url", "u"}}}};
  const Json other = {{"chat", "c"}};
  std::set<std::string, std::less<>> seen;
  {
    ArgKeyLog log(args);
    (void)required_string_arg(args, "chat");
    (void)preview_arg(args);  // reads "url" inside "preview": not a key of args
    (void)optional_string_arg(other, "elsewhere");
    seen = log.keys();
  }
  EXPECT_EQ(seen, (std::set<std::string, std::less<>>{"chat", "preview"}));
  (void)required_string_arg(args, "after");  // no log: nothing to note, nothing breaks
}

}  // namespace app_command_keys_test
