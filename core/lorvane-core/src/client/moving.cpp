#include "client/moving.h"

#include <algorithm>

#include "api.h"
#include "client/session.h"
#include "client/store.h"
#include "client/sync.h"

namespace lorvane {

lv::Result<JsonValue> build_move_request(const AccountState& account,
                                         const std::vector<SignedEnvelope>& chain,
                                         std::string_view server, std::string_view invite,
                                         bool check) {
  Key32 head{};
  if (!chain.empty()) head = hash_envelope(chain.back());
  // peers is ordered by account id, chats by chat id: both lists come out in
  // the order the record wants.
  JsonValue contacts = JsonValue::array();
  for (const auto& [id, contact] : account.peers)
    if (contact.state == ContactState::pending_out || contact.state == ContactState::contact)
      contacts.push_element(json_text(id));
  JsonValue groups = JsonValue::array();
  for (const auto& [id, chat] : account.chats)
    if (chat.group && !chat.left) groups.push_element(JsonValue::bytes(*chat.group));
  JsonValue record = json_object({{"id", json_text(account.id)},
                                  {"server", json_text(server)},
                                  {"head", json_bytes32(head)},
                                  {"ts", json_uint(server_now())},
                                  {"contacts", std::move(contacts)},
                                  {"groups", std::move(groups)}});
  SignedEnvelope move = LV_TRY(sign_object("move", record, account.device));
  JsonValue entries = JsonValue::array();
  for (const SignedEnvelope& e : chain) entries.push_element(envelope_to_json(e));
  JsonValue body = json_object({{"chain", std::move(entries)},
                                {"move", envelope_to_json(move)},
                                {"invite", json_text(invite)}});
  if (check) body.push_member("check", JsonValue::boolean(true));
  return body;
}

lv::Result<bool> finish_move(AccountState& account) {
  if (!account.pending_move) return false;
  OwnChain own =
      LV_TRY_CTX("checking whether the old home took the move", fetch_own_chain(account));
  const PendingMove move = *account.pending_move;
  auto at = std::find_if(own.entries.begin(), own.entries.end(),
                         [&](const SignedEnvelope& e) { return hash_envelope(e) == move.entry; });
  if (at == own.entries.end()) {
    // The old home never took the moving entry: the account stays.
    account.pending_move.reset();
    LV_CHECK(save_profile_state(account));
    return false;
  }
  std::vector<SignedEnvelope> chain =
      clone_signed_envelopes(std::span<const SignedEnvelope>(own.entries.begin(), at + 1));

  ApiSession session = new_api_session(move.url);
  JsonValue body = LV_TRY(build_move_request(account, chain, move.server, move.invite, false));
  if (auto taken = call_client_api(session, "POST", "register", body); !taken.ok()) {
    return std::move(taken).error().wrap(
        "your move to " + move.server + " is half done: " + account.server + " has the move, but " +
        move.server + " hasn't taken the account yet. Lorvane tries again each time it signs in");
  }

  account.pending_move.reset();
  account.session = std::move(session);
  account.server = move.server;
  account.handle = move.handle;
  LV_CHECK(save_profile_state(account));

  LV_CHECK(log_in(account));
  LV_CHECK(upload_key_packages(account, true));
  if (move.keys) {
    if (const JsonValue* items = json_get(*move.keys, "items"); items && items->is_array()) {
      // Best effort: a copy that doesn't arrive can be made again later.
      for (const JsonValue& item : items->as_array())
        (void)call_client_api(account.session, "POST", "account/keys",
                              build_one_member_object("set", clone_json_value(item)));
    }
  }
  if (account.account_key && account.account_version != 0) {
    // The new home holds no account data yet: start its versions afresh.
    account.account_version = 0;
    (void)write_account_data(account, clone_account_data(account.account));
  }
  // The next sync pass brings every group in line with the new home.
  account.runtime.device_sync_due.insert(account.id);
  note_in_group_chats(account, "You moved to " + move.server + ".");
  LV_CHECK(save_profile_state(account));
  return true;
}

}  // namespace lorvane
