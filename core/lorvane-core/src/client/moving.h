// Moving an account to another homeserver (the two-phase hand-over, and
// completing it when the old home has already recorded it), and confirming
// the recent changes of the chain with the recovery key.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/mod.h"
#include "json.h"
#include "lv/result.h"
#include "signed.h"

namespace lorvane {

// True when this call completed the pending move (the account is then signed
// in at the new home); false when none was pending or the old home never
// took it (the pending move is then dropped); an error
// when a step failed (the pending move stays for the next sign-in).
lv::Result<bool> finish_move(AccountState& account);

// The body of POST "register" at the new home: {chain, move, invite, check?}.
lv::Result<JsonValue> build_move_request(const AccountState& account,
                                         const std::vector<SignedEnvelope>& chain,
                                         std::string_view server, std::string_view invite,
                                         bool check);

// move_to {server, name, invite?}: asks the new home whether it takes the
// account, records the pending move, appends the moving entry at the old
// home and finishes the move. Nothing changes locally before the new home
// said it would take the account.
lv::Status move_account(AccountState& account, std::string_view server, std::string_view name,
                        std::optional<std::string_view> invite);

// One recent change the recovery code hasn't confirmed yet.
struct ResignItem {
  std::string what;
  uint64_t ts = 0;
};
// The moves and added devices after the newest recovery-signed entry.
lv::Result<std::vector<ResignItem>> resign_summary(AccountState& account);
// Appends an entry signed by the recovery key that only moves the
// commitment on to the next key.
lv::Status resign(AccountState& account, std::string_view words);

}  // namespace lorvane
