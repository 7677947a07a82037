// Contact verification: the commit-reveal rounds that give both people of a
// direct chat the same code, comparing in person by the QR code of an
// account id, and the record of who was verified with which devices.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/mod.h"
#include "json.h"
#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane {

// What the user sees of a chat's round.
struct ShownVerifyCode {
  enum class State : uint8_t { none, waiting, code, failed };
  State state = State::none;
  std::string text;  // the code, or why the round failed
};

// The round of `chat` (its id as given, not resolved).
ShownVerifyCode shown_verify_code(const AccountState& account, std::string_view chat);
// The retry flag of the chat's round; false without one.
bool verify_round_state(const std::map<std::string, VerifyRound>& rounds, std::string_view chat);

inline constexpr std::string_view kCodeMismatch =
    "Their app's answer didn't match what it committed to. Someone may be in the middle; verify in "
    "person.";
inline constexpr std::string_view kEpochKeptMoving =
    "The chat kept changing during verification (someone's devices changed). Try again in a "
    "minute.";
inline constexpr std::string_view kCodesDidntMatch =
    "The verification codes didn't match. Someone may be in the middle of this chat: don't share "
    "anything sensitive until you've verified in person.";
inline constexpr std::string_view kNotAVerificationCode =
    "That isn't a Lorvane verification code. Scan the QR code their app shows under Compare in "
    "person.";

struct DirectChatContact {
  std::string contact;
  lv::Bytes group;
};
// "no such chat"; "verification codes are for direct chats"; "no contact in
// this chat"; "the chat isn't set up yet".
lv::Result<DirectChatContact> direct_chat_contact(const AccountState& account,
                                                  std::string_view chat);

// The eight-character code both sides derive, "XXXX-XXXX"; every input is
// put in the same order on both sides.
std::string verification_code(std::string_view own_id, std::string_view contact_id,
                              lv::ByteView authenticator, const Key32& own_head,
                              const Key32& contact_head, lv::ByteView own_secret,
                              lv::ByteView their_secret);
// SHA-256 of "gostavel code commit" and the secret.
Key32 verify_commitment(lv::ByteView secret);
// Whether a commitment for another round replaces the local one: the local
// round is answered, decided or two minutes old; else the smaller id wins.
bool incoming_round_wins(const VerifyRound& local, const Key16& incoming, uint64_t now);
// The round made for an incoming commitment; within ten minutes of the one
// it replaces it keeps that round's retry (set when it had shown a code) and
// restarts.
VerifyRound new_verify_round(const Key16& id, uint64_t epoch, const VerifyRound* previous,
                             uint64_t now);

// Received contents of a direct chat. `device` is the sending device's key;
// a round answers the one device whose commitment it took. Contents that
// don't fit the round are ignored.
lv::Result<std::optional<ClientEvent>> apply_verify_commit(AccountState& account,
                                                           const std::string& chat,
                                                           const std::string& sender, bool own,
                                                           const std::optional<Key32>& device,
                                                           const JsonValue& content);
lv::Result<std::optional<ClientEvent>> apply_verify_reveal(AccountState& account,
                                                           const std::string& chat,
                                                           const std::string& sender, bool own,
                                                           const std::optional<Key32>& device,
                                                           const JsonValue& content);

// After an inbox pass: an undecided round whose group moved to another
// epoch starts again in the new one. Messages of an epoch a member has left
// never reach it, so a round left waiting there would wait for good.
void restart_moved_rounds(AccountState& account, std::vector<ClientEvent>& events);

// ---- Commands

// A new round in the chat (a chat reference), replacing any it had.
lv::Status start_verify(AccountState& account, std::string_view reference);
// The user's verdict on the shown code; `code`, when given, must still be it.
lv::Status confirm_verify(AccountState& account, std::string_view chat, bool matches,
                          std::optional<std::string_view> code);
// Drops the chat's round (the chat id as given).
lv::Status cancel_verify(Contacts& account, std::string_view chat);
// Whether the scanned text is the chat contact's id; then they are verified.
lv::Result<bool> verify_scanned(AccountState& account, std::string_view reference,
                                std::string_view scanned);

}  // namespace lorvane
