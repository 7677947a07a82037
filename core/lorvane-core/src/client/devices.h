// The own account's devices as its chain lists them, and the one way this
// device adds an entry to that chain.
#pragma once

#include "client/mod.h"
#include "identity.h"
#include "json.h"
#include "lv/result.h"

namespace lorvane {

// Signs an entry with `ops` after `last` (the own chain's current state, just
// fetched) and posts it to "chain/append". The homeserver's refusal is
// returned unchanged; on success the own account is due for the next device
// pass. Nothing is stored: the next fetch reads the chain back.
lv::Status append_chain_entry(AccountState& account, const ChainState& last, JsonValue ops);

}  // namespace lorvane
