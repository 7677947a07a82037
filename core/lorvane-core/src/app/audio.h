// The audio commands: listing, choosing and testing sound devices and
// watching a running call. They need no account and take no Client lock; they
// work on process-wide state only (the device choice, the one microphone
// meter, and the call figures the call engine publishes).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "lv/result.h"

namespace lorvane {

// audio_devices, audio_choose, audio_test, audio_meter, call_levels and
// call_volume; none (not mine) for any other name, so that the caller goes
// on with its own names.
std::optional<lv::Result<nlohmann::json>> dispatch_audio_command(std::string_view name,
                                                                 const nlohmann::json& args);

}  // namespace lorvane
