// The script injected at document start into the own pages' main frame: it
// publishes window.__LORVANE__ {invoke, listen} and receives events.
#pragma once

namespace lorvane::platform {

// Name of the script message handler the bridge posts to.
inline constexpr const char* kBridgeHandler = "lorvane";
// Global function the shell calls with (event, payload JSON text).
inline constexpr const char* kDispatchFunction = "__LORVANE_DISPATCH__";

const char* bridge_script();

}  // namespace lorvane::platform
