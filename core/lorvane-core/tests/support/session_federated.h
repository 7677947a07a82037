// Alice registered on one loopback homeserver and Bob on a second one
// federated with it.
#pragma once

#include <optional>
#include <string>

#include "support/homeserver.h"
#include "support/session_accounts.h"

namespace lorvane::testing {

struct FederatedPair {
  TestHomeserver first, second;
  std::optional<Registered> alice, bob;

  FederatedPair(const std::string& first_name, const std::string& second_name)
      : first(first_name), second(second_name, first) {
    if (!first.ok() || !second.ok()) return;
    alice.emplace(register_on(first.url(), "alice"));
    bob.emplace(register_on(second.url(), "bob"));
  }

  // Both servers run and both accounts are signed in; error() says otherwise.
  bool ok() const {
    return alice && bob && alice->client.account_state && bob->client.account_state;
  }
  std::string error() const {
    if (!first.ok()) return first.error();
    if (!second.ok()) return second.error();
    return "registration failed";
  }
};

}  // namespace lorvane::testing
