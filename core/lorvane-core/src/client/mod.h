// The Client: the core's object for one profile directory, and the account
// state it holds once the profile has an account. Also the events queued for
// the web interface and the update records they become.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api.h"
#include "client/chats.h"
#include "identity.h"
#include "json.h"
#include "lv/bytes.h"
#include "lv/result.h"
#include "mls.h"
#include "signed.h"

namespace lorvane {

// ---- Events

struct EvContactRequest {
  std::string handle;
};
struct EvJoined {
  std::string chat;
};
struct EvMessage {
  std::string chat, from, body;
  uint64_t ts = 0;
};
struct EvSent {
  std::string chat, body;
  uint64_t ts = 0;
};
struct EvChatEvent {
  std::string chat;
};
struct EvTyping {
  std::string chat, from;
  bool on = false;
};
struct EvContactDeclined {
  std::string handle;
};
struct EvVerify {
  std::string chat;
};
struct EvAccountAlert {
  std::string level, text;
  // The page's screen that acts on it ("settings"), or empty.
  std::string open = {};
  // Alerts of one topic ("history": what a new device got of the history)
  // are shown together; empty for an alert of its own.
  std::string topic = {};
};
struct EvPresenceChanged {
  std::string id;
};
struct EvCall {
  std::string chat, state;
};
struct EvNote {
  std::string text;
};

// Alternatives in tag order.
using ClientEvent =
    std::variant<EvContactRequest, EvJoined, EvMessage, EvSent, EvChatEvent, EvTyping,
                 EvContactDeclined, EvVerify, EvAccountAlert, EvPresenceChanged, EvCall, EvNote>;

// The update record; a note is also written to the diagnostics log.
nlohmann::json event_to_json(ClientEvent event);
std::vector<nlohmann::json> events_to_updates(std::vector<ClientEvent> events);

// ---- Account state parts kept in "state.json"

enum class ContactState : uint8_t { pending_out = 0, pending_in = 1, contact = 2, blocked = 3 };

struct Contact {
  std::string handle;
  std::optional<lv::Bytes> request;
  ContactState state = ContactState::contact;
  friend bool operator==(const Contact&, const Contact&) = default;
};

struct VerifiedRecord {
  std::set<Key32> devices;
  uint64_t ts = 0;
  bool changed = false;
  friend bool operator==(const VerifiedRecord&, const VerifiedRecord&) = default;
};

struct VerifyRound {
  enum class Outcome : uint8_t { none, code, failure };
  Outcome outcome = Outcome::none;
  std::string outcome_text;  // the code or the failure
  Key16 id{};
  lv::Secret mine;  // 32 bytes
  uint64_t epoch = 0;
  uint64_t started = 0;
  std::optional<Key32> theirs;
  // The contact's device whose commitment `theirs` is: the round answers
  // that device only.
  std::optional<Key32> device;
  bool revealed = false;
  bool retry = false;
  uint8_t restarts = 0;
  friend bool operator==(const VerifyRound&, const VerifyRound&) = default;
};

struct AccountFolder {
  std::string name;
  std::vector<std::string> members;
  friend bool operator==(const AccountFolder&, const AccountFolder&) = default;
};

struct BackupDevice {
  Key32 device{};
  uint64_t seq = 0;
  // The first segment of the snapshot that `seq` continues; absent in
  // records written before it was kept (a restore then goes by the list).
  std::optional<uint64_t> snapshot;
  friend bool operator==(const BackupDevice&, const BackupDevice&) = default;
};

// The record shared by the account's devices (sealed on the homeserver).
struct AccountData {
  std::optional<BackupDevice> backup;
  std::vector<AccountFolder> folders;
  JsonValue settings = JsonValue::map();
  std::map<std::string, std::string> nicknames;
  friend bool operator==(const AccountData&, const AccountData&) = default;
};

struct BackupState {
  bool on = false;
  uint64_t last = 0;
  uint64_t since_snapshot = 0;
  std::vector<std::string> pending;
  friend bool operator==(const BackupState&, const BackupState&) = default;
};

struct Presence {
  std::string state = "online";
  std::string status;
  friend bool operator==(const Presence&, const Presence&) = default;
};

struct PendingMove {
  std::string url, server, handle, invite;
  Key32 entry{};
  std::optional<JsonValue> keys;
  friend bool operator==(const PendingMove&, const PendingMove&) = default;
};

// A published profile as cached in "profiles.json".
struct ProfileRecord {
  std::string name;
  std::string bio;
  std::vector<std::string> links;
  std::optional<JsonValue> avatar;
  std::string invite;
  uint64_t ts = 0;
  uint64_t v = 0;
  std::string text;  // the envelope's canonical JSON
  friend bool operator==(const ProfileRecord&, const ProfileRecord&) = default;
};

// Another account's presence as last received.
struct PeerPresence {
  std::string state, status;
  std::optional<uint64_t> ts;  // as the frame gave it
  friend bool operator==(const PeerPresence&, const PeerPresence&) = default;
};

// A new device this one is about to approve (kept in memory only): its key
// and the hash of its HPKE key from the link address the person gave, the
// name to give it, and the confirmation code shown (empty when none is
// needed).
struct PendingApproval {
  Key32 device{};
  std::optional<Key32> hpke_hash;
  std::string name;
  std::string code;
};

// The call records (client/calls.h); made on first use.
struct CallSlot;

// ---- Account state

// Another account as this device knows it: the chain entries it keeps
// ("chains.json") and what it has learnt from them, which is rebuilt from the
// kept entries at load or refetched.
struct KnownAccount {
  // The kept entries (access-checked); none when nothing is kept.
  std::optional<std::vector<SignedEnvelope>> chain;
  // Handle and home of the last validated state.
  std::optional<std::string> handle, home;
  // The validated steps of the chain for the authorisation checks, and the
  // server time they were checked at.
  std::optional<std::pair<std::vector<ChainStep>, uint64_t>> checked;
  friend bool operator==(const KnownAccount&, const KnownAccount&) = default;
};
using KnownAccounts = std::map<std::string, KnownAccount>;

// What an open profile holds that is never stored: it starts empty at every
// load. A subsystem that needs more adds a member of its own here.
struct AccountRuntime {
  std::deque<ClientEvent> events;
  // Group-device bookkeeping: accounts whose devices the next housekeeping
  // pass brings into the groups, and the time of the last such pass.
  std::set<std::string> device_sync_due;
  uint64_t last_device_sync = 0;
  // (group id, account id) -> when removing all of that person's devices from
  // that group was first put off.
  std::map<std::pair<lv::Bytes, std::string>, uint64_t> removal_deferred_since;
  bool history_gap = false;
  // Inbox items that failed for a passing reason (a server down or busy), by
  // cursor, with when each first failed: they are fetched again from
  // `held_retry_at` on, until one has failed for so long that it counts as
  // wrong. Nothing from the first of them on is acknowledged meanwhile; the
  // items after it that were applied are remembered (`applied_unacked`) so
  // that the next fetch doesn't apply them again.
  std::map<std::string, uint64_t> held_items;
  uint64_t held_retry_at = 0;
  std::set<std::string> applied_unacked;
  // A failed renewal of the key packages is tried again from this time on.
  uint64_t key_packages_retry_at = 0;
  std::optional<int64_t> clock_notice_offset;  // offset of the last clock notice
  std::shared_ptr<CallSlot> calls;
  // Account id -> that account's presence; filled from the stream's frames.
  std::map<std::string, PeerPresence> contact_presence;
  // SHA-256 -> profile picture bytes, for pictures read or uploaded.
  std::map<Key32, lv::Bytes> avatar_cache;
  // What the last save wrote to each profile file, by path (a digest keyed with the
  // folder's key), so that a save rewrites only the files that changed.
  std::map<std::string, Key32, std::less<>> written_files;
};

// The account state in parts, each with one owner: the module that changes
// it (others read it, or change it through that module's functions). A
// function takes the parts it works on; the whole AccountState binds to any
// of them.

// Who the account is and how this device speaks for it: the profile folder,
// the session, the device and MLS keys, the account key and the link secret
// (client/session, devices, moving, account_keys).
struct AccountIdentity {
  std::filesystem::path profile_dir;
  ApiSession session;
  std::string server, id, handle;
  SigningKey device;
  MlsIdentity mls_identity;
  std::optional<Key16> account_key;
  std::optional<lv::Secret> link_secret;
  // The seed of a device key rotation that a crash may have interrupted.
  std::optional<Key32> pending_rotation;
};

// The people this account has as contacts (or asked, or blocked), whose
// devices it verified, and the verification rounds under way
// (client/contacts, verify).
struct Contacts {
  std::map<std::string, Contact> peers;
  std::map<std::string, VerifiedRecord> verified;
  std::map<std::string, VerifyRound> rounds;
};

// The chats with their messages, and the signed originals kept for them
// (client/chats, messages, groups).
struct AccountChats {
  ChatMap chats;
  SignedOriginals signed_originals;
};

// Other accounts as last fetched: their chains and published profiles
// (client/session, authz, profiles).
struct KnownPeople {
  KnownAccounts known_accounts;
  std::map<std::string, ProfileRecord> profiles;
};

// The record the account's devices share, with its version, and this
// device's own presence and call setting (client/account_keys, sync_groups,
// profiles).
struct SharedAccount {
  AccountData account;
  uint64_t account_version = 0;
  Presence presence;
  bool call_direct = false;
};

// This device's part in the account's backup (client/backup).
struct AccountBackup {
  BackupState backup;
};

// Work begun that a later sign-in or pass finishes (client/session, moving,
// sync).
struct PendingWork {
  std::optional<PendingMove> pending_move;
  // The next sign-in uploads fresh key packages.
  bool key_package_refresh = false;
  // When the stock on the homeserver was last replaced (server time): it is
  // renewed well before its packages expire.
  uint64_t key_packages_at = 0;
  // The sealed recovery copy of the account key (a key wrap record) that a
  // registration made but couldn't store yet: the next sign-in stores it.
  std::optional<JsonValue> pending_key_copy;
  // Own chain entries (by hash) the user was already alerted to.
  std::set<Key32> alerted_entries;
};

struct AccountState : AccountIdentity,
                      Contacts,
                      AccountChats,
                      KnownPeople,
                      SharedAccount,
                      AccountBackup,
                      PendingWork {
  AccountState() = default;
  AccountState(AccountState&&) = default;
  AccountState& operator=(AccountState&&) = default;
  ~AccountState();

  // Never stored; owned by whichever subsystem adds a member to it.
  AccountRuntime runtime;
};

// The kept chain entries of that account; null when none are kept.
const std::vector<SignedEnvelope>* held_chain(const AccountState& account, const std::string& id);

AccountState new_account_state(const std::filesystem::path& profile_dir, ApiSession session,
                               std::string server, std::string id, std::string handle,
                               SigningKey device, MlsIdentity mls_identity);

// {"handle", "id", "server"} for the web interface.
nlohmann::json me_reply(const AccountState& account);

// ---- Client

struct Client {
  explicit Client(std::filesystem::path dir) : profile_dir(std::move(dir)) {}

  std::optional<AccountState> account_state;
  std::filesystem::path profile_dir;
  std::optional<PendingApproval> pending_approval;
  bool stream_open = false;
};

}  // namespace lorvane
