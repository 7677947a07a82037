#include "client/moving.h"

#include <algorithm>

#include "account.h"
#include "api.h"
#include "client/backup.h"
#include "client/handles.h"
#include "client/session.h"
#include "client/store.h"
#include "client/sync.h"
#include "identity.h"
#include "text.h"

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
    return false;
  }
  std::vector<SignedEnvelope> chain =
      clone_signed_envelopes(std::span<const SignedEnvelope>(own.entries.begin(), at + 1));

  ApiSession session = new_api_session(move.url);
  JsonValue body = LV_TRY(build_move_request(account, chain, move.server, move.invite, false));
  auto taken = call_client_api(session, "POST", "register", body);
  // When the new home took the register but its reply never came back,
  // asking again is refused as an account it has already. Only a sign-in
  // there with this device shows that it holds the account: a server that
  // hands out challenges to anyone proves nothing.
  ApiSession old_session = std::move(account.session);
  std::string old_server = std::move(account.server);
  account.session = std::move(session);
  account.server = move.server;
  bool signed_in = false;
  if (!taken.ok()) {
    const std::string old_handle = account.handle;
    if (auto in = log_in(account); !in.ok()) {
      account.session = std::move(old_session);
      account.server = std::move(old_server);
      account.handle = old_handle;
      return std::move(taken).error().wrap(
          "your move to " + move.server + " is half done: " + account.server +
          " has the move, but " + move.server +
          " hasn't taken the account yet. Lorvane tries again each time it signs in");
    }
    signed_in = true;
  }

  account.pending_move.reset();
  account.handle = move.handle;
  // The new home holds the account now: it is the home on disk before
  // anything is asked of it.
  LV_CHECK(save_before_request(account));

  if (!signed_in) LV_CHECK(log_in(account));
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
    // The new home holds no account data yet: start its versions afresh. The
    // backup's segments stay behind, so its record doesn't come along: the
    // next upload there is a whole snapshot.
    account.account_version = 0;
    account.account.backup.reset();
    AccountData moved = clone_account_data(account.account);
    (void)write_account_data(account, moved);
  }
  // Best effort as well: without it the next due flush writes the snapshot.
  if (account.backup.on) (void)compact_backup_if_on(account);
  // The next sync pass brings every group in line with the new home.
  account.runtime.device_sync_due.insert(account.id);
  note_in_group_chats(account, "You moved to " + move.server + ".");
  return true;
}

lv::Status move_account(AccountState& account, std::string_view server, std::string_view name,
                        std::optional<std::string_view> invite_arg) {
  if (account.pending_move) LV_CHECK(finish_move(account));
  ApiSession session = new_api_session(server);
  JsonValue doc = LV_TRY_CTX("fetching the new server's document", fetch_server_document(session));
  std::string server_name = LV_TRY(json_get_text(doc, "name"));
  if (server_name == account.server) return lv::err("you're already on " + server_name);
  auto domain = json_get_text(doc, "handles");
  if (!domain.ok()) return std::move(domain).error().wrap("that server doesn't give out handles");
  const std::string handle = to_lower(trim_white_space(name)) + "." + *domain;
  // The handle goes into request paths and the chain: a domain name only.
  if (!is_handle_domain(handle)) return lv::err("@" + handle + " isn't a handle");

  std::string invite;
  if (invite_arg && !trim_white_space(*invite_arg).empty()) {
    invite = std::string(trim_white_space(*invite_arg));
  } else if (const JsonValue* v = json_get(doc, "invite"); v && v->is_text()) {
    invite = v->as_text();
  } else {
    return lv::err(server_name + " needs a registration invite code");
  }
  if (call_client_api(session, "GET", "resolve/" + escape_url_component(handle)).ok())
    return lv::err("@" + handle + " is taken on " + server_name);

  LV_TRY(poll_inbox(account, true));
  std::optional<JsonValue> keys;
  if (auto got = call_client_api(account.session, "GET", "account/keys"); got.ok()) {
    // Kept in "state.json" until the move is done.
    LV_CHECK_CTX("your server's copies of your account key can't be kept",
                 check_json_depth(*got, kMoveKeysDepth));
    keys = std::move(*got);
  }

  FetchedChain own = LV_TRY(fetch_account_chain(account, account.id, "", false));
  JsonValue ops = JsonValue::array();
  ops.push_element(json_object({{"op", json_text("set-home")}, {"home", json_text(server_name)}}));
  ops.push_element(json_object({{"op", json_text("set-handle")}, {"handle", json_text(handle)}}));
  JsonValue body = json_object({{"id", json_text(account.id)},
                                {"seq", json_uint(own.state.seq + 1)},
                                {"prev", json_bytes32(own.state.hash)},
                                {"ts", json_uint(std::max(server_now(), own.state.ts))},
                                {"ops", std::move(ops)}});
  SignedEnvelope entry = LV_TRY(sign_object("chain-entry", body, account.device));
  std::vector<SignedEnvelope> chain = clone_signed_envelopes(own.entries);
  chain.push_back(entry);

  JsonValue check = LV_TRY(build_move_request(account, chain, server_name, invite, true));
  LV_TRY_CTX(server_name + " won't take the move, so nothing has changed",
             call_client_api(session, "POST", "register", check));

  account.pending_move = PendingMove{std::string(session.server()), server_name,    handle, invite,
                                     hash_envelope(entry),          std::move(keys)};
  // Once the old home appends the entry the move is under way: finishing it
  // after a crash needs this record.
  LV_CHECK(save_before_request(account));

  auto appended = call_client_api(account.session, "POST", "chain/append",
                                  build_one_member_object("entry", envelope_to_json(entry)));
  // Even when the reply is lost the old home may hold the entry: finishing
  // the move finds out.
  const bool moved = LV_TRY(finish_move(account));
  if (!appended.ok() && !moved) return std::move(appended).error().wrap("the move didn't happen");
  return {};
}

