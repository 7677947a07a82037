// Start-up timeline for the benchmark: with LORVANE_STARTUP_TRACE set, each
// mark goes to stderr as "startup-trace <unix microseconds> <what>", on the
// same clock as the launcher's, so phases can be placed from the spawn on.
#pragma once

#include <string_view>

namespace lorvane::platform {

bool startup_trace_enabled();
void startup_trace(std::string_view what);

}  // namespace lorvane::platform
