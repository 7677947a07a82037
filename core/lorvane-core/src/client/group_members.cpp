/*
 * Turns the devices of a chat's MLS group into the rows of its member list, and the rows into
 * JSON. describe_group_members resolves the chat, loads the group's record and its device list
 * from storage, folds the devices into one row per account and sorts the result. The account is
 * only read, and the JSON step works on finished rows alone.
 */
#include "client/group_members.h"

#include <algorithm>
#include <map>

#include "client/contacts.h"
#include "client/group_state.h"
#include "client/session.h"
#include "mls.h"

namespace lorvane {

lv::Result<std::vector<MemberRow>> describe_group_members(const AccountState& account,
                                                          std::string_view chat) {
  const std::string id = LV_TRY(resolve_chat_id(account, chat));
  const Chat* found = find_chat(account.chats, id);
  if (!found || !found->group) return lv::err("no such group");
  const MlsStorage& storage = *account.mls_identity.storage;
  GroupExtension ext = LV_TRY(load_group_extension(storage, *found->group));
  std::vector<MemberDevice> members = LV_TRY(list_group_members(storage, *found->group));

  // Counts devices per account, so devices of ana, bo and ana give two rows with counts 2 and 1.
  // The map hands ids out in ascending order, and that's the order fully tied rows keep in the
  // stable sort.
  std::map<std::string, uint64_t> devices;
  for (const MemberDevice& m : members) ++devices[m.account_id];
  std::vector<MemberRow> rows;
  rows.reserve(devices.size());
  for (const auto& [person, count] : devices) {
    MemberRow row;
    row.id = person;
    row.handle = handle_for_account(account, person);
    row.admin = std::find(ext.admins.begin(), ext.admins.end(), person) != ext.admins.end();
    row.devices = count;
    if (auto s = ext.since.find(person); s != ext.since.end()) row.since = s->second;
    auto peer = account.peers.find(person);
    row.contact = peer != account.peers.end() && peer->second.state == ContactState::contact;
    rows.push_back(std::move(row));
  }
  sort_member_rows(rows);
  return rows;
}

void sort_member_rows(std::vector<MemberRow>& rows) {
  // A row without a since entry holds 0 and so comes first: (5, bo), (0, cy), (5, ana) sorts to
  // cy, ana, bo.
  std::stable_sort(rows.begin(), rows.end(), [](const MemberRow& a, const MemberRow& b) {
    if (a.since != b.since) return a.since < b.since;
    return a.handle < b.handle;
  });
}

nlohmann::json member_rows_to_json(const std::vector<MemberRow>& rows, std::string_view own_id) {
  nlohmann::json out = nlohmann::json::array();
  for (const MemberRow& r : rows)
    out.push_back({{"id", r.id},
                   {"handle", r.handle},
                   {"admin", r.admin},
                   {"devices", r.devices},
                   {"since", r.since},
                   {"contact", r.contact},
                   {"me", r.id == own_id}});
  return out;
}

}  // namespace lorvane
