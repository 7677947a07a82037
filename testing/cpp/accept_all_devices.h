// Membership checks for fixtures whose chains aren't what is tested: every
// account lists exactly `devices`, each authorised at any time, and an
// account's handle is its id.
#pragma once

#include <string>
#include <vector>

#include "client/membership.h"
#include "identity.h"

namespace lorvane {

inline WelcomeChecks accept_all_devices(std::vector<Key32> devices) {
  WelcomeChecks c;
  c.account_devices = [devices](const std::string&,
                                uint64_t) -> lv::Result<std::vector<ChainStep>> {
    ChainStep step;
    for (const Key32& k : devices) step.state.devices[k] = "device";
    return std::vector<ChainStep>{step};
  };
  c.device_authorized_at = [](const std::string&, const Key32&, uint64_t) -> lv::Result<bool> {
    return true;
  };
  c.handle_for_account = [](const std::string& id) { return id; };
  return c;
}

}  // namespace lorvane
