// The call commands: start, answer, join, decline, hang up, mute and the
// call view. Each answers the call view (every call command but
// call_settings does), so the page never has to ask for it separately.
#pragma once

#include <nlohmann/json.hpp>

#include "client/mod.h"
#include "lv/result.h"

namespace lorvane {

lv::Result<nlohmann::json> call_start_row(Client& client, const nlohmann::json& args);
lv::Result<nlohmann::json> call_answer_row(Client& client, const nlohmann::json& args);
lv::Result<nlohmann::json> call_join_row(Client& client, const nlohmann::json& args);
lv::Result<nlohmann::json> call_decline_row(Client& client, const nlohmann::json& args);
lv::Result<nlohmann::json> call_hangup_row(Client& client, const nlohmann::json& args);
lv::Result<nlohmann::json> call_mute_row(Client& client, const nlohmann::json& args);
lv::Result<nlohmann::json> call_view_row(Client& client, const nlohmann::json& args);

}  // namespace lorvane
