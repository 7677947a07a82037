// Contacts: claiming the key packages of another account's devices so that
// they can be added to a group.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "client/mod.h"
#include "json.h"
#include "lv/bytes.h"
#include "lv/result.h"

namespace lorvane {

// POST "keypackages/claim" {id, group?, devices?}: one key package per device
// that still has one, in the reply's order (maybe fewer than asked, or none).
// An empty device list asks for every device of the account.
lv::Result<std::vector<lv::Bytes>> claim_key_packages(AccountState& account, std::string_view id,
                                                      std::span<const Key32> devices,
                                                      std::optional<lv::ByteView> group);

}  // namespace lorvane
