// A direct chat's MLS group: made when a contact request is accepted, holding
// every device of both accounts, with this account's homeserver as its hub.
#pragma once

#include <string_view>

#include "lv/result.h"

namespace lorvane {

struct AccountState;
struct FoundContact;

// Creates the group, registers it at the own homeserver, adds the peer's and
// the other own devices in one commit and points "d:" + peer at it; the peer
// becomes a contact. "{} has no key packages" (the handle). The caller saves.
lv::Status create_chat_group(AccountState& account, std::string_view peer, std::string_view handle);

// Accepts a pending request: tells the homeserver, makes the chat's group and
// saves. "no pending request from {}".
lv::Status accept_contact(AccountState& account, const FoundContact& found);

}  // namespace lorvane
