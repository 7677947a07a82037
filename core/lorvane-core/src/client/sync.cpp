// The inbox (polling and stream items), its notices, and the housekeeping
// pass that follows every batch.
#include "client/sync.h"

#include <algorithm>
#include <cctype>
#include <thread>
#include <utility>
#ifdef __linux__
#include <sched.h>
#endif

#include "api.h"
#include "client/backup.h"
#include "client/contacts.h"
#include "client/envelope_check.h"
#include "client/session.h"
#include "client/store.h"
#include "client/verify.h"
#include "diag.h"
#include "identity.h"
#include "lv/crypto.h"
#include "signed.h"

namespace lorvane {

namespace {

EvNote note(std::string text) { return EvNote{std::move(text)}; }

// ---- Notices

// Describes the operations of an own chain entry for its alert.
std::string describe_chain_ops(const JsonValue& body) {
  const JsonArray* ops = nullptr;
  if (const JsonValue* v = json_get(body, "ops")) ops = v->if_array();
  std::vector<std::string> parts;
  if (ops) {
    for (const JsonValue& op : *ops) {
      const JsonValue* name = json_get(op, "op");
      if (!name || !name->is_text()) continue;
      const std::string& n = name->as_text();
      if (n == "add-device") {
        const JsonValue* dn = json_get(op, "name");
        parts.push_back("a new device was added (" +
                        (dn && dn->is_text() ? dn->as_text() : std::string("unnamed")) + ")");
      } else if (n == "set-home") {
        const JsonValue* home = json_get(op, "home");
        parts.push_back("your account was moved to " +
                        (home && home->is_text() ? home->as_text() : std::string()));
      } else if (n == "remove-device") {
        parts.push_back("a device was removed");
      }
    }
  }
  std::string text;
  if (parts.empty()) {
    text = "your account changed";
  } else {
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) text += ", and ";
      text += parts[i];
    }
  }
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

bool has_recovery_op(const JsonValue& body) {
  const JsonValue* v = json_get(body, "ops");
  if (!v || !v->is_array()) return false;
  for (const JsonValue& op : v->as_array()) {
    const JsonValue* name = json_get(op, "op");
    if (name && name->is_text() && name->as_text() == "set-recovery") return true;
  }
  return false;
}

lv::Status apply_chain_alert(AccountState& account, const JsonValue& notice,
                             std::vector<ClientEvent>& events) {
  std::string level = LV_TRY(json_get_text(notice, "level"));
  const JsonValue* entry_value = json_get(notice, "entry");
  if (!entry_value) return lv::err("entry");
  SignedEnvelope entry = LV_TRY(read_signed_envelope(*entry_value));
  JsonValue body = LV_TRY(parse_json_bytes(entry.b));
  // The homeserver writes this notice; only an entry that is really on the
  // own (validated) chain may urge the user to act, so a server can't make
  // up an alarm that asks for the recovery words.
  FetchedChain own = LV_TRY(fetch_account_chain(account, account.id, "", false));
  const Key32 entry_hash = hash_envelope(entry);
  bool on_chain = std::any_of(own.entries.begin(), own.entries.end(), [&](const SignedEnvelope& e) {
    return hash_envelope(e) == entry_hash;
  });
  if (!on_chain) return lv::err("a chain alert for an entry that isn't on your account's chain");
  // Once per entry: a notice offered again (or replayed by a server) must not
  // raise an alarm about a change the user has already been told of. The set
  // is saved with the profile, so this holds across restarts too.
  if (!account.alerted_entries.insert(entry_hash).second) return {};
  events.push_back(EvAccountAlert{level, chain_alert_text(body, level)});
  return {};
}

void apply_delivery_failed(const AccountState& account, const JsonValue& notice,
                           std::vector<ClientEvent>& events) {
  std::string who;
  if (const JsonValue* to = json_get(notice, "to"); to && to->is_array()) {
    for (const std::string& id : json_texts(to->as_array())) {
      if (!who.empty()) who += ", ";
      who += "@" + handle_for_account(account, id);
    }
  }
  if (who.empty()) who = "a contact";
  const JsonValue* reason = json_get(notice, "reason");
  std::string r = reason && reason->is_text() ? reason->as_text() : std::string();
  std::string text;
  std::string open;
  if (r == "expired") {
    text = "A message to " + who +
           " couldn't be delivered: their server was unreachable for 72 hours.";
  } else if (r == "wrong-home") {
    text = "A message to " + who +
           " couldn't be delivered: their server has an out-of-date copy of your account. If you "
           "moved servers recently, re-sign the move with your recovery code.";
    open = "settings";
  } else {
    text = "A message to " + who + " couldn't be delivered.";
  }
  events.push_back(EvAccountAlert{"notice", std::move(text), std::move(open)});
}

// The Text "cursor" of an item, if any.
std::optional<std::string> item_cursor(const JsonValue& item) {
  const JsonValue* c = json_get(item, "cursor");
  if (c && c->is_text()) return c->as_text();
  return std::nullopt;
}

void drain_queued_events(AccountState& account, std::vector<ClientEvent>& events) {
  while (!account.runtime.events.empty()) {
    events.push_back(std::move(account.runtime.events.front()));
    account.runtime.events.pop_front();
  }
}

// ---- Housekeeping: rejoining as a new device

std::string rejoin_failure_text(const lv::Error& e) {
  return "This device fell too far behind and couldn't rejoin its chats as a new device: " +
         e.text() + ".";
}

void rejoin_failed(std::vector<ClientEvent>& events, const lv::Error& e) {
  events.push_back(EvAccountAlert{"notice", rejoin_failure_text(e)});
}

// Steps after the rejoin entry is on the account: the new key replaces the
// old one everywhere, the groups are dropped and the device signs in again.
void adopt_new_device_key(AccountState& account, SigningKey new_key,
                          std::vector<ClientEvent>& events, bool signed_in) {
  account.device = std::move(new_key);
  account.pending_rotation.reset();
  auto mls = new_mls_identity(account.id, account.device, std::nullopt);
  if (!mls.ok()) return rejoin_failed(events, mls.error());
  account.mls_identity = std::move(*mls);
  for (auto& [id, chat] : account.chats.change_all()) {
    chat.group.reset();
    chat.frozen.clear();
    chat.leaving = false;
    chat.fail_since = 0;
    chat.undecided_since = 0;
  }
  account.rounds.clear();
  // The new key has no key packages on the server yet. Flagged (and saved
  // with the profile) before signing in, so a sign-in or upload that fails
  // here is made up for by the next sign-in, even after a restart.
  account.key_package_refresh = true;
  if (!signed_in) {
    account.session.set_token(std::nullopt);
    if (auto s = ensure_session(account); !s.ok()) return rejoin_failed(events, s.error());
  }
  if (account.key_package_refresh) {
    if (auto s = upload_key_packages(account, true); !s.ok())
      return rejoin_failed(events, s.error());
    account.key_package_refresh = false;
  }
  account.runtime.device_sync_due.insert(account.id);
  account.runtime.last_device_sync = 0;
  account.runtime.events.push_back(EvAccountAlert{
      "notice", "This device was offline too long to catch up. It's been re-added to your chats."});
}

void rejoin_as_new_device(AccountState& account, std::vector<ClientEvent>& events) {
  auto chain = fetch_account_chain(account, account.id, "", false);
  if (!chain.ok()) return rejoin_failed(events, chain.error());
  const ChainState& last = chain->state;
  const Key32 old_public = account.device.public_key();
  auto found = last.devices.find(old_public);
  if (found == last.devices.end()) {
    return rejoin_failed(events, lv::err("this device isn't on the account anymore: link it again "
                                         "from another device, or use your recovery code"));
  }
  std::string name = found->second.empty() ? std::string("Device") : found->second;
  SigningKey new_key = SigningKey::generate();

  JsonValue ops = JsonValue::array();
  ops.push_element(
      json_object({{"op", json_text("remove-device")}, {"key", json_bytes32(old_public)}}));
  ops.push_element(json_object({{"op", json_text("add-device")},
                                {"key", json_bytes32(new_key.public_key())},
                                {"name", json_text(name)}}));
  JsonValue body = json_object({{"id", json_text(account.id)},
                                {"seq", json_uint(last.seq + 1)},
                                {"prev", json_bytes32(last.hash)},
                                // never before the entry it follows (another
                                // device's clock may be ahead of ours)
                                {"ts", json_uint(std::max(server_now(), last.ts))},
                                {"ops", std::move(ops)}});
  auto entry = sign_object("chain-entry", body, account.device);
  if (!entry.ok()) return rejoin_failed(events, entry.error());

  // The new seed is on disk before the entry that removes the old key can
  // reach the chain: a crash in between must not lock the device out.
  Key32 seed{};
  std::copy(new_key.seed().begin(), new_key.seed().end(), seed.begin());
  account.pending_rotation = seed;
  lv::wipe(seed.data(), seed.size());
  if (auto s = save_before_request(account); !s.ok()) {
    account.pending_rotation.reset();
    return rejoin_failed(events, s.error());
  }
  auto posted = call_client_api(account.session, "POST", "chain/append",
                                build_one_member_object("entry", envelope_to_json(*entry)));
  if (!posted.ok()) {
    // The entry may still have reached the chain (a lost reply); the next
    // pass looks at the chain and settles the pending key either way.
    return rejoin_failed(events, posted.error());
  }
  adopt_new_device_key(account, std::move(new_key), events, false);
}

// A rejoin whose entry may or may not have reached the chain before the
// device stopped: the chain says which key is this device's now.
void settle_pending_rotation(AccountState& account, std::vector<ClientEvent>& events) {
  auto new_key = SigningKey::from_seed(lv::ByteView(account.pending_rotation->data(), 32));
  if (!new_key.ok()) {
    account.pending_rotation.reset();
    return;
  }
  auto chain = fetch_account_chain(account, account.id, "", false);
  if (chain.ok()) {
    const DeviceMap& devices = chain->state.devices;
    if (devices.contains(new_key->public_key())) {
      adopt_new_device_key(account, std::move(*new_key), events, false);
    } else {
      account.pending_rotation.reset();  // the entry never made it
    }
    return;
  }
  // The old key may already be off the account, so its session is gone:
  // try signing in with the new one.
  SigningKey old_key = account.device;
  std::optional<std::string> old_token = account.session.token();
  account.device = *new_key;
  account.session.set_token(std::nullopt);
  if (ensure_session(account).ok()) {
    adopt_new_device_key(account, std::move(*new_key), events, true);
    return;
  }
  account.device = std::move(old_key);
  account.session.set_token(std::move(old_token));
}

// Key packages expire twelve weeks after they are made, and a device whose
// stock has expired can't be added to any group: the stock is replaced at
// half that age. A stock of unknown age (an older profile) is replaced now.
constexpr uint64_t kKeyPackageRenewal = 6 * 7 * 86400;
constexpr uint64_t kKeyPackageRetry = 600;

void renew_key_packages(AccountState& account) {
  // A stock already owed is uploaded by the next sign-in.
  if (account.key_package_refresh) return;
  const uint64_t now = server_now();
  if (now < account.key_packages_at + kKeyPackageRenewal ||
      now < account.runtime.key_packages_retry_at)
    return;
  if (auto s = upload_key_packages(account, true); !s.ok()) {
    account.runtime.key_packages_retry_at = now + kKeyPackageRetry;
    record_diag_line("couldn't renew the key packages: " + s.error().text());
  }
}

void device_sync_pass(AccountState& account, std::vector<ClientEvent>& events) {
  if (account.runtime.device_sync_due.empty()) return;
  const uint64_t now = server_now();
  if (now < account.runtime.last_device_sync + 10) return;
  account.runtime.last_device_sync = now;
  const std::set<std::string> due = account.runtime.device_sync_due;
  for (const std::string& id : due) {
    auto done = sync_group_devices(account, id, events);
    if (!done.ok()) {
      events.push_back(note("device sync for " + id + ": " + done.error().text()));
    } else if (*done) {
      account.runtime.device_sync_due.erase(id);
    }
  }
}

}  // namespace

