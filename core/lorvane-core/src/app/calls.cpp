/*
 * Turns call commands into operations on the client's account and answers with a freshly built
 * call view. Start, answer and join share with_sound, which takes the operation as a template
 * argument; the others call theirs directly. An operation that reports failure ends the command
 * with its error, and no view is built.
 */
#include "app/calls.h"

#include <string>

#include "app.h"
#include "client/calls.h"

namespace lorvane {

namespace {

using json = nlohmann::json;

// The table checks the account before the row runs.
AccountState& account_of(Client& client) { return *client.account_state; }

// The commands that may open the microphone install the sound devices first,
// before any argument is read.
template <lv::Status (*operation)(AccountState&, std::string_view)>
lv::Result<json> with_sound(Client& client, const json& args) {
  AccountState& account = account_of(client);
  install_device_audio(account);
  std::string chat(LV_TRY(required_string_arg(args, "chat")));
  // The devices are already installed at this point, and a failure here doesn't take that back.
  LV_CHECK(operation(account, chat));
  return build_call_view(account);
}

}  // namespace

lv::Result<json> call_start_row(Client& client, const json& args) {
  return with_sound<start_call>(client, args);
}

lv::Result<json> call_answer_row(Client& client, const json& args) {
  return with_sound<answer_call>(client, args);
}

lv::Result<json> call_join_row(Client& client, const json& args) {
  return with_sound<join_call>(client, args);
}

// Goes past with_sound: refusing a call needs no microphone, so no device is installed.
lv::Result<json> call_decline_row(Client& client, const json& args) {
  AccountState& account = account_of(client);
  std::string chat(LV_TRY(required_string_arg(args, "chat")));
  LV_CHECK(decline_call(account, chat));
  return build_call_view(account);
}

lv::Result<json> call_hangup_row(Client& client, const json&) {
  AccountState& account = account_of(client);
  LV_CHECK(hang_up_call(account));
  return build_call_view(account);
}

lv::Result<json> call_mute_row(Client& client, const json& args) {
  AccountState& account = account_of(client);
  // Gives no status to check, so the view follows directly.
  set_call_muted(account, bool_arg(args, "on"));
  return build_call_view(account);
}

lv::Result<json> call_view_row(Client& client, const json&) {
  return build_call_view(account_of(client));
}

}  // namespace lorvane
