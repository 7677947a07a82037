// Contact verification, as far as the commands read it: the condition of a
// direct chat's verification round.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "client/mod.h"

namespace lorvane {

// What the user sees of a chat's round.
struct ShownVerifyCode {
  enum class State : uint8_t { none, waiting, code, failed };
  State state = State::none;
  std::string text;  // the code, or why the round failed
};

// The round of `chat` (its id as given, not resolved).
ShownVerifyCode shown_verify_code(const AccountState& account, std::string_view chat);
// The retry flag of the chat's round; false without one.
bool verify_round_state(const std::map<std::string, VerifyRound>& rounds, std::string_view chat);

}  // namespace lorvane
