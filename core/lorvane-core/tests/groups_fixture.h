// Accounts for the group tests: signed account chains built entry by entry
// and held in an account state as if fetched fresh, so the device checks run
// without a homeserver.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "account.h"
#include "client/mod.h"
#include "identity.h"
#include "json.h"
#include "lv/bytes.h"
#include "signed.h"

namespace lorvane::testing {

inline SigningKey key_from(uint8_t fill) {
  return SigningKey::from_seed(lv::Bytes(32, fill)).value();
}

// One account's chain, built entry by entry.
struct TestChain {
  std::vector<SignedEnvelope> entries;
  std::string id;
  std::string handle;
  Key32 hash{};

  TestChain(const SigningKey& device, std::string handle_text, uint64_t ts) : handle(handle_text) {
    RecoverySeed seed = derive_recovery_seed(lv::Bytes(16, 0x42));
    JsonValue ops = JsonValue::array(
        {json_object({{"op", json_text("add-device")},
                      {"key", json_bytes32(device.public_key())},
                      {"name", json_text("first")}}),
         json_object({{"op", json_text("set-home")}, {"home", json_text("hs.test")}}),
         json_object({{"op", json_text("set-handle")}, {"handle", json_text(handle_text)}}),
         json_object({{"op", json_text("set-recovery")},
                      {"next", json_bytes32(recovery_commitment(seed, 1))}})});
    push(sign_object("chain-entry",
                     json_object({{"seq", json_uint(0)}, {"ts", json_uint(ts)}, {"ops", std::move(ops)}}),
                     device)
             .value());
  }

  void push(const SignedEnvelope& e) {
    if (entries.empty()) id = account_id_for(lv::view(envelope_json_text(e)));
    entries.push_back(e);
    hash = hash_envelope(e);
  }
  TestChain& step(const SigningKey& signer, const char* op, const SigningKey& device, uint64_t ts) {
    JsonValue o = json_object({{"op", json_text(op)}, {"key", json_bytes32(device.public_key())}});
    if (std::string(op) == "add-device") o.push_member("name", json_text("another"));
    push(sign_object("chain-entry",
                     json_object({{"id", json_text(id)},
                                  {"seq", json_uint(entries.size())},
                                  {"prev", json_bytes32(hash)},
                                  {"ts", json_uint(ts)},
                                  {"ops", JsonValue::array({std::move(o)})}}),
                     signer)
             .value());
    return *this;
  }
  TestChain& add(const SigningKey& signer, const SigningKey& device, uint64_t ts) {
    return step(signer, "add-device", device, ts);
  }
  TestChain& remove(const SigningKey& signer, const SigningKey& device, uint64_t ts) {
    return step(signer, "remove-device", device, ts);
  }
};

// Holds the chain as fetched fresh just now, so no check fetches it again.
inline void hold_chain(AccountState& a, const TestChain& chain) {
  a.chains[chain.id] = clone_signed_envelopes(chain.entries);
  a.chain_states[chain.id] = {validate_steps(chain.entries).value(),
                              std::numeric_limits<uint64_t>::max()};
  a.chain_handles[chain.id] = chain.handle;
}

// An account state for `me` whose homeserver is an address nobody listens on
// (a check that has to fetch fails at once).
inline AccountState state_for(const TestChain& me, const SigningKey& device,
                              const std::filesystem::path& dir = {}) {
  AccountState a = new_client(dir, new_api_session("http://127.0.0.1:9"), "hs.test", me.id,
                              me.handle, device,
                              new_mls_identity(me.id, device, std::nullopt).value());
  hold_chain(a, me);
  return a;
}

}  // namespace lorvane::testing
