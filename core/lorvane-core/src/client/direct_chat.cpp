#include "client/direct_chat.h"

#include <string>
#include <vector>

#include "api.h"
#include "client/contacts.h"
#include "client/group_state.h"
#include "client/groups.h"
#include "client/membership.h"
#include "client/messages.h"
#include "client/mod.h"
#include "client/session.h"
#include "client/store.h"
#include "lv/crypto.h"

namespace lorvane {

lv::Status create_chat_group(AccountState& account, std::string_view peer,
                             std::string_view handle) {
  std::vector<lv::Bytes> packages = LV_TRY(claim_key_packages(account, peer, {}, std::nullopt));
  if (packages.empty()) return lv::err(std::string(handle) + " has no key packages");

  const lv::Bytes group = lv::random_bytes(32);
  GroupExtension ext;
  ext.kind = "direct";
  ext.hub = account.server;
  ext.since = {{account.id, 0}, {std::string(peer), 0}};
  const Key32 epoch_key = LV_TRY(create_mls_group(account.mls_identity, group, ext));
  LV_TRY(call_client_api(account.session, "POST", "groups/create",
                         json_object({{"group", JsonValue::bytes(group)},
                                      {"kind", json_text("direct")},
                                      {"epoch-key", json_bytes32(epoch_key)}})));

  // The other own devices come from the chain as it stands now, so a device
  // added a moment ago is in the chat from its first message.
  FetchedChain own = LV_TRY(fetch_account_chain(account, account.id, "", true));
  std::vector<Key32> others;
  const Key32 self = account.device.public_key();
  for (const auto& [key, name] : own.state.devices)
    if (key != self) others.push_back(key);
  if (!others.empty()) {
    std::vector<lv::Bytes> own_packages =
        LV_TRY(claim_key_packages(account, account.id, others, std::nullopt));
    for (lv::Bytes& p : own_packages) packages.push_back(std::move(p));
  }

  DeviceCommit commit =
      LV_TRY(commit_device_changes(account.mls_identity, group, packages, {}, std::nullopt));
  LV_TRY(send_commit(account, group, commit, {std::string(peer), account.id}));

  account.peers[std::string(peer)] =
      Contact{std::string(handle), std::nullopt, ContactState::contact};
  find_chat_entry(account, peer).group = group;
  return {};
}

namespace {

// Whether the homeserver's own list already holds `id` as a contact.
bool server_holds_contact(AccountState& account, std::string_view id) {
  auto reply = call_client_api(account.session, "GET", "contacts");
  if (!reply.ok()) return false;
  auto items = json_get_array(*reply, "items");
  if (!items.ok()) return false;
  for (const JsonValue& item : **items) {
    auto item_id = json_get_text(item, "id");
    auto state = json_get_text(item, "state");
    if (item_id.ok() && state.ok() && *item_id == id) return *state == "contact";
  }
  return false;
}

}  // namespace

lv::Status accept_contact(AccountState& account, const FoundContact& found) {
  if (found.contact.state != ContactState::pending_in)
    return lv::err("no pending request from " + found.contact.handle);
  auto accepted = call_client_api(account.session, "POST", "contacts/accept",
                                  json_object({{"id", json_text(found.id)}}));
  if (!accepted.ok()) {
    // An earlier accept that reached the server but not this profile's
    // files (the program stopped in between) makes the server refuse a
    // second one; the chat it never made is made now.
    const ApiError* api = api_error_of(accepted.error());
    if (!api || api->status != 409 || !server_holds_contact(account, found.id))
      return std::move(accepted).error();
  }
  LV_CHECK(create_chat_group(account, found.id, found.contact.handle));
  return {};
}

}  // namespace lorvane
