// The people of a chat's group as the member list shows them: one row per
// account, with its devices, admin flag and the epoch it joined in.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "client/mod.h"
#include "lv/result.h"

namespace lorvane {

struct MemberRow {
  std::string id;
  std::string handle;  // handle_for_account of the id
  bool admin = false;
  uint64_t devices = 0;  // the group's member devices carrying the id
  uint64_t since = 0;    // 0 without an entry in the extension
  bool contact = false;  // an accepted contact
  friend bool operator==(const MemberRow&, const MemberRow&) = default;
};

// The rows of the chat's group, sorted by sort_member_rows. The reference
// goes through resolve_chat_id; "no such group" for a chat without a group.
lv::Result<std::vector<MemberRow>> describe_group_members(const AccountState& account,
                                                          std::string_view chat);

// Stable: by since, then by handle bytes; rows equal in both keep their order.
void sort_member_rows(std::vector<MemberRow>& rows);

// The bridge array, `me` set for the row of `own_id`.
nlohmann::json member_rows_to_json(const std::vector<MemberRow>& rows, std::string_view own_id);

}  // namespace lorvane
