/*
 * Lets the two people in a direct chat confirm each other's account, by comparing a short code or
 * by scanning an account id. Each side sends a hash of a random secret, reveals the secret once it
 * holds the other's hash, and derives the code from both secrets, both account chain heads and the
 * MLS epoch authenticator. The state is one round per chat in account.rounds, undecided until it
 * has a code or a failure. A commitment has to be handled before the reveal that answers it. Since
 * the code depends on the epoch, a round whose epoch has passed starts again. A confirmed code or
 * a matching scan records the contact's present devices as verified.
 */
#include "client/verify.h"

#include <algorithm>

#include "api.h"
#include "client/chats.h"
#include "client/contacts.h"
#include "client/session.h"
#include "client/store.h"
#include "client/sync.h"
#include "lv/crypto.h"
#include "mls.h"
#include "text.h"

namespace lorvane {

ShownVerifyCode shown_verify_code(const AccountState& account, std::string_view chat) {
  auto it = account.rounds.find(std::string(chat));
  // Without a round the default-constructed result comes back; waiting is set below for a round
  // that has no outcome yet.
  if (it == account.rounds.end()) return {};
  const VerifyRound& r = it->second;
  switch (r.outcome) {
    case VerifyRound::Outcome::code:
      return {ShownVerifyCode::State::code, r.outcome_text};
    case VerifyRound::Outcome::failure:
      return {ShownVerifyCode::State::failed, r.outcome_text};
    case VerifyRound::Outcome::none:
      break;
  }
  return {ShownVerifyCode::State::waiting, {}};
}

// Tells whether the chat's round is a second try after codes that didn't match. False covers both
// a first try and no round at all.
bool verify_round_state(const std::map<std::string, VerifyRound>& rounds, std::string_view chat) {
  auto it = rounds.find(std::string(chat));
  return it != rounds.end() && it->second.retry;
}

// The precondition of every step here: a direct chat with a known contact and an MLS group. Each
// gap has its own message, because commands pass it on to the user.
lv::Result<DirectChatContact> direct_chat_contact(const AccountState& account,
                                                  std::string_view chat) {
  const Chat* c = find_chat(account.chats, chat);
  if (!c) return lv::err("no such chat");
  if (c->kind != ChatKind::direct) return lv::err("verification codes are for direct chats");
  if (!c->peer) return lv::err("no contact in this chat");
  if (!c->group) return lv::err("the chat isn't set up yet");
  return DirectChatContact{*c->peer, *c->group};
}

// SHA-256 over a fixed label and the secret. It has no other input, so the contact can recompute
// it from the revealed secret and compare.
Key32 verify_commitment(lv::ByteView secret) {
  static constexpr std::string_view kLabel = "gostavel code commit";
  lv::Bytes input(kLabel.begin(), kLabel.end());
  input.insert(input.end(), secret.begin(), secret.end());
  lv::Bytes digest = lv::sha256(lv::view(input));
  Key32 out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

// Both devices run this with the own and the contact's values swapped, and still have to hash the
// same bytes. So whatever comes in pairs is put into an order that doesn't depend on whose side it
// is.
std::string verification_code(std::string_view own_id, std::string_view contact_id,
                              lv::ByteView authenticator, const Key32& own_head,
                              const Key32& contact_head, lv::ByteView own_secret,
                              lv::ByteView their_secret) {
  // Byte order of the ids (a prefix first), and of the secrets (the own one
  // first when equal): the same array on both sides.
  const bool own_first = own_id < contact_id;
  const std::string_view first = own_first ? own_id : contact_id,
                         second = own_first ? contact_id : own_id;
  // The heads follow the order of the ids, not an order of their own, so each head stays with its
  // account.
  const Key32& first_head = own_first ? own_head : contact_head;
  const Key32& second_head = own_first ? contact_head : own_head;
  // "Not theirs before own" puts the own secret first when the two are equal, and then either
  // order gives the same bytes.
  const bool own_lower = !std::lexicographical_compare(their_secret.begin(), their_secret.end(),
                                                       own_secret.begin(), own_secret.end());
  const lv::ByteView lower = own_lower ? own_secret : their_secret,
                     higher = own_lower ? their_secret : own_secret;

  JsonValue ids = JsonValue::array();
  ids.push_element(json_text(first));
  ids.push_element(json_text(second));
  JsonValue heads = JsonValue::array();
  heads.push_element(json_bytes32(first_head));
  heads.push_element(json_bytes32(second_head));
  // The hashed value has the shape [version, "code", "contact", [ids, authenticator, heads],
  // [secrets]]. A change in order or nesting on one side alone would make the codes differ for
  // honest users.
  JsonValue inner = JsonValue::array();
  inner.push_element(std::move(ids));
  inner.push_element(JsonValue::bytes(lv::to_bytes(authenticator)));
  inner.push_element(std::move(heads));
  JsonValue secrets = JsonValue::array();
  secrets.push_element(JsonValue::bytes(lv::to_bytes(lower)));
  secrets.push_element(JsonValue::bytes(lv::to_bytes(higher)));
  JsonValue all = JsonValue::array();
  all.push_element(json_text("gostavel/v1"));
  all.push_element(json_text("code"));
  all.push_element(json_text("contact"));
  all.push_element(std::move(inner));
  all.push_element(std::move(secrets));
  lv::Bytes written;
  (void)write_json(all, written);  // texts and bytes only: it can't fail
  lv::Bytes digest = lv::sha256(lv::view(written));
  // The buffer holds both secrets in the clear, so it is overwritten before it is freed.
  lv::wipe(written.data(), written.size());

  // 32 characters, one for each 5-bit value. I, L, O and U are missing, which avoids mix-ups with
  // 1 and 0 when a code is read aloud.
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  uint64_t bits = 0;
  // Five digest bytes give 40 bits, exactly eight characters of 5 bits.
  for (int i = 0; i < 5; ++i) bits = (bits << 8) | digest[static_cast<size_t>(i)];
  std::string code;
  // Highest bits first, with a dash after the fourth character. Digest bytes 08 00 00 00 01 give
  // "1000-0001".
  for (int i = 7; i >= 0; --i) {
    code += kAlphabet[(bits >> (5 * i)) & 31];
    if (i == 4) code += '-';
  }
  return code;
}

// Settles which round survives when both sides start one at about the same time. A local round
// that already has a commitment or an outcome, or is 120 old or more, gives way. Otherwise the
// smaller id wins on both sides: with ids 03 and 07, the device that started 03 keeps it and the
// other one switches.
bool incoming_round_wins(const VerifyRound& local, const Key16& incoming, uint64_t now) {
  if (local.theirs || local.outcome != VerifyRound::Outcome::none) return true;
  // The values are unsigned, so a start time ahead of now counts as age 0 instead of wrapping to a
  // huge age.
  const uint64_t age = now > local.started ? now - local.started : 0;
  if (age >= 120) return true;
  return incoming < local.id;
}

// Makes a round with a fresh secret, which must not be reused, since a reveal gives it away. A
// previous round less than 600 old hands on its history; an older one is forgotten.
VerifyRound new_verify_round(const Key16& id, uint64_t epoch, const VerifyRound* previous,
                             uint64_t now) {
  VerifyRound r;
  r.id = id;
  r.mine = lv::to_secret(lv::view(lv::random_bytes(32)));
  r.epoch = epoch;
  r.started = now;
  if (previous) {
    const uint64_t age = now > previous->started ? now - previous->started : 0;
    if (age < 600) {
      // A new round soon after a code was shown suggests that the contact found a mismatch and
      // started over, so it counts as the second try on this side too.
      r.retry = previous->retry || previous->outcome == VerifyRound::Outcome::code;
      r.restarts = previous->restarts;
    }
  }
  return r;
}

namespace {

std::optional<ClientEvent> nothing() { return std::nullopt; }
std::optional<ClientEvent> chat_event(const std::string& chat) {
  return std::optional<ClientEvent>(EvChatEvent{chat});
}

lv::Result<uint64_t> current_epoch(const AccountState& account, lv::ByteView group) {
  return group_epoch(*account.mls_identity.storage, group);
}

// Sends the hash of the secret only; the secret itself leaves the device in send_verify_reveal.
lv::Status send_verify_commit(AccountState& account, lv::ByteView group, const VerifyRound& round) {
  JsonValue content = json_object({{"t", json_text("verify-commit")},
                                   {"ts", json_uint(server_now())},
                                   {"round", json_bytes16(round.id)},
                                   {"c", json_bytes32(verify_commitment(lv::view(round.mine)))}});
  return send_app_message(account, group, content);
}

// The reveal names the device whose commitment it answers, so that the
// contact's other devices know it isn't theirs.
lv::Status send_verify_reveal(AccountState& account, lv::ByteView group, const VerifyRound& round) {
  JsonValue content =
      json_object({{"t", json_text("verify-reveal")},
                   {"ts", json_uint(server_now())},
                   {"round", json_bytes16(round.id)},
                   {"r", JsonValue::bytes(lv::Bytes(round.mine.begin(), round.mine.end()))}});
  // Left out when the device that sent the commitment isn't known. The receiver then skips its
  // check of who is meant.
  if (round.device) content.push_member("to", json_bytes32(*round.device));
  return send_app_message(account, group, content);
}

// Starts a round from this side. The retry mark and the restart count come from the caller, as no
// previous round is handed to new_verify_round.
lv::Status start_verify_round(AccountState& account, const std::string& chat, lv::ByteView group,
                              bool retry, uint8_t restarts) {
  Key16 id{};
  lv::random_fill(id);
  const uint64_t epoch = LV_TRY(current_epoch(account, group));
  VerifyRound r = new_verify_round(id, epoch, nullptr, server_now());
  r.retry = retry;
  r.restarts = restarts;
  // Sent before the round is stored, so a failed send leaves an earlier round of this chat
  // untouched.
  LV_CHECK(send_verify_commit(account, group, r));
  account.rounds.insert_or_assign(chat, std::move(r));
  return {};
}

template <size_t N>
lv::Result<std::array<uint8_t, N>> fixed_bytes(const JsonValue& content, const char* name,
                                               const char* bad) {
  // A missing field fails with the error of json_get_bytes; the caller's own message is for a
  // wrong length.
  lv::Bytes b = LV_TRY(json_get_bytes(content, name));
  if (b.size() != N) return lv::err(bad);
  std::array<uint8_t, N> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// The checks both contents start with; none when the content is the own.
lv::Result<std::optional<std::pair<DirectChatContact, Key16>>> verify_content_start(
    const AccountState& account, const std::string& chat, const std::string& sender, bool own,
    const JsonValue& content) {
  if (own) return std::optional<std::pair<DirectChatContact, Key16>>();
  DirectChatContact dc = LV_TRY(direct_chat_contact(account, chat));
  // The chat's contact is the only other party that may take part, whatever other members the
  // group has.
  if (sender != dc.contact)
    return lv::err("verification content from someone who isn't this chat's contact");
  Key16 round = LV_TRY(fixed_bytes<16>(content, "round", "bad round"));
  return std::optional<std::pair<DirectChatContact, Key16>>(std::pair{std::move(dc), round});
}

// Records the device keys the contact's chain lists now, replacing an earlier record. The chain is
// fetched first, so a failed fetch leaves the old record and writes no note.
lv::Status mark_contact_verified(AccountState& account, const std::string& chat,
                                 const std::string& contact, std::string note) {
  FetchedChain chain = LV_TRY(fetch_account_chain(account, contact, "", false));
  VerifiedRecord record;
  for (const auto& [key, name] : chain.state.devices) record.devices.insert(key);
  record.ts = server_now();
  account.verified.insert_or_assign(contact, std::move(record));
  add_system_message(account.chats, chat, std::move(note));
  return {};
}

// A round whose epoch is gone starts again in the current one, three times
// at most; the next move fails it.
lv::Status restart_round(AccountState& account, const std::string& chat, lv::ByteView group,
                         VerifyRound& round) {
  if (round.restarts > 2) {
    // This is success for the caller: the failure is stored in the round, where shown_verify_code
    // finds it.
    round.outcome = VerifyRound::Outcome::failure;
    round.outcome_text = std::string(kEpochKeptMoving);
    return {};
  }
  // The retry mark goes along, so an epoch change doesn't win the user an extra try.
  return start_verify_round(account, chat, group, round.retry,
                            static_cast<uint8_t>(round.restarts + 1));
}

}  // namespace

void restart_moved_rounds(AccountState& account, std::vector<ClientEvent>& events) {
  // The chats are collected first and restarted afterwards, because a restart writes to
  // account.rounds and the loop above is walking it.
  std::vector<std::pair<std::string, lv::Bytes>> moved;
  for (const auto& [chat, round] : account.rounds) {
    // A decided round keeps its code or failure even if the epoch moves on.
    if (round.outcome != VerifyRound::Outcome::none) continue;
    auto dc = direct_chat_contact(account, chat);
    if (!dc.ok()) continue;
    auto epoch = current_epoch(account, dc->group);
    if (epoch.ok() && *epoch != round.epoch) moved.emplace_back(chat, dc->group);
  }
  for (const auto& [chat, group] : moved) {
    auto it = account.rounds.find(chat);
    if (it == account.rounds.end()) continue;
    if (auto s = restart_round(account, chat, group, it->second); !s.ok()) {
      // The round stays as it was; the next pass tries again.
      events.push_back(EvNote{"couldn't restart the verification: " + s.error().text()});
      continue;
    }
    // Also sent when the round was failed for too many restarts, since the chat has something new
    // to show then too.
    events.push_back(EvChatEvent{chat});
  }
}

// Serves both roles. If the round id is known, this is the contact's answer to a round started
// here. If not, the contact started one, and this device joins it by sending its own commitment
// under the same id. In both cases the own secret is revealed only after the contact's hash has
// arrived.
lv::Result<std::optional<ClientEvent>> apply_verify_commit(AccountState& account,
                                                           const std::string& chat,
                                                           const std::string& sender, bool own,
                                                           const std::optional<Key32>& device,
                                                           const JsonValue& content) {
  auto start = LV_TRY(verify_content_start(account, chat, sender, own, content));
  if (!start) return nothing();
  const auto& [dc, round_id] = *start;
  const Key32 c = LV_TRY(fixed_bytes<32>(content, "c", "bad commitment"));
  const uint64_t epoch = LV_TRY(current_epoch(account, dc.group));
  const uint64_t now = server_now();

  bool made = false;
  auto it = account.rounds.find(chat);
  if (it == account.rounds.end() || it->second.id != round_id) {
    // The local round stays and the incoming one is ignored; the contact's device reaches the
    // matching decision by the same rule.
    if (it != account.rounds.end() && !incoming_round_wins(it->second, round_id, now))
      return nothing();
    VerifyRound fresh =
        new_verify_round(round_id, epoch, it == account.rounds.end() ? nullptr : &it->second, now);
    // Goes out before the reveal below, so the contact has this side's hash before it gets the
    // secret.
    LV_CHECK(send_verify_commit(account, dc.group, fresh));
    it = account.rounds.insert_or_assign(chat, std::move(fresh)).first;
    made = true;
  }
  VerifyRound& round = it->second;
  // One device's commitment per round: the others' (every device of the
  // contact answers) are ignored.
  if (round.theirs) return nothing();
  // Marked only once the reveal is out: a round that says it revealed what
  // the contact never got would show a code on one side alone.
  VerifyRound answered = round;
  answered.theirs = c;
  answered.device = device;
  answered.revealed = true;
  LV_CHECK(send_verify_reveal(account, dc.group, answered));
  round = std::move(answered);
  // A round begun by the contact is announced with its own event; progress in an existing one only
  // refreshes the chat.
  if (made) return std::optional<ClientEvent>(EvVerify{chat});
  return chat_event(chat);
}

// Takes the contact's secret, checks it against the earlier commitment and works out the code.
// Content that belongs to another round or device is ignored without an error, while a secret that
// doesn't fit its commitment fails the round.
lv::Result<std::optional<ClientEvent>> apply_verify_reveal(AccountState& account,
                                                           const std::string& chat,
                                                           const std::string& sender, bool own,
                                                           const std::optional<Key32>& device,
                                                           const JsonValue& content) {
  auto start = LV_TRY(verify_content_start(account, chat, sender, own, content));
  if (!start) return nothing();
  const auto& [dc, round_id] = *start;
  lv::Bytes r = LV_TRY(json_get_bytes(content, "r"));
  if (r.size() != 32) return lv::err("bad reveal");

  auto it = account.rounds.find(chat);
  // revealed is set together with the contact's commitment, so a reveal that comes before the
  // commitment was answered has no effect.
  if (it == account.rounds.end() || it->second.id != round_id || !it->second.revealed)
    return nothing();
  VerifyRound& round = it->second;
  // A decided round stays decided; a reveal from a device other than the
  // one this round answered is another device's exchange.
  if (round.outcome != VerifyRound::Outcome::none) return nothing();
  if (round.device && device != round.device) return nothing();
  // Answering another of this account's devices: that device shows the
  // code, this one steps back.
  if (const JsonValue* to = json_get(content, "to")) {
    auto named = json_bytes(*to);
    if (!named || named->size() != 32 ||
        !std::equal(named->begin(), named->end(), account.device.public_key().begin())) {
      // The erase leaves round and it dangling, so nothing may use them after this and the
      // function returns at once.
      account.rounds.erase(it);
      return chat_event(chat);
    }
  }

  // This check gives the exchange its strength: the contact's secret was fixed before ours was
  // revealed, so it can't be chosen afterwards to steer the code.
  if (!round.theirs || verify_commitment(lv::view(r)) != *round.theirs) {
    round.outcome = VerifyRound::Outcome::failure;
    round.outcome_text = std::string(kCodeMismatch);
    return chat_event(chat);
  }
  const uint64_t epoch = LV_TRY(current_epoch(account, dc.group));
  // The authenticator differs from epoch to epoch, so two sides in different epochs would see
  // different codes although nothing is wrong.
  if (epoch != round.epoch) {
    LV_CHECK(restart_round(account, chat, dc.group, round));
    return chat_event(chat);
  }
  // Heads as the homeservers hold them now: a copy fetched earlier may lag
  // behind on one side and show a false mismatch.
  FetchedChain own_chain = LV_TRY(fetch_account_chain(account, account.id, "", true));
  FetchedChain their_chain = LV_TRY(fetch_account_chain(account, dc.contact, "", true));
  mls::Group group = LV_TRY(load_mls_group(*account.mls_identity.storage, dc.group));
  // The fetches may have replaced the round (a chain change re-runs rules).
  it = account.rounds.find(chat);
  // If the round was replaced or removed during the fetches, its secret no longer applies and no
  // code is set.
  if (it == account.rounds.end() || it->second.id != round_id) return chat_event(chat);
  // Taken from the new lookup, because the earlier reference may point to a round that no longer
  // exists.
  VerifyRound& same = it->second;
  same.outcome_text =
      verification_code(account.id, dc.contact, group.epoch_authenticator(), own_chain.state.hash,
                        their_chain.state.hash, lv::view(same.mine), lv::view(r));
  same.outcome = VerifyRound::Outcome::code;
  return chat_event(chat);
}

// ---- Commands

lv::Status start_verify(AccountState& account, std::string_view reference) {
  const std::string chat = LV_TRY(resolve_chat_id(account, reference));
  DirectChatContact dc = LV_TRY(direct_chat_contact(account, chat));
  // A start by the user begins with a clean count and as a first try, replacing whatever round the
  // chat had.
  LV_CHECK(start_verify_round(account, chat, dc.group, false, 0));
  return {};
}

lv::Status confirm_verify(AccountState& account, std::string_view chat_text, bool matches,
                          std::optional<std::string_view> code) {
  // The code the user was looking at. If a new round has replaced it in the meantime, an answer
  // about the old code must not confirm the new one.
  if (code) {
    ShownVerifyCode shown = shown_verify_code(account, chat_text);
    if (shown.state != ShownVerifyCode::State::code || shown.text != *code)
      return lv::err("The code changed. Compare the new one.");
  }
  const std::string chat = LV_TRY(resolve_chat_id(account, chat_text));
  DirectChatContact dc = LV_TRY(direct_chat_contact(account, chat));
  auto it = account.rounds.find(chat);
  if (it == account.rounds.end() || it->second.outcome != VerifyRound::Outcome::code)
    return lv::err("no code to confirm yet");
  if (matches) {
    account.rounds.erase(it);
    LV_CHECK(
        mark_contact_verified(account, chat, dc.contact,
                              "You verified @" + handle_for_account(account, dc.contact) + "."));
  } else if (!it->second.retry) {
    // A first mismatch may be a slip in reading, so it leads to a second round marked as a retry.
    // The restart count is kept.
    LV_CHECK(start_verify_round(account, chat, dc.group, true, it->second.restarts));
  } else {
    // The second mismatch is final: the round ends, and an earlier verification of this contact is
    // withdrawn as well.
    account.rounds.erase(it);
    account.verified.erase(dc.contact);
    add_system_message(account.chats, chat, std::string(kCodesDidntMatch));
  }
  return {};
}

// Expects the chat id itself and is a no-op when there is no round. Nothing is sent, so the
// contact isn't told.
lv::Status cancel_verify(Contacts& account, std::string_view chat) {
  account.rounds.erase(std::string(chat));
  return {};
}

// Has three results: an error when the scanned text isn't an account id, false when it is the id
// of another account, and true when it is this contact's.
lv::Result<bool> verify_scanned(AccountState& account, std::string_view reference,
                                std::string_view scanned) {
  const std::string chat = LV_TRY(resolve_chat_id(account, reference));
  DirectChatContact dc = LV_TRY(direct_chat_contact(account, chat));
  const std::string_view text = trim_white_space(scanned);
  if (!is_account_id(text)) return lv::err(std::string(kNotAVerificationCode));
  if (text != dc.contact) return false;
  // The scan settles the question, so a code round still running in this chat is dropped.
  account.rounds.erase(chat);
  LV_CHECK(mark_contact_verified(
      account, chat, dc.contact,
      "You verified @" + handle_for_account(account, dc.contact) + " in person."));
  return true;
}

}  // namespace lorvane
