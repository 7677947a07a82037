// Which devices belong to an account at a given time, read from its account
// chain: the question the group rules and the joining of groups ask before
// they trust a device that added, approved or invited someone.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/mod.h"
#include "identity.h"
#include "json.h"
#include "lv/result.h"

namespace lorvane {

// The account's validated chain steps, oldest first. A chain held for the
// account is used when its devices were fetched fresh at or after T (or T is
// 0 and a chain is held); otherwise it is fetched fresh first. Unreachable
// chains give Undecided errors ("couldn't find @{}'s homeserver: ...",
// "couldn't get @{}'s devices from {}: ..."); a held chain that no longer
// validates gives the validation error.
lv::Result<std::vector<ChainStep>> load_account_devices(AccountState& account, std::string_view id,
                                                        uint64_t t);

// Whether `device` counted as one of `id`'s devices at T: added no later
// than 30 minutes after T and either still on the chain or removed no earlier
// than an hour before T.
lv::Result<bool> device_authorized_at(AccountState& account, std::string_view id,
                                      const Key32& device, uint64_t t);

// Whether `device` counts for `id` now, for traffic that comes all the
// time (application messages). A chain fetched fresh within the last hour
// answers yes without asking again: a removal after that fetch is still
// inside its grace now. A no is asked fresh; when the fresh fetch fails, the
// held chain's current devices decide, so that a homeserver that is down for
// a moment loses no messages.
lv::Result<bool> device_counts_now(AccountState& account, std::string_view id, const Key32& device);

// The walk of device_authorized_at over given steps (no fetching).
bool device_counts_at(const std::vector<ChainStep>& steps, const Key32& device, uint64_t t);

// ---- Add approvals

// The expiry stored for a used request id in a group's used-approval map.
std::optional<uint64_t> find_used_approval(const std::map<std::string, uint64_t>& used,
                                           std::string_view request_id);
// RuleBroken "the approval doesn't name its signing key".
lv::Error approval_without_key_error();
// RuleBroken "a malformed approval: {}" with the inner error's text.
lv::Error malformed_approval_error(const lv::Error& inner);

}  // namespace lorvane