// ---- Inbox

std::string chain_alert_text(const JsonValue& body, std::string_view level) {
  if (has_recovery_op(body)) {
    return "Your recovery code was used to sign in on a new device. Your other devices were signed "
           "out. Not you? Recover your account now with your 12 words.";
  }
  std::string text = describe_chain_ops(body);
  if (level == "alarm")
    return text + ". Not you? Use your recovery code within 72 hours to undo it.";
  return text + ". Not you? Remove it under Your devices.";
}

lv::Status apply_inbox_notice(AccountState& account, const JsonValue& notice,
                              std::vector<ClientEvent>& events) {
  std::string t = LV_TRY(json_get_text(notice, "t"));
  if (t == "chain-alert") return apply_chain_alert(account, notice, events);
  if (t == "chain-update") {
    std::string id = LV_TRY(json_get_text(notice, "id"));
    account.runtime.device_sync_due.insert(std::move(id));
    account.runtime.last_device_sync = 0;
    return {};
  }
  if (t == "contact-request") return apply_contact_request_notice(account, notice, events);
  if (t == "contact-declined") return apply_contact_declined_notice(account, notice, events);
  if (t == "delivery-failed") {
    apply_delivery_failed(account, notice, events);
    return {};
  }
  events.push_back(note("notice " + t));
  return {};
}

