#include "client/contacts.h"

#include "api.h"

namespace lorvane {

lv::Result<std::vector<lv::Bytes>> claim_key_packages(AccountState& account, std::string_view id,
                                                      std::span<const Key32> devices,
                                                      std::optional<lv::ByteView> group) {
  JsonValue body = JsonValue::map();
  body.push_member("id", json_text(id));
  if (group) body.push_member("group", JsonValue::bytes(lv::to_bytes(*group)));
  if (!devices.empty()) {
    JsonValue list = JsonValue::array();
    for (const Key32& d : devices) list.push_element(json_bytes32(d));
    body.push_member("devices", std::move(list));
  }
  JsonValue reply = LV_TRY(call_client_api(account.session, "POST", "keypackages/claim", body));
  const JsonArray* packages = LV_TRY(json_get_array(reply, "packages"));
  std::vector<lv::Bytes> out;
  out.reserve(packages->size());
  for (const JsonValue& p : *packages) out.push_back(LV_TRY(json_get_bytes(p, "kp")));
  return out;
}

}  // namespace lorvane
