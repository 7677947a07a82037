// The profile directory: "state.json" and the account-data record it embeds,
// the chat, chain, profile and log files, opening a profile into an account
// state and saving it back, and the drafts file. Every file passes through
// the profile-file sealing of the platform module.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/chats.h"
#include "client/mod.h"
#include "json.h"
#include "lv/bytes.h"
#include "lv/result.h"
#include "signed.h"

namespace lorvane {

inline constexpr int kProfileFormat = 3;

// Where values from outside sit in "state.json" (its top-level object is at
// depth 1): the account settings, in "account", and a pending move's "keys".
// A value is kept only when it fits there (check_json_depth), so the file
// always reads back.
inline constexpr size_t kSettingsDepth = 3;
inline constexpr size_t kMoveKeysDepth = 3;

// ---- Account data record

lv::Result<lv::Bytes> account_data_to_json(const AccountData& record);
lv::Result<AccountData> read_account_data(lv::ByteView text);
std::optional<PendingMove> read_pending_move(const JsonValue& value);
std::string_view default_presence_state();

// ---- state.json

// The value written as "state.json". May fetch the server document once to
// learn the client API base ("client" stays empty when that fails).
lv::Result<JsonValue> profile_state_json(const AccountState& account);

// ---- The other files

ChatMap read_chats_file(lv::ByteView bytes);
lv::Result<lv::Bytes> chats_file_bytes(const ChatMap& chats);
lv::Status append_chats_file(const ChatMap& chats, lv::Bytes& out);
ChatMap migrate_history_file(const std::string& own_id,
                             const std::map<std::string, lv::Bytes>& contact_groups,
                             lv::ByteView history);
// Appends a system note stamped with server_now; nothing for an unknown chat.
void add_system_message(ChatMap& chats, std::string_view chat_id, std::string text);

std::map<std::string, std::vector<SignedEnvelope>> read_chains_file(lv::ByteView bytes);
lv::Result<lv::Bytes> chains_file_bytes(
    const std::map<std::string, std::vector<SignedEnvelope>>& chains);
// The file of the chains kept in the known accounts (those without one left out).
lv::Result<lv::Bytes> chains_file_bytes(const KnownAccounts& accounts);

lv::Result<ProfileRecord> read_profile_record(const SignedEnvelope& envelope);
std::map<std::string, ProfileRecord> read_profiles_file(lv::ByteView bytes);
lv::Result<lv::Bytes> profiles_file_bytes(const std::map<std::string, ProfileRecord>& profiles);

std::map<std::string, std::vector<std::string>> read_log_file(lv::ByteView bytes);
lv::Result<lv::Bytes> log_file_bytes(const std::map<std::string, std::vector<std::string>>& log);
// The same appended to `out`.
lv::Status append_log_file(const std::map<std::string, std::vector<std::string>>& log,
                           lv::Bytes& out);

// ---- Opening and saving

lv::Result<AccountState> load_profile_state(const std::filesystem::path& profile_dir);
// Writes "chats.json", "log.json", "mls.json", "chains.json", "profiles.json"
// and "state.json" in that order, each only when its content changed since
// this account state last wrote it (known for the chats, their log and the
// MLS state from what was changed, see ChatMap, not from the content); the
// first failure ends the save and names its file ("couldn't write
// chats.json: ...").
lv::Status save_profile_state(AccountState& account);
// The same for a state that can't keep the record (a temporary, a const
// one): every file is written.
lv::Status save_profile_state(const AccountState& account);
// The same, now, in the middle of an operation: what it made must be on disk
// before the request it sends next (a key or entry before it is announced,
// items before they are acknowledged), since a crash after that request
// would otherwise lose it. Everything else is saved once the work is done.
lv::Status save_before_request(AccountState& account);
// The same at the end of a piece of work (a command, an inbox poll, a
// housekeeping pass), when no reference the work took into the account
// state is held any longer: what it marked as changed is settled, so that
// the next save looks only at what is changed after it.
lv::Status save_finished_work(AccountState& account);
// Writes "mls.json" now, so that the keys a message or commit uses up are on
// disk before it leaves, and before it "chats.json" and "log.json" (each only
// when changed), so that "mls.json" is never ahead of the messages whose keys
// it spent (nothing without a profile folder).
lv::Status persist_mls_state(AccountState& account);
lv::Status persist_mls_state(const AccountState& account);
lv::Status remove_profile_file(const std::filesystem::path& path);
// Every name a profile's own files take in its directory: the files of this
// format and of older ones ("history.json"), the pending link and drafts,
// and the temporary sibling each is written through. A directory shared with
// other things (the desktop program's base folder) loses only these.
const std::vector<std::string>& profile_file_names();

// ---- Drafts

inline constexpr size_t kMaxDraftChars = 20000;
// None when the bytes aren't JSON.
std::optional<nlohmann::json> parse_drafts_file(lv::ByteView bytes);
// The drafts of the profile as an object (empty for a missing, unreadable or
// foreign file).
nlohmann::json read_drafts(const std::filesystem::path& profile_dir);
// Sets or (for a blank text) removes one chat's draft and rewrites the file.
lv::Status set_draft(const std::filesystem::path& profile_dir, const std::string& chat,
                     std::string_view text);

}  // namespace lorvane