namespace {

// How long held items wait between tries, and how long one may go on
// failing before it counts as wrong: a server that stays down must not hold
// the acknowledgements back for good.
constexpr uint64_t kHeldItemRetry = 15;
constexpr uint64_t kHeldItemPatience = 3600;

bool held_items_due(const AccountState& account) {
  return account.runtime.held_items.empty() || server_now() >= account.runtime.held_retry_at;
}

// The cores this thread may run on (the checker's thread waits for work by
// spinning, which only pays on a core of its own).
unsigned usable_cores() {
#ifdef __linux__
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::thread::hardware_concurrency();
}

// The cursor to acknowledge after the first `settled` items: that of the
// last of them that has one (an item that couldn't be read may have none).
std::optional<std::string> settled_cursor(std::span<const JsonValue> items, size_t settled) {
  for (size_t i = std::min(settled, items.size()); i-- > 0;) {
    if (auto c = item_cursor(items[i])) return c;
  }
  return std::nullopt;
}

}  // namespace

size_t apply_inbox_items(AccountState& account, std::span<const JsonValue> items,
                         std::vector<ClientEvent>& events) {
  AccountRuntime& rt = account.runtime;
  const uint64_t now = server_now();
  std::optional<size_t> first_held;
  // A batch checks its envelopes on a second thread (one message alone
  // wouldn't repay starting it).
  std::optional<EnvelopeChecker> checker;
  if (items.size() > 1 && usable_cores() > 1) checker.emplace();
  for (size_t i = 0; i < items.size(); ++i) {
    const JsonValue& item = items[i];
    const std::string cursor = item_cursor(item).value_or("");
    // Applied on an earlier pass while an item before it was held.
    if (!cursor.empty() && rt.applied_unacked.contains(cursor)) continue;
    lv::Status applied;
    if (const JsonValue* notice = json_get(item, "notice")) {
      applied = apply_inbox_notice(account, *notice, events);
    } else if (const JsonValue* delivery = json_get(item, "delivery")) {
      applied = dispatch_inbound(account, *delivery, events, checker ? &*checker : nullptr);
    } else {
      continue;
    }
    if (applied.ok()) {
      rt.held_items.erase(cursor);
    } else {
      const lv::Error& e = applied.error();
      if (is_passing_failure(e)) {
        // A request it needed found a server down: the item comes again
        // rather than being lost. The items after it go on being applied.
        const uint64_t since = rt.held_items.try_emplace(cursor, now).first->second;
        if (now < since + kHeldItemPatience) {
          if (!first_held) first_held = i;
          record_diag_line("inbox: an item waits for another try: " + e.text());
          events.push_back(note("an item waits for another try: " + e.text()));
          continue;
        }
      }
      rt.held_items.erase(cursor);
      events.push_back(note("skipped an item: " + e.text()));
    }
    if (!rt.held_items.empty() && !cursor.empty()) rt.applied_unacked.insert(cursor);
  }
  if (rt.held_items.empty()) rt.applied_unacked.clear();
  if (!first_held) return items.size();
  rt.held_retry_at = now + kHeldItemRetry;
  return *first_held;
}

