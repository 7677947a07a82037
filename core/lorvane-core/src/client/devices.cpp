#include "client/devices.h"

#include <algorithm>

#include "api.h"
#include "platform.h"
#include "signed.h"

namespace lorvane {

lv::Status append_chain_entry(AccountState& account, const ChainState& last, JsonValue ops) {
  const uint64_t seq = last.seq + 1;
  // Never before the entry it follows: another device's clock may run ahead.
  const uint64_t ts = std::max(server_now(), last.ts);
  if (seq > static_cast<uint64_t>(kJsonMaxInteger) || ts > static_cast<uint64_t>(kJsonMaxInteger))
    return lv::err("the account chain can't take another entry");
  JsonValue body = json_object({{"id", json_text(account.id)},
                                {"seq", json_uint(seq)},
                                {"prev", json_bytes32(last.hash)},
                                {"ts", json_uint(ts)},
                                {"ops", std::move(ops)}});
  SignedEnvelope entry = LV_TRY(sign_object("chain-entry", body, account.device));
  LV_TRY(call_client_api(account.session, "POST", "chain/append",
                         build_one_member_object("entry", envelope_to_json(entry))));
  account.runtime.device_sync_due.insert(account.id);
  account.runtime.last_device_sync = 0;
  return {};
}

}  // namespace lorvane
