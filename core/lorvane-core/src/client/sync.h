// Inbound traffic and the work that follows it: polling the inbox or taking
// the web interface's stream items, routing every delivery (Welcomes, commits,
// proposals, application messages, link bundles), commit receipts and the
// catch-up on missed commits, and the housekeeping pass after every batch
// (rejoin after a gap, group device sync, queued removals, approved adds,
// backup). Everything runs on the caller's thread under the Client lock; only
// a batch's envelope signatures are checked on a helper thread meanwhile
// (client/envelope_check.h), which touches nothing of the account.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/mod.h"
#include "json.h"
#include "lv/bytes.h"
#include "lv/result.h"
#include "mls.h"
#include "signed.h"

namespace lorvane {

// ---- Inbox

// One sync pass: with `fetch`, GET "inbox" and apply the items; then the
// housekeeping pass, the queued events, and the save. The acknowledgement of
// fetched items is sent only after the save succeeded, so a crash or a failed
// save never loses an item: the homeserver offers it again and applying it a
// second time is harmless.
lv::Result<std::vector<ClientEvent>> poll_inbox(AccountState& account, bool fetch);

// poll_inbox in its two halves: everything up to and including the save,
// then the acknowledgement of the cursor the pass names.
struct InboxPass {
  std::vector<ClientEvent> events;
  std::optional<std::string> ack;
};
lv::Result<InboxPass> poll_inbox_pass(AccountState& account, bool fetch);
lv::Status acknowledge_inbox(AccountIdentity& account, const std::string& cursor);

// The GET "inbox" reply, read item by item: each item is parsed on its own,
// as the stream hands it over, so an item the parser refuses (say, one nested
// deeper than the reply leaves room for) doesn't make the others unreadable.
// Such an item is left as an object holding only its "cursor" (when that
// reads), so it is passed over and acknowledged with the rest, and a
// diagnostics line says so. "missing array field "items"" when the reply
// isn't an object with an array "items"; `gap` is set when the reply's
// "gap" is true, even then.
lv::Result<std::vector<JsonValue>> read_inbox_reply(lv::ByteView body, bool& gap);

// Applies notices and deliveries in order. Never fails: a failing item becomes
// the note "skipped an item: …" and the next item follows, except that an
// item which failed for a passing reason (is_passing_failure) is held for
// another pass (`held_items`) instead. The count returned is that of the
// items before the first one held in this batch: those may be acknowledged.
std::vector<ClientEvent> apply_inbox_items(AccountState& account, std::span<const JsonValue> items);
size_t apply_inbox_items(AccountState& account, std::span<const JsonValue> items,
                         std::vector<ClientEvent>& events);

// One "notice" of an inbox item; its events go to `events`.
lv::Status apply_inbox_notice(AccountState& account, const JsonValue& notice,
                              std::vector<ClientEvent>& events);

// The alert text of a "chain-alert" notice's entry body (not yet checked).
std::string chain_alert_text(const JsonValue& body, std::string_view level);

// ---- Inbound envelopes

class EnvelopeChecker;

// Routes one delivery. Events go to `events`; the alarm of a refused Welcome
// and the history-import notice are queued in the account's `events`. With a
// checker, an application message's envelope is checked on its thread.
lv::Status dispatch_inbound(AccountState& account, const JsonValue& delivery,
                            std::vector<ClientEvent>& events, EnvelopeChecker* checker = nullptr);

// "too short to be HPKE-sealed"; "couldn't open the sealed data".
lv::Result<lv::Bytes> open_link_bundle(lv::ByteView secret, std::string_view account_id,
                                       lv::ByteView sealed);
// Downloads the history files, imports them; the number of messages imported.
lv::Result<uint64_t> import_bundle_history(AccountState& account,
                                           std::span<const JsonValue> history);
lv::Result<SignedEnvelope> parse_signed_envelope_bytes(lv::ByteView bytes);
// The chat-event of a Remove that another device of this account proposed
// for itself: the chat is marked as being left.
std::optional<ClientEvent> note_left_from_other_device(AccountState& account, lv::ByteView group,
                                                       std::string_view from);

template <class T>
lv::Result<T> some_or_error(std::optional<T> value, std::string_view text) {
  if (!value) return lv::err(std::string(text));
  return std::move(*value);
}
lv::Error bad_account_key_error();
void push_optional_event(std::vector<ClientEvent>& events, std::optional<ClientEvent> event);
void append_events(std::vector<ClientEvent>& to, std::vector<ClientEvent>&& from);
// The first message of the chat whose id is the unpadded base64url text of `id`.
StoredMessage* find_entry_by_key_text(lv::ByteView id, Chat& chat);

// ---- Stream commands

// One poll on demand: the empty list without an account.
lv::Result<std::vector<nlohmann::json>> sync_client(Client& client);

struct StreamEndpoint {
  std::string url;
  std::string token;
};
// "the client API isn't http(s)"; "not signed in".
lv::Result<StreamEndpoint> stream_endpoint(const AccountState& account);

// The items in order. One the core's parser refuses becomes an object holding
// only its "cursor" (as read_inbox_reply does), or is left out without one.
std::vector<JsonValue> stream_items_to_json(std::span<const nlohmann::json> items);

struct StreamApplied {
  std::vector<ClientEvent> events;
  std::optional<std::string> ack;  // the cursor the web interface acknowledges
};
lv::Result<StreamApplied> apply_stream_items(AccountState& account,
                                             std::span<const JsonValue> items);

// ---- Account housekeeping

// Runs after every batch; never fails (failures become events).
void sync_account_chain(AccountState& account, std::vector<ClientEvent>& events);

// ---- Commit receipts

// Checks the hub's receipt in `item` ({"group", "epoch", "receipt"}) against
// the commit; the hub's time stamp for it.
lv::Result<uint64_t> verify_commit_receipt(AccountState& account, const JsonValue& item,
                                           lv::ByteView commit);
// Fetches and applies the commits the group made since its current epoch.
lv::Status catch_up_commits(AccountState& account, lv::ByteView group,
                            std::vector<ClientEvent>& events);
lv::Result<uint64_t> group_epoch(const MlsStorage& storage, lv::ByteView group);

// ---- Account data

// Writes the record with the homeserver's conflict loop. When another device
// wrote in between, the members this call changes (relative to the record the
// account held when called) are applied to the newer record, so the other
// device's change survives.
// `check`, when given, sees each newer record first; its error ends the
// call with nothing written.
lv::Status write_account_data(
    AccountState& account, const AccountData& record,
    const std::function<lv::Status(const AccountData& current)>& check = {});
AccountData clone_account_data(const AccountData& record);
// A system message in every chat that still takes part in a group.
void note_in_group_chats(AccountChats& account, const std::string& text);

// ---- Group housekeeping

void commit_queued_removals(AccountState& account, std::vector<ClientEvent>& events);
void finish_approved_adds(AccountState& account, std::vector<ClientEvent>& events);

// Brings the account's current devices into every live group that holds the
// person; true when every such group is in line.
lv::Result<bool> sync_group_devices(AccountState& account, const std::string& account_id,
                                    std::vector<ClientEvent>& events);

}  // namespace lorvane