std::vector<ClientEvent> apply_inbox_items(AccountState& account,
                                           std::span<const JsonValue> items) {
  std::vector<ClientEvent> events;
  (void)apply_inbox_items(account, items, events);
  return events;
}

namespace {

// What is left of an item that can't be read: its cursor, so that it is
// acknowledged with the others instead of coming back for good.
JsonValue unreadable_item(std::optional<std::string> cursor, const lv::Error& why) {
  record_diag_line("inbox: skipped an item that can't be read: " + why.text());
  if (!cursor) return JsonValue::null();
  return json_object({{"cursor", JsonValue::text(std::move(*cursor))}});
}

std::optional<std::string> raw_item_cursor(lv::ByteView item) {
  auto pieces = json_object_pieces(item);
  if (!pieces.ok()) return std::nullopt;
  for (const JsonPiece& p : *pieces) {
    if (p.name != "cursor") continue;
    auto v = parse_json_bytes(p.value);
    if (v.ok() && v->is_text()) return v->as_text();
  }
  return std::nullopt;
}

}  // namespace

lv::Result<std::vector<JsonValue>> read_inbox_reply(lv::ByteView body, bool& gap) {
  const lv::Error no_items = lv::err("missing array field " + json_quoted("items"));
  std::vector<JsonValue> out;
  if (body.empty()) return no_items;  // an empty body is an empty object
  auto pieces = json_object_pieces(body);
  if (!pieces.ok()) {
    // Not an object at all, as the reader of a whole reply would say.
    if (pieces.error().is(kJsonWrongShape)) return no_items;
    return std::move(pieces).error();
  }
  const JsonPiece* items = nullptr;
  for (const JsonPiece& p : *pieces) {
    if (p.name == "gap") {
      auto flag = parse_json_bytes(p.value);
      if (flag.ok() && flag->is_bool() && flag->as_bool()) gap = true;
    } else if (p.name == "items") {
      items = &p;
    }
  }
  if (!items) return no_items;
  auto list = json_array_pieces(items->value);
  if (!list.ok()) {
    if (list.error().is(kJsonWrongShape)) return no_items;
    return std::move(list).error();
  }
  out.reserve(list->size());
  for (lv::ByteView raw : *list) {
    auto item = parse_json_bytes(raw);
    out.push_back(item.ok() ? std::move(item).value()
                            : unreadable_item(raw_item_cursor(raw), item.error()));
  }
  return out;
}