namespace {

lv::Result<uint32_t> recovery_index_for(const RecoverySeed& seed, const ChainState& state) {
  auto index = find_recovery_key_index(seed, state);
  if (!index) return lv::err("those words don't match this account's recovery code");
  return *index;
}

}  // namespace

lv::Result<std::vector<ResignItem>> resign_summary(AccountState& account) {
  FetchedChain own = LV_TRY(fetch_account_chain(account, account.id, "", false));
  std::vector<ChainStep> steps = LV_TRY(validate_steps(own.entries));
  size_t from = 1;
  for (size_t i = steps.size(); i-- > 1;) {
    if (steps[i].recovery_signed) {
      from = i + 1;
      break;
    }
  }
  std::vector<ResignItem> out;
  for (size_t i = from; i < steps.size(); ++i) {
    const ChainState& before = steps[i - 1].state;
    const ChainState& after = steps[i].state;
    if (after.home != before.home) out.push_back({"Your move to " + after.home, after.ts});
    for (const auto& [key, name] : after.devices) {
      if (before.devices.contains(key)) continue;
      out.push_back({"Adding the device \"" + (name.empty() ? std::string("unnamed") : name) + "\"",
                     after.ts});
    }
  }
  return out;
}

lv::Status resign(AccountState& account, std::string_view words) {
  lv::Secret entropy = LV_TRY(parse_recovery_words(words));
  RecoverySeed seed = derive_recovery_seed(lv::view(entropy));
  FetchedChain own = LV_TRY(fetch_account_chain(account, account.id, "", false));
  const uint32_t k = LV_TRY(recovery_index_for(seed, own.state));
  JsonValue ops = JsonValue::array();
  ops.push_element(json_object({{"op", json_text("set-recovery")},
                                {"next", json_bytes32(recovery_commitment(seed, k + 1))}}));
  JsonValue body = json_object({{"id", json_text(account.id)},
                                {"seq", json_uint(own.state.seq + 1)},
                                {"prev", json_bytes32(own.state.hash)},
                                {"ts", json_uint(std::max(server_now(), own.state.ts))},
                                {"ops", std::move(ops)}});
  SignedEnvelope entry = LV_TRY(sign_object("chain-entry", body, derive_identity_key(seed, k)));
  LV_TRY(call_client_api(account.session, "POST", "chain/append",
                         build_one_member_object("entry", envelope_to_json(entry))));
  return {};
}

}  // namespace lorvane
