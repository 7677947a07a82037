/*
 * Turns JSON commands for devices, linking, backup and account upkeep into calls on the client,
 * and their outcomes back into JSON. A command checks its arguments, calls one client operation
 * and answers with data, or with null where success has nothing to show. A failure in any step
 * returns at once as the command's error. Nothing is kept here between calls: what lasts sits in
 * the Client, such as its pending approval and account state. Linking and approval each span
 * several commands, and their finish commands can be called repeatedly until they report success.
 */
#include "app/devices.h"

#include <string>
#include <string_view>

#include "app.h"
#include "client/account_keys.h"
#include "client/backup.h"
#include "client/devices.h"
#include "client/moving.h"
#include "text.h"

namespace lorvane {

using Json = nlohmann::json;

namespace {

// Both begin_link_row and pending_link_row answer through this, so the interface gets the same
// three fields whether a link was just begun or is picked up again.
Json link_address_reply(const LinkAddress& address) {
  return Json{{"code", address.address}, {"handle", address.handle}, {"qr", address.qr_svg}};
}

// Used for server, handle and account names, where stray spaces from typing would matter. Codes,
// recovery words and passphrases are passed on as given.
std::string_view trimmed_arg(std::string_view value) { return trim_white_space(value); }

}  // namespace

lv::Result<Json> begin_link_row(Client& client, const Json& args) {
  std::string_view server = trimmed_arg(LV_TRY(required_string_arg(args, "server")));
  std::string_view handle = trimmed_arg(LV_TRY(required_string_arg(args, "handle")));
  LinkAddress address = LV_TRY(begin_link(client, server, handle));
  return link_address_reply(address);
}

lv::Result<Json> pending_link_row(Client& client, const Json&) {
  auto address = pending_link(client);
  // No link under way is an ordinary answer, null, and not an error.
  return address ? link_address_reply(*address) : Json(nullptr);
}

lv::Result<Json> cancel_link_row(Client& client, const Json&) {
  cancel_link(client);
  return Json(nullptr);
}

lv::Result<Json> confirm_link_row(Client& client, const Json& args) {
  std::string_view code = LV_TRY(required_string_arg(args, "code"));
  LV_CHECK(confirm_link(client, code));
  return Json(nullptr);
}

lv::Result<Json> finish_link_row(Client& client, const Json&) {
  const bool signed_in_now = LV_TRY(finish_link(client));
  // Null means the link isn't complete yet, so the caller can ask again. The account state is read
  // only after finish_link has reported a sign-in.
  if (!signed_in_now) return Json(nullptr);
  return me_reply(*client.account_state);
}

lv::Result<Json> recover_row(Client& client, const Json& args) {
  std::string_view server = trimmed_arg(LV_TRY(required_string_arg(args, "server")));
  std::string_view handle = trimmed_arg(LV_TRY(required_string_arg(args, "handle")));
  std::string_view words = LV_TRY(required_string_arg(args, "words"));
  LV_CHECK(recover_account(client, server, handle, words));
  return me_reply(*client.account_state);
}

lv::Result<Json> start_approval_row(Client& client, const Json& args) {
  std::string_view code = LV_TRY(required_string_arg(args, "code"));
  std::string_view name = LV_TRY(required_string_arg(args, "name"));
  // Only the check matters here: the account itself isn't used, but a signed-out client must fail
  // before an approval is started.
  LV_TRY(signed_in(client));
  const bool scanned = bool_arg(args, "scanned");
  return Json(LV_TRY(start_approval(client, code, name, scanned)));
}

lv::Result<Json> finish_approval_row(Client& client, const Json&) {
  // Checked before the sign-in, so a call without a started approval gets this error even when
  // signed out.
  if (!client.pending_approval) return lv::err("no approval in progress");
  LV_TRY(signed_in(client));
  const bool done = LV_TRY(finish_approval(client));
  // The pending approval is dropped only on success. While the answer is false it stays, and the
  // next call carries on with it.
  if (done) client.pending_approval.reset();
  return Json(done);
}

lv::Result<Json> devices_row(Client& client, const Json&) {
  AccountState& account = *LV_TRY(signed_in(client));
  Json out = Json::array();
  for (const DeviceEntry& d : LV_TRY(list_account_devices(account)))
    out.push_back(device_entry_view(d));
  return out;
}

lv::Result<Json> remove_device_row(Client& client, const Json& args) {
  // The key is parsed before the account is looked up, so a malformed key is reported first and
  // nothing is removed.
  const Key32 key = LV_TRY(device_key_arg(args));
  AccountState& account = *LV_TRY(signed_in(client));
  LV_CHECK(remove_device(account, key));
  return Json(nullptr);
}

lv::Result<Json> set_nickname_row(Client& client, const Json& args) {
  std::string_view chat = LV_TRY(required_string_arg(args, "chat"));
  std::string_view name = LV_TRY(required_string_arg(args, "name"));
  // The chat argument is turned into an account id first; the nickname is stored under that id,
  // not under the chat reference as given.
  const std::string id = LV_TRY(nickname_account(chat));
  AccountState& account = *LV_TRY(signed_in(client));
  LV_CHECK(set_nickname(account, id, name));
  return Json(nullptr);
}

lv::Result<Json> set_settings_row(Client& client, const Json& args) {
  const Json* settings = any_arg(args, "settings");
  AccountState& account = *LV_TRY(signed_in(client));
  // Leaving out "settings" isn't an error: it hands set_settings an empty object.
  JsonValue value = LV_TRY(json_from_bridge(settings ? *settings : Json::object()));
  LV_CHECK(set_settings(account, std::move(value)));
  return Json(nullptr);
}

lv::Result<Json> protect_account_key_row(Client& client, const Json& args) {
  std::string_view words = LV_TRY(required_string_arg(args, "words"));
  LV_CHECK(protect_account_key(*client.account_state, words));
  return Json(nullptr);
}

lv::Result<Json> enable_backup_row(Client& client, const Json& args) {
  std::string_view passphrase = LV_TRY(required_string_arg(args, "passphrase"));
  LV_CHECK(enable_backup(*client.account_state, passphrase));
  return Json(nullptr);
}

lv::Result<Json> disable_backup_row(Client& client, const Json&) {
  LV_CHECK(disable_backup(*client.account_state));
  return Json(nullptr);
}

lv::Result<Json> backup_now_row(Client& client, const Json&) {
  LV_CHECK(backup_now(*client.account_state));
  return Json(nullptr);
}

lv::Result<Json> restore_backup_row(Client& client, const Json& args) {
  AccountState& account = *LV_TRY(signed_in(client));
  // The passphrase may be absent. The count that comes back is the command's whole answer.
  const uint64_t n =
      LV_TRY(restore_from_backup(account, non_blank_text(optional_string_arg(args, "passphrase"))));
  return Json(n);
}

lv::Result<Json> move_to_row(Client& client, const Json& args) {
  std::string_view server = trimmed_arg(LV_TRY(required_string_arg(args, "server")));
  std::string_view name = trimmed_arg(LV_TRY(required_string_arg(args, "name")));
  AccountState& account = *LV_TRY(signed_in(client));
  LV_CHECK(move_account(account, server, name, optional_string_arg(args, "invite")));
  // The reply is built after the move from the same account object, so it is only sent once
  // move_account has succeeded.
  return me_reply(account);
}

lv::Result<Json> resign_summary_row(Client& client, const Json&) {
  Json out = Json::array();
  for (const ResignItem& item : LV_TRY(resign_summary(*client.account_state)))
    out.push_back({{"what", item.what}, {"ts", item.ts}});
  return out;
}

lv::Result<Json> resign_row(Client& client, const Json& args) {
  std::string_view words = LV_TRY(required_string_arg(args, "words"));
  LV_CHECK(resign(*client.account_state, words));
  return Json(nullptr);
}

}  // namespace lorvane