lv::Result<InboxPass> poll_inbox_pass(AccountState& account, bool fetch) {
  InboxPass pass;
  // A key rotation that a crash interrupted is settled before anything else
  // needs the session.
  if (account.pending_rotation) settle_pending_rotation(account, pass.events);
  // Held items are fetched again when their next try is due, also while
  // the stream is open (the stream doesn't offer them again), and not before.
  if (!account.runtime.held_items.empty()) fetch = held_items_due(account);
  if (fetch) {
    const lv::Bytes body = LV_TRY(api_get_bytes(account.session, "inbox"));
    bool gap = false;
    auto reply = read_inbox_reply(lv::view(body), gap);
    // The gap counts even when the items can't be read.
    if (gap) account.runtime.history_gap = true;
    const std::vector<JsonValue> items = LV_TRY(std::move(reply));
    // Every unacknowledged item is here: a held one that isn't has gone.
    std::erase_if(account.runtime.held_items, [&](const auto& held) {
      return std::none_of(items.begin(), items.end(),
                          [&](const JsonValue& item) { return item_cursor(item) == held.first; });
    });
    const size_t settled = apply_inbox_items(account, items, pass.events);
    pass.ack = settled_cursor(items, settled);
  }
  sync_account_chain(account, pass.events);
  drain_queued_events(account, pass.events);
  // The acknowledgement lets the homeserver drop the items: what they did is
  // on disk first.
  LV_CHECK(save_before_request(account));
  return pass;
}

