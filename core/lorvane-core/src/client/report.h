// Reporting an account to the homeserver's administrators, with messages of
// one chat as evidence: each message's signed original as its sender signed
// it, so that the administrator can check who wrote it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lv/result.h"

namespace lorvane {

struct AccountState;

// POST "report" {report: {reporter, reported, reason, evidence?}, forward?}.
// The reported account is `who` (an account id, or a contact's or known
// account's handle with or without "@"), else the sender of the messages.
// Returns the chat id the reference resolved to. Every check comes before the
// request: "say what's wrong, for the admin", "no such chat", "no one called
// @{} here", "no such message", "you can only report messages other people
// sent", "a report is about one person: pick messages from only one", "this
// device doesn't have the signed original of that message, so it can't be
// proven", "who are you reporting?", "that's you".
lv::Result<std::string> report_messages(AccountState& account, std::string_view chat,
                                        const std::vector<std::string>& msgs,
                                        std::optional<std::string_view> who,
                                        std::string_view reason, bool forward);

}  // namespace lorvane
