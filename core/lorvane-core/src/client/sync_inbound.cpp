// Routing one delivery: link bundles, Welcomes, commits (with the hub's
// receipt and the catch-up on missed commits), proposals and application
// messages.
#include <algorithm>
#include <utility>

#include "api.h"
#include "client/account_keys.h"
#include "client/authz.h"
#include "client/calls.h"
#include "client/chats.h"
#include "client/devices.h"
#include "client/envelope_check.h"
#include "client/group_state.h"
#include "client/groups.h"
#include "client/history.h"
#include "client/media.h"
#include "client/membership.h"
#include "client/session.h"
#include "client/store.h"
#include "client/sync.h"
#include "hpke/hpke.h"
#include "lv/codec.h"
#include "lv/crypto.h"
#include "mls/storage.h"

namespace lorvane {

namespace {

// Length of the HPKE encapsulation at the front of a sealed bundle, which is the X-Wing ciphertext
// size. open_link_bundle cuts the data at this point, so it has to change together with the KEM
// named there.
constexpr size_t kLinkEncSize = 1120;
// Goes into HPKE as the info string. Sealer and opener must use the same bytes, or the bundle
// doesn't open.
constexpr std::string_view kLinkInfo = "gostavel link bundle";

std::string signed_decimal(int64_t n) { return std::to_string(n); }

// Null both when no chat follows the group and when the id found leads to no chat, so a caller
// needs one check for the two cases.
const Chat* find_chat_for_group_ptr(const ChatMap& chats, lv::ByteView group) {
  std::optional<std::string> id = find_chat_for_group(chats, group);
  return id ? find_chat(chats, *id) : nullptr;
}

// The sizes are compared first because std::equal with three iterators would read past the end of
// a shorter b.
bool same_bytes(lv::ByteView a, lv::ByteView b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The bundle inside the seal, once it is known to come from a current
// device of this account and to be meant for this device. Anyone who holds
// the HPKE public key (the homeserver does) can seal to it, so nothing is
// adopted before those checks, and the link secret stays until a bundle is.
lv::Result<JsonValue> read_link_bundle(AccountState& account, lv::ByteView plain) {
  // Used twice: as the addressee the signed bundle has to name, and below to refuse a bundle that
  // this very device signed.
  const Key32& own = account.device.public_key();
  SignedLinkBundle bundle = LV_TRY(read_signed_link_bundle(plain, account.id, own));
  // Only the last step of the chain counts, so a device that was added once and removed later
  // can't sign a bundle. The empty check comes first because back() on an empty list is undefined.
  OwnChain chain = LV_TRY(fetch_own_chain(account));
  if (chain.steps.empty() || !chain.steps.back().state.devices.contains(bundle.signer) ||
      bundle.signer == own)
    return lv::err("a link bundle that none of your other devices signed");
  return std::move(bundle.body);
}

// The link secret doubles as the mark that this device still waits for a bundle. While it is set,
// an error on the way to the account key leaves it in place and a later bundle can still be
// adopted; once it is cleared, further bundles from the account return success without effect.
lv::Status apply_link_bundle(AccountState& account, const std::string& from, const lv::Bytes& data,
                             std::vector<ClientEvent>& events) {
  if (from != account.id) return lv::err("a link bundle from another account");
  if (!account.link_secret) return {};
  // A bundle for another new device of the account reaches this one too.
  auto opened = open_link_bundle(lv::view(*account.link_secret), account.id, data);
  if (!opened.ok()) return {};
  JsonValue bundle = LV_TRY(read_link_bundle(account, *opened));
  lv::Bytes key = LV_TRY(json_get_bytes(bundle, "account-key"));
  auto key16 = bytes_to_key16(std::move(key));
  if (!key16) return bad_account_key_error();
  // The bundle counts as adopted from here on. The key is stored before the account data is
  // fetched, and the result of that fetch is dropped, so a failure there doesn't stop the sign-in.
  account.link_secret.reset();
  account.account_key = *key16;
  (void)fetch_account_data(account);
  if (const JsonValue* contacts = json_get(bundle, "contacts"); contacts && contacts->is_array()) {
    for (const std::string& peer : json_texts(contacts->as_array())) {
      // A peer already known keeps its entry as it is, so a blocked one isn't turned back into a
      // contact by the bundle.
      if (account.peers.contains(peer)) continue;
      // The bundle carries account ids alone, and the handle comes from the peer's chain. A peer
      // whose chain can't be fetched is left out instead of failing the whole bundle.
      auto chain = fetch_account_chain(account, peer, "", false);
      if (!chain.ok()) continue;
      account.peers[peer] = Contact{chain->state.handle, std::nullopt, ContactState::contact};
    }
  }
  std::string text = "Signed in. Your other device sent your settings";
  if (const JsonValue* history = json_get(bundle, "history"); history && history->is_array()) {
    // With 12 imported messages the notice reads "Signed in. Your other device sent your settings
    // and 12 messages."; without a history array the part from "and" on is missing.
    uint64_t n = LV_TRY(import_bundle_history(account, history->as_array()));
    text += " and " + std::to_string(n) + " messages";
  }
  events.push_back(EvAccountAlert{"notice", text + "."});
  return {};
}

// Joins the group, gives it a chat, then registers it, in that order. Success doesn't mean a group
// was joined: a group some chat already follows, a blocked sender and a Welcome for another device
// end quietly, and a broken rule ends in an alarm but still in success.
lv::Status apply_welcome(AccountState& account, const std::string& from, bool own,
                         lv::ByteView group, const lv::Bytes& data,
                         std::vector<ClientEvent>& events) {
  MlsStorage& storage = *account.mls_identity.storage;
  // A chat naming a group the MLS state doesn't hold isn't in it (a save cut
  // short between the chats and the MLS state leaves one): this Welcome may
  // bring the group back. Only the chat of this very group: one that follows
  // another group by now keeps its guard below.
  if (auto id = find_chat_for_group(account.chats, group)) {
    const Chat* chat = find_chat(account.chats, *id);
    // With the group cleared, neither the lookup below nor the guard on chat->group stops this
    // Welcome.
    if (chat && chat->group && !holds_mls_group(storage, *chat->group))
      account.chats.change(*id)->group.reset();
  }
  // The group is in place already, so a Welcome offered a second time changes nothing.
  if (find_chat_for_group(account.chats, group)) return {};
  // A Welcome from the own account comes from another of its devices, so the contact list has no
  // say in it.
  if (!own) {
    auto peer = account.peers.find(from);
    if (peer == account.peers.end()) return lv::err("Welcome from a stranger");
    if (peer->second.state == ContactState::blocked) return {};
  }
  // Reports a refusal to the user and returns success, so the caller doesn't see it as a failed
  // delivery. The alarm goes to the account's runtime events, not to the events list of this call.
  auto refused = [&](const lv::Error& e) {
    account.runtime.events.push_back(
        EvAccountAlert{"alarm", "This device refused to join a group: " + e.root() +
                                    ". Someone may be trying to slip a device into it."});
    return lv::Status{};
  };
  // The group's chat may follow another group by now (a re-created one); a
  // Welcome into the old id must not take that chat over.
  if (const Chat* chat = find_chat(account.chats, group_chat_id(group)); chat && chat->group)
    return refused(rule_broken("it would replace a group this device is already in"));
  // Filled in by handle_welcome. It may stay empty, and then by_self below is false.
  std::optional<std::string> inviter;
  auto joined = handle_welcome(storage, data, account.mls_identity,
                               welcome_checks_for(account, from, lv::to_bytes(group)), inviter);
  // Three kinds of failure are told apart: a broken rule raises the alarm, a Welcome for another
  // device is normal and stays quiet, and the rest goes back to the caller as an error.
  if (!joined.ok()) {
    const lv::Error& e = joined.error();
    if (is_rule_broken(e)) return refused(e);
    if (is_not_for_this_device(e)) return {};
    return e;
  }
  // From here on the id is the one the MLS layer returned, no longer the group field of the
  // delivery.
  const lv::Bytes& group_id = *joined;
  const bool by_self = inviter && *inviter == account.id;
  // The chat comes first: a joined group without a chat would drop all its
  // later traffic, while a registration can be made again. A group the chats
  // refuse doesn't stay joined either.
  auto joined_event = welcome_into_chat(account, group_id, by_self, from);
  if (!joined_event.ok()) {
    storage.write([&](mls::Storage& s) { mls::delete_group(s, lv::view(group_id)); });
    if (is_rule_broken(joined_event.error())) return refused(joined_event.error());
    return std::move(joined_event).error();
  }
  push_optional_event(events, std::move(*joined_event));
  // Last on purpose: if the call fails its error is returned, but the group, the chat and the
  // event pushed above stay.
  LV_TRY(call_client_api(account.session, "POST", "groups/register",
                         build_one_member_object("group", JsonValue::bytes(group_id))));
  return {};
}

// Whether the chat already holds the message these MLS bytes carried (an
// item offered again after its acknowledgement was lost).
bool already_applied(const AccountState& account, const std::string& chat_id,
                     const lv::Bytes& data) {
  const Chat* chat = find_chat(account.chats, chat_id);
  if (!chat) return false;
  // apply_application stores this same SHA-256 as the blob of a received message, so identical MLS
  // bytes are recognised under whatever delivery id they come back.
  const lv::Bytes hash = lv::sha256(data);
  return std::any_of(chat->messages.begin(), chat->messages.end(),
                     [&](const StoredMessage& m) { return m.blob() == hash; });
}

// Decrypts the message, takes the signed envelope out of it and makes three views of the sender
// and group agree (signed body, MLS layer, delivery) before content reaches the chat. Calls branch
// off before anything is stored; other content is applied and, when it was received from someone
// else, marked with its delivery id and hash.
lv::Status apply_application(AccountState& account, const JsonValue& delivery,
                             const std::string& chat_id, const std::string& from, bool own,
                             lv::ByteView group, const lv::Bytes& data,
                             std::vector<ClientEvent>& events, EnvelopeChecker* checker) {
  // The envelope's signature is checked beside the MLS layer's own check of
  // the message, and its answer taken below, where it would be checked anyway.
  const BeforeSenderCheck start = [&](const Key32& device_key, lv::ByteView plaintext) {
    // The checker isn't null here, because the callback is handed to process_mls_message under
    // that same condition.
    checker->start(plaintext, device_key);
  };
  auto processed =
      process_mls_message(*account.mls_identity.storage, data, expected_application_message_error,
                          checker ? &start : nullptr);
  if (!processed.ok()) {
    // Two failures are expected. A device can't decrypt what it sent itself, and MLS uses up a
    // message key on first decryption, so a repeated message no longer opens. For the second case
    // the stored hash shows that nothing was lost.
    if (own || already_applied(account, chat_id, data)) return {};
    return std::move(processed).error();
  }
  const MlsOutcome::Application* app = processed->application();
  if (!app) return lv::err("expected an application message");
  // finish gets the same plaintext and device key that start was given, and either branch ends
  // with an envelope checked against that device's key.
  SignedEnvelope envelope = LV_TRY(checker ? checker->finish(app->plaintext, app->device_key)
                                           : read_app_envelope(app->plaintext, app->device_key));
  JsonValue body = LV_TRY(parse_json_bytes(envelope.b));
  const lv::Error mismatch = lv::err("app-message sender or group doesn't match");
  std::string id = LV_TRY(json_get_text(body, "id"));
  // All three names must be one account. If the signed body and the MLS sender say A but the
  // delivery says B, the message is refused, so the server can't relabel a sender.
  if (id != app->from || app->from != from) return mismatch;
  lv::Bytes body_group = LV_TRY(json_get_bytes(body, "group"));
  // The signed body names its group too, so an envelope signed for one group can't be passed on
  // inside another.
  if (!same_bytes(body_group, app->group) || !same_bytes(app->group, group)) return mismatch;
  const JsonValue* content = json_get(body, "c");
  if (!content) return lv::err("content");
  // Checked after decryption, so the MLS state has moved on even though a chat that is being left
  // takes no more messages.
  const Chat* chat = find_chat(account.chats, chat_id);
  if (!chat || chat->leaving) return {};
  // Membership alone doesn't make a device its account's: one the account
  // removed may still sit in a group nobody has cleaned up yet.
  if (!LV_TRY(device_counts_now(account, from, app->device_key)))
    return lv::err("a message from a device that isn't @" + handle_for_account(account, from) +
                   "'s");
  // A missing or non-text type isn't refused here; it goes on to apply_app_message like ordinary
  // content.
  const JsonValue* t = json_get(*content, "t");
  if (t && t->is_text() && t->as_text() == "call") {
    // Calls end here: neither a signed original nor a delivery id is recorded for them.
    std::vector<ClientEvent> call_events =
        LV_TRY(apply_call_message(account, chat_id, from, own, app->device_key, *content));
    append_events(events, std::move(call_events));
    return {};
  }
  record_signed_original(account, chat_id, envelope);
  std::optional<ClientEvent> event =
      LV_TRY(apply_app_message(account, chat_id, from, own, *content, app->device_key));
  push_optional_event(events, std::move(event));
  if (own) return {};
  // Two different ids: the first is chosen by the sender inside the encrypted content, the second
  // belongs to the delivery around it. The message is applied by now, so a missing one just skips
  // the bookkeeping.
  const JsonValue* message_id = json_get(*content, "id");
  const JsonValue* delivery_id = json_get(delivery, "id");
  if (!message_id || !delivery_id || !delivery_id->is_text()) return {};
  auto message_bytes = json_bytes(*message_id);
  Chat* stored = account.chats.change(chat_id);
  if (!message_bytes || !stored) return {};
  // Only an entry without a delivery is filled in, so a later item with the same message id
  // doesn't overwrite the first delivery and its hash.
  if (StoredMessage* m = find_entry_by_key_text(*message_bytes, *stored);
      m && m->delivery().empty()) {
    MessageDelivery& d = m->received.change();
    d.delivery = delivery_id->as_text();
    d.blob = lv::sha256(data);
  }
  return {};
}

// Everything hangs on comparing the delivery's epoch with the group's. With the group at epoch 7,
// an item for 6 is old and dropped, one for 7 is processed, and one for 9 first makes the device
// fetch the commits it missed.
lv::Status apply_group_traffic(AccountState& account, const JsonValue& delivery,
                               const std::string& mls, const std::string& from, bool own,
                               const lv::Bytes& group, const lv::Bytes& data,
                               std::vector<ClientEvent>& events, EnvelopeChecker* checker) {
  std::optional<std::string> chat_id = find_chat_for_group(account.chats, group);
  if (!chat_id) return {};
  if (const Chat* chat = find_chat(account.chats, *chat_id); chat && chat->left) return {};
  const uint64_t epoch = LV_TRY(json_get_uint(delivery, "epoch"));
  uint64_t current = LV_TRY(group_epoch(*account.mls_identity.storage, group));
  if (epoch < current) {
    // An old commit can't be applied any more, but it can still show that the hub signed two
    // histories. Without a valid receipt it proves nothing about the hub, so it is ignored.
    if (mls == "commit" && verify_commit_receipt(account, delivery, data).ok()) {
      detect_hub_equivocation(account, group, epoch, data, events);
    }
    return {};
  }
  if (epoch > current) {
    const Chat* chat = find_chat(account.chats, *chat_id);
    // A frozen chat doesn't catch up, since it takes no more commits.
    if (chat && chat->frozen.empty()) {
      LV_CHECK(catch_up_commits(account, group, events));
      current = LV_TRY(group_epoch(*account.mls_identity.storage, group));
      // A commit needs nothing further, because catching up asked the hub for the commits
      // themselves. Other items go on only if their epoch is now the current one: with the group
      // at 5 and a message for 7, commits 5 and 6 must have been applied.
      if (mls == "commit" || epoch != current) return {};
    }
  }
  if (mls == "commit") {
    const Chat* chat = find_chat(account.chats, *chat_id);
    if (!chat || !chat->frozen.empty()) return {};
    // The receipt is checked before the group state changes, and the time it carries goes along to
    // apply_commit.
    const uint64_t ts = LV_TRY(verify_commit_receipt(account, delivery, data));
    return apply_commit(account, group, data, ts, events);
  }
  if (mls == "proposal") {
    auto processed =
        process_mls_message(*account.mls_identity.storage, data, expected_proposal_error);
    if (!processed.ok()) {
      // Like an application message, a proposal that this device sent itself can't be read back,
      // so failure is expected for the own account.
      if (own) return {};
      return std::move(processed).error();
    }
    const MlsOutcome::Proposal* proposal = processed->proposal();
    if (!proposal) return lv::err("expected a proposal");
    // Adds an event only for a proposal from the own account; for other senders the call returns
    // nothing.
    push_optional_event(events, note_left_from_other_device(account, group, proposal->from));
    return {};
  }
  if (mls == "app") {
    return apply_application(account, delivery, *chat_id, from, own, group, data, events, checker);
  }
  // Reached only by an item for a group that has a chat and whose epoch isn't older than the
  // group's; before that, an unknown kind is dropped without an error.
  return lv::err("unexpected mls kind " + mls);
}

// Another server's document is asked for through the account's own session. The name is escaped
// because it becomes part of the request path.
lv::Result<JsonValue> hub_server_document(AccountState& account, const std::string& hub) {
  if (hub == account.server) return fetch_server_document(account.session);
  return call_client_api(account.session, "GET", "servers/" + escape_url_component(hub));
}

}  // namespace

// ---- Inbound envelopes

lv::Status dispatch_inbound(AccountState& account, const JsonValue& delivery,
                            std::vector<ClientEvent>& events, EnvelopeChecker* checker) {
  std::string from = LV_TRY(json_get_text(delivery, "from"));
  const bool own = from == account.id;
  lv::Bytes data = LV_TRY(json_get_bytes(delivery, "data"));
  // Stays empty when the field is missing or isn't bytes. That isn't an error here, since link
  // bundles carry on without a group.
  lv::Bytes group;
  if (const JsonValue* g = json_get(delivery, "group")) {
    if (auto b = json_bytes(*g)) group = std::move(*b);
  }
  std::string kind = LV_TRY(json_get_text(delivery, "kind"));
  // Comes before the "mls" field is read and the storage is checked, because a link bundle needs
  // neither.
  if (kind == "link") return apply_link_bundle(account, from, data, events);
  std::string mls = LV_TRY(json_get_text(delivery, "mls"));
  // The functions below dereference the storage without asking again, so this check is their
  // precondition.
  if (!account.mls_identity.storage) return lv::err("no MLS state");
  if (mls == "welcome") return apply_welcome(account, from, own, group, data, events);
  return apply_group_traffic(account, delivery, mls, from, own, group, data, events, checker);
}

lv::Result<lv::Bytes> open_link_bundle(lv::ByteView secret, std::string_view account_id,
                                       lv::ByteView sealed) {
  // Asks for at least one byte after the encapsulation: 1120 bytes are refused here, 1121 go on to
  // HPKE. It also keeps the two slices below within the data.
  if (sealed.size() < kLinkEncSize + 1) return lv::err("too short to be HPKE-sealed");
  // The account id is bound in as associated data, so a bundle sealed for another account id
  // doesn't open even with the right secret.
  auto opened =
      hpke::open_base(hpke::kXWing, sealed.first(kLinkEncSize), secret, lv::view(kLinkInfo),
                      lv::view(account_id), sealed.subspan(kLinkEncSize));
  if (!opened.ok()) return lv::err("couldn't open the sealed data");
  return std::move(*opened);
}

lv::Result<uint64_t> import_bundle_history(AccountState& account,
                                           std::span<const JsonValue> history) {
  // A history larger than one blob comes as several chunks, in order.
  lv::Bytes text;
  // The chunks are joined before they are parsed, so it doesn't matter where one ends. If one of
  // them can't be fetched, nothing has been imported yet.
  for (const JsonValue& ref : history) {
    lv::Bytes part = LV_TRY(fetch_media_file(account, ref));
    text.insert(text.end(), part.begin(), part.end());
  }
  HistoryCounts counts = LV_TRY(import_history(account, text));
  // When nothing was imported there is no notice, but the count still goes back to the caller for
  // its own text.
  if (counts.imported > 0)
    account.runtime.events.push_back(EvAccountAlert{
        "notice",
        "Imported " + std::to_string(counts.imported) + " messages from your other device.", "",
        "history"});
  return counts.imported;
}

lv::Result<SignedEnvelope> parse_signed_envelope_bytes(lv::ByteView bytes) {
  JsonValue value = LV_TRY(parse_json_bytes(bytes));
  return read_signed_envelope(value);
}

std::optional<ClientEvent> note_left_from_other_device(AccountState& account, lv::ByteView group,
                                                       std::string_view from) {
  if (from != account.id) return std::nullopt;
  std::optional<std::string> chat_id = find_chat_for_group(account.chats, group);
  if (!chat_id) return std::nullopt;
  const Chat* chat = find_chat(account.chats, *chat_id);
  // A chat already marked as leaving keeps its mark and gets no second note, so a repeated
  // proposal has no effect.
  if (!chat || chat->leaving) return std::nullopt;
  // apply_application drops messages for a chat with this mark.
  account.chats.change(*chat_id)->leaving = true;
  add_system_message(account.chats, *chat_id, "You left the group from another device");
  return EvChatEvent{*chat_id};
}

lv::Error bad_account_key_error() { return lv::err("bad account key"); }

void push_optional_event(std::vector<ClientEvent>& events, std::optional<ClientEvent> event) {
  if (event) events.push_back(std::move(*event));
}

void append_events(std::vector<ClientEvent>& to, std::vector<ClientEvent>&& from) {
  // The events are moved over in order, and the source is cleared so that no moved-from events
  // stay in it.
  to.reserve(to.size() + from.size());
  for (ClientEvent& e : from) to.push_back(std::move(e));
  from.clear();
}

StoredMessage* find_entry_by_key_text(lv::ByteView id, Chat& chat) {
  // Messages are indexed by the text form of their id. An id that encodes to nothing is treated as
  // not found.
  const std::string text = encode_id(id);
  return text.empty() ? nullptr : indexed_message(chat, text);
}

// ---- Commit receipts

lv::Result<uint64_t> verify_commit_receipt(AccountState& account, const JsonValue& item,
                                           lv::ByteView commit) {
  const JsonValue* receipt_value = item.is_map() ? json_get(item, "receipt") : nullptr;
  if (!receipt_value) return lv::err("commit without a receipt");
  SignedEnvelope receipt = LV_TRY(read_signed_envelope(*receipt_value));
  // The key id picks one key out of the hub's document; without it there would be nothing to check
  // the signature against.
  if (!receipt.kid) return lv::err("receipt must name a server key");
  JsonValue body = LV_TRY(parse_json_bytes(receipt.b));
  std::string hub = LV_TRY(json_get_text(body, "hub"));
  lv::Bytes group = LV_TRY(json_get_bytes(item, "group"));
  if (account.mls_identity.storage) {
    auto ext = load_group_extension(*account.mls_identity.storage, group);
    // Compared before the document is fetched, so a receipt that names another hub costs no
    // request.
    if (ext.ok() && ext->hub != hub) return lv::err("the receipt isn't from the group's hub");
  }
  JsonValue document = LV_TRY(hub_server_document(account, hub));
  const JsonArray* keys = LV_TRY(json_get_array(document, "keys"));
  const JsonValue* key_entry = nullptr;
  for (const JsonValue& k : *keys) {
    const JsonValue* kid = json_get(k, "kid");
    if (kid && kid->is_text() && kid->as_text() == *receipt.kid) {
      key_entry = &k;
      break;
    }
  }
  if (!key_entry) return lv::err("receipt key isn't in the hub's server document");
  lv::Bytes pub = LV_TRY(json_get_bytes(*key_entry, "pub"));
  auto pub32 = bytes_to_key32(std::move(pub));
  if (!pub32) return lv::err("bad server key");
  // Until this line the body has only chosen which document and key to check with. Its hash,
  // group, epoch and time are used after the signature holds.
  LV_CHECK(verify_signed(receipt, "commit-receipt", *pub32));
  // Hash, group and epoch must all match, so a genuine receipt for one commit can't vouch for
  // another. A receipt for epoch 6 on an item that says 7 is refused, for example.
  const lv::Error mismatch = lv::err("receipt doesn't match the commit");
  lv::Bytes hash = LV_TRY(json_get_bytes(body, "hash"));
  if (hash.size() != 32 || hash != lv::sha256(commit)) return mismatch;
  lv::Bytes body_group = LV_TRY(json_get_bytes(body, "group"));
  if (body_group != group) return mismatch;
  uint64_t body_epoch = LV_TRY(json_get_uint(body, "epoch"));
  uint64_t item_epoch = LV_TRY(json_get_uint(item, "epoch"));
  if (body_epoch != item_epoch) return mismatch;
  // The time the hub signed, which callers hand to apply_commit with the commit.
  return json_get_uint(body, "ts");
}

// Asks the group's hub for commits from the current epoch on and applies those that fit, again and
// again, until a reply brings nothing usable, the group stops moving or the fetch limit is
// reached. Each commit passes the same receipt check as a delivered one.
lv::Status catch_up_commits(AccountState& account, lv::ByteView group,
                            std::vector<ClientEvent>& events) {
  if (!account.mls_identity.storage) return lv::err("no MLS state");
  MlsStorage& storage = *account.mls_identity.storage;
  const std::string group_text = lv::base64url_encode(group);
  for (int fetches = 0;;) {
    // Hub and epoch are read afresh for every fetch, because the commits just applied may have
    // changed both.
    GroupExtension ext = LV_TRY(load_group_extension(storage, group));
    const std::string hub = ext.hub;
    const uint64_t epoch = LV_TRY(group_epoch(storage, group));
    // At epoch 5 this asks for what comes after 4, so the commit made in epoch 5 is included. At
    // epoch 0 it gives -1, which is why the number is signed.
    std::string path = "groups/" + group_text +
                       "/commits?after=" + signed_decimal(static_cast<int64_t>(epoch) - 1);
    if (hub != account.server) path += "&hub=" + escape_url_component(hub);
    auto reply = call_client_api(account.session, "GET", path);
    if (!reply.ok()) {
      // HTTP 410 means the hub no longer has these commits. The flag records the gap, and the
      // error is still returned.
      if (const ApiError* api = api_error_of(reply.error()); api && api->status == 410) {
        account.runtime.history_gap = true;
      }
      return std::move(reply).error();
    }
    if (!reply->is_map() || reply->as_map().empty())
      return lv::err("missing array field \"items\"");
    const JsonArray* items = LV_TRY(json_get_array(*reply, "items"));
    ++fetches;
    bool applied = false;
    for (const JsonValue& item : *items) {
      const uint64_t item_epoch = LV_TRY(json_get_uint(item, "epoch"));
      // Read again for each item, since every applied commit moves it on. That lets one reply
      // holding commits 5, 6 and 7 take a group from 5 to 8, while items for other epochs are
      // skipped.
      const uint64_t now_epoch = LV_TRY(group_epoch(storage, group));
      if (item_epoch != now_epoch) continue;
      lv::Bytes data = LV_TRY(json_get_bytes(item, "data"));
      const JsonValue* receipt = json_get(item, "receipt");
      if (!receipt) return lv::err("a commit without a receipt");
      // The group comes from the caller and not from the item, so the receipt has to name the very
      // group that is being caught up.
      JsonValue receipt_item = json_object({{"group", JsonValue::bytes(lv::to_bytes(group))},
                                            {"epoch", json_uint(item_epoch)},
                                            {"receipt", clone_json_value(*receipt)}});
      const uint64_t ts = LV_TRY(verify_commit_receipt(account, receipt_item, data));
      LV_CHECK(apply_commit(account, group, data, ts, events));
      // A commit the group rules refused freezes the chat and leaves the
      // epoch where it was: asking the hub again would bring the same one.
      const Chat* chat = find_chat_for_group_ptr(account.chats, group);
      auto after = group_epoch(storage, group);
      // Ends the whole catch-up without an error when the epoch can't be read or hasn't moved, or
      // when the chat is gone or frozen.
      if (!after.ok() || *after == now_epoch || !chat || !chat->frozen.empty()) return {};
      applied = true;
      auto moved = load_group_extension(storage, group);
      // After a move to another hub the rest of this reply is left alone, and the next fetch asks
      // the new hub.
      if ((moved.ok() ? moved->hub : std::string()) != hub) break;
    }
    // A reply in which nothing fitted means there is nothing more to fetch now. The limit of 16
    // keeps a hub from holding the device in this loop.
    if (!applied || fetches >= 16) return {};
  }
}

lv::Result<uint64_t> group_epoch(const MlsStorage& storage, lv::ByteView group) {
  // The epoch alone: the stored record's context, without loading the group.
  auto context =
      storage.read([&](const mls::Storage& s) { return mls::load_group_context(s, group); });
  if (!context) {
    // Tagged so that callers can tell a group that isn't there from a storage that failed.
    if (context.error().is(mls::kNoGroup)) return lv::Error::tagged(kUnknownGroup, "unknown group");
    return lv::err(context.error().text()).wrap("load group");
  }
  return context->epoch.value;
}

}  // namespace lorvane
