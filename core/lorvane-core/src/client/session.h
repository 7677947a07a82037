// The session layer of an account: creating an account on a homeserver,
// signing in with the device key, fetching and checking account chains,
// device-link addresses and confirmation codes, keeping this device's key
// packages stocked, and bringing an existing profile folder into a new one.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api.h"
#include "client/mod.h"
#include "identity.h"
#include "json.h"
#include "lv/bytes.h"
#include "lv/result.h"
#include "signed.h"

namespace lorvane {

// ---- Registration

struct RegisterAttempt {
  SignedEnvelope genesis;
  lv::Result<JsonValue> reply;  // the POST "register" result, not interpreted
};

// Builds and signs the genesis entry (device, home, handle, the index-1
// recovery commitment derived from `entropy`) and posts it.
RegisterAttempt register_account(const SigningKey& device, std::string_view home,
                                 std::string_view handle, const Key16& entropy,
                                 const ApiSession& session, std::string_view invite);

// The register command on a Client without an account: {server, name,
// invite?} -> {id, handle, recovery_words}. Once the server has taken the
// account the identity is saved before anything else can fail, so a later
// failure (sign-in, key packages, account key) still returns the words, with
// that failure under "warning" and as an account alert.
lv::Result<nlohmann::json> sign_up(Client& client, const JsonValue& args);

// ---- Signing in

// Finishes a pending move first (a failure becomes an alarm), then log_in.
lv::Status ensure_session(AccountState& account);
// The challenge/response exchange: learns the clock offset, stores the token,
// refreshes the own chain and, when flagged, the key packages.
lv::Status log_in(AccountState& account);
// "2 hours behind" for a server-minus-local offset of +7,200.
std::string clock_notice_text(int64_t offset, std::string_view server);

// ---- Account chains

struct FetchedChain {
  std::vector<SignedEnvelope> entries;
  ChainState state;
};

// Fetches `id`'s chain (home may be empty), validates it and checks it
// against the stored copy: it may only extend it or replace its tail through
// the recovery rules; anything else raises an alarm and fails. On success
// chains, chain_handles, homes and the verified changed flag are updated
// (nothing is saved).
lv::Result<FetchedChain> fetch_account_chain(AccountState& account, std::string_view id,
                                             std::string_view home, bool fresh);

struct OwnChain {
  std::vector<SignedEnvelope> entries;
  std::vector<ChainStep> steps;
};
lv::Result<OwnChain> fetch_own_chain(AccountState& account);

// The name the core shows for an account: own handle, contact handle, chain
// handle, else the id itself. Never fails.
std::string handle_for_account(const AccountState& account, std::string_view id);

// "gv:" followed by 24 lower-case base32 characters.
bool is_account_id(std::string_view id);

// ---- Device-link addresses and codes

struct LinkAddress {
  std::string address;
  std::string handle;
  std::string qr_svg;
};

// From the pending link record ("link.json"); none for a malformed record.
std::optional<LinkAddress> pending_link_address(const JsonValue& record);
// "link-" + 4-character groups of base32(pub || hpke_hash) + "@" + server.
std::string format_link_address(const Key32& device_public, const Key32& hpke_hash,
                                std::string_view server);
// Eight Crockford base-32 symbols shown as "XXXX-XXXX".
std::string new_link_code();
// Upper-cased, only A-Z and 0-9 kept, I and L read as 1 and O as 0.
std::string normalize_link_code(std::string_view typed);
// The text as a QR code: an SVG of black modules on a white background.
lv::Result<std::string> qr_code_svg(std::string_view text);

// ---- Key packages

// Ten one-time key packages and a last-resort one, their private keys kept in
// the MLS storage, uploaded to the homeserver.
lv::Status upload_key_packages(AccountState& account, bool replace);

// ---- Importing a profile folder

// Copies the profile files of `source` into `destination` (sealed for its
// key), opens the copy and signs it in.
lv::Result<Client> import_profile_dir(const std::filesystem::path& source,
                                      const std::filesystem::path& destination);
// The USERPROFILE environment variable, or why it can't be had.
lv::Result<std::string> user_profile_folder();
// "no home folder", caused by the lookup error.
lv::Error no_home_folder_error(const lv::Error& lookup);

}  // namespace lorvane
