// The scripts injected at document start into the own pages' top frame. The
// message handler lives in a script world of its own that only the relay
// script runs in: no page script of any frame can post to it, so every
// message comes from the relay of a top frame of the own origin. The page's
// half publishes window.__LORVANE__ {invoke, listen}, hands each invocation
// to the relay through a DOM event, and receives the shell's events.
#pragma once

#include <nlohmann/json.hpp>

#include "lv/result.h"

namespace lorvane::platform {

// Name of the script message handler the relay posts to.
inline constexpr const char* kBridgeHandler = "lorvane";
// The script world holding the handler and the relay.
inline constexpr const char* kBridgeWorld = "lorvane-bridge";
// Global function the shell calls with (event, payload JSON text).
inline constexpr const char* kDispatchFunction = "__LORVANE_DISPATCH__";

// The answer to a failed invocation: {"err": the error's text}, and the
// facts the core gives of its kind ("kind" and its members) when it has them.
nlohmann::json bridge_error(const lv::Error& error);

// Runs in kBridgeWorld.
const char* bridge_relay_script();
// Runs in the page's own world.
const char* bridge_script();

}  // namespace lorvane::platform
