// Moving an account to another homeserver: completing a move that the old
// home has already recorded in the account's chain.
#pragma once

#include <string_view>
#include <vector>

#include "client/mod.h"
#include "json.h"
#include "lv/result.h"
#include "signed.h"

namespace lorvane {

// True when this call completed the pending move (the account is then signed
// in at the new home); false when none was pending or the old home never
// took it (the pending move is then dropped and the profile saved); an error
// when a step failed (the pending move stays for the next sign-in).
lv::Result<bool> finish_move(AccountState& account);

// The body of POST "register" at the new home: {chain, move, invite, check?}.
lv::Result<JsonValue> build_move_request(const AccountState& account,
                                         const std::vector<SignedEnvelope>& chain,
                                         std::string_view server, std::string_view invite,
                                         bool check);

}  // namespace lorvane