lv::Status acknowledge_inbox(AccountIdentity& account, const std::string& cursor) {
  LV_TRY(call_client_api(account.session, "POST", "inbox/ack",
                         build_one_member_object("upto", JsonValue::text(cursor))));
  return {};
}

lv::Result<std::vector<ClientEvent>> poll_inbox(AccountState& account, bool fetch) {
  InboxPass pass = LV_TRY(poll_inbox_pass(account, fetch));
  // Acknowledged only once what the items did is on disk: until then the
  // homeserver keeps offering them. A failed acknowledgement loses nothing:
  // the items come again and are recognised (or refused harmlessly).
  if (pass.ack) {
    if (auto acked = acknowledge_inbox(account, *pass.ack); !acked.ok()) {
      record_diag_line("inbox: couldn't acknowledge: " + acked.error().text());
    }
  }
  return std::move(pass.events);
}

// ---- Stream commands

lv::Result<std::vector<nlohmann::json>> sync_client(Client& client) {
  if (!client.account_state) return std::vector<nlohmann::json>{};
  std::vector<ClientEvent> events = LV_TRY(poll_inbox(*client.account_state, !client.stream_open));
  return events_to_updates(std::move(events));
}

lv::Result<StreamEndpoint> stream_endpoint(const AccountState& account) {
  std::string base = LV_TRY(client_api_base(account.session));
  StreamEndpoint out;
  if (base.starts_with("https://")) {
    out.url = "wss://" + base.substr(8) + "stream";
  } else if (base.starts_with("http://")) {
    out.url = "ws://" + base.substr(7) + "stream";
  } else {
    return lv::err("the client API isn't http(s)");
  }
  const auto& token = account.session.token();
  if (!token || token->empty()) return lv::err("not signed in");
  out.token = *token;
  return out;
}

std::vector<JsonValue> stream_items_to_json(std::span<const nlohmann::json> items) {
  std::vector<JsonValue> out;
  out.reserve(items.size());
  for (const nlohmann::json& item : items) {
    auto converted = json_from_bridge(item);
    if (converted.ok()) {
      out.push_back(std::move(*converted));
      continue;
    }
    std::optional<std::string> cursor;
    if (item.is_object())
      if (auto c = item.find("cursor"); c != item.end() && c->is_string())
        if (auto text = json_from_bridge(*c); text.ok()) cursor = text->as_text();
    JsonValue left = unreadable_item(std::move(cursor), converted.error());
    if (!left.is_null()) out.push_back(std::move(left));
  }
  return out;
}

lv::Result<StreamApplied> apply_stream_items(AccountState& account,
                                             std::span<const JsonValue> items) {
  StreamApplied out;
  if (account.pending_rotation) settle_pending_rotation(account, out.events);
  // Behind a held item nothing is acknowledged: the poll that fetches it
  // again settles it, and passes over what was applied meanwhile.
  const bool held_before = !account.runtime.held_items.empty();
  size_t settled = apply_inbox_items(account, items, out.events);
  if (held_before) settled = 0;
  sync_account_chain(account, out.events);
  drain_queued_events(account, out.events);
  // The cursor returned is acknowledged next: what the items did is on disk
  // first.
  LV_CHECK(save_before_request(account));
  out.ack = settled_cursor(items, settled);
  return out;
}

// ---- Account housekeeping

void sync_account_chain(AccountState& account, std::vector<ClientEvent>& events) {
  const bool gap = account.runtime.history_gap;
  account.runtime.history_gap = false;
  if (gap) rejoin_as_new_device(account, events);
  renew_key_packages(account);
  device_sync_pass(account, events);
  restart_moved_rounds(account, events);
  commit_queued_removals(account, events);
  finish_approved_adds(account, events);
  if (auto s = flush_backup(account, false); !s.ok()) {
    events.push_back(
        EvAccountAlert{"notice", "Your backup couldn't be updated: " + s.error().text()});
  }
}

}  // namespace lorvane
