#include "client/verify.h"

namespace lorvane {

ShownVerifyCode shown_verify_code(const AccountState& account, std::string_view chat) {
  auto it = account.rounds.find(std::string(chat));
  if (it == account.rounds.end()) return {};
  const VerifyRound& r = it->second;
  switch (r.outcome) {
    case VerifyRound::Outcome::code: return {ShownVerifyCode::State::code, r.outcome_text};
    case VerifyRound::Outcome::failure: return {ShownVerifyCode::State::failed, r.outcome_text};
    case VerifyRound::Outcome::none: break;
  }
  return {ShownVerifyCode::State::waiting, {}};
}

bool verify_round_state(const std::map<std::string, VerifyRound>& rounds, std::string_view chat) {
  auto it = rounds.find(std::string(chat));
  return it != rounds.end() && it->second.retry;
}

}  // namespace lorvane
