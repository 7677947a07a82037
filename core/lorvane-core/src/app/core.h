// The top of the core (include/lorvane/core.h's Core, made by make_core):
// what it tells the page of a failed command beside its text, and the pump's
// services over a whole client.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/mod.h"
#include "lv/result.h"

namespace lorvane {

// What the page is told of an error beside its text, so that it can choose
// its own words without reading the text: {"kind"} and, for a homeserver's
// refusal ("api"), its "status" and "code", for an unknown recovery word its
// "word" counted from 1. Null for an error of no such kind.
nlohmann::json error_facts(const lv::Error& error);
// Every kind error_facts gives.
const std::vector<std::string>& error_kinds();

// Finishes a pending move (a failure becomes an alarm), then signs in unless
// the move left the profile signed in; a profile that moved home forgets its
// stream. Fails without an account.
lv::Status ensure_client_session(Client& client);
// One sync pass of the client's account (see poll_inbox), then the same
// forgetting of a stream that a move made stale.
lv::Result<std::vector<ClientEvent>> poll_client_inbox(Client& client, bool fetch);

}  // namespace lorvane
