// Account chains written by the tests: a device key, a recovery code, and
// entries appended at chosen times, signed by either.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "account.h"
#include "identity.h"
#include "json.h"
#include "lv/crypto.h"
#include "signed.h"

namespace lorvane::testing {

inline constexpr uint64_t kT0 = 1700000000;
inline constexpr uint64_t k72h = 259200;

// An account whose chain the test writes: one device key and a recovery code.
struct TestAccount {
  SigningKey device = SigningKey::generate();
  RecoverySeed seed;
  std::vector<SignedEnvelope> chain;
  std::string id, handle;

  explicit TestAccount(std::string h, uint64_t ts = kT0, std::string home = "fake.test")
      : handle(std::move(h)) {
    lv::Bytes entropy = lv::random_bytes(16);
    seed = derive_recovery_seed(lv::view(entropy));
    JsonValue ops = JsonValue::array();
    ops.push_element(
        json_object({{"op", json_text("add-device")}, {"key", json_bytes32(device.public_key())}}));
    ops.push_element(json_object({{"op", json_text("set-home")}, {"home", json_text(home)}}));
    ops.push_element(json_object({{"op", json_text("set-handle")}, {"handle", json_text(handle)}}));
    ops.push_element(json_object(
        {{"op", json_text("set-recovery")}, {"next", json_bytes32(recovery_commitment(seed, 1))}}));
    chain.push_back(
        sign_object(
            "chain-entry",
            json_object({{"seq", json_uint(0)}, {"ts", json_uint(ts)}, {"ops", std::move(ops)}}),
            device)
            .value());
    id = account_id_for(lv::view(envelope_json_text(chain[0])));
  }

  // The entry after `base`: a new device signed by the device key, or a
  // recovery entry (moving the commitment on) signed by the recovery key.
  SignedEnvelope after(const std::vector<SignedEnvelope>& base, uint64_t ts, bool recovery) const {
    ChainState state = validate_chain(base).value();
    JsonValue ops = JsonValue::array();
    ops.push_element(json_object({{"op", json_text("add-device")},
                                  {"key", json_bytes32(SigningKey::generate().public_key())}}));
    const SigningKey* signer = &device;
    SigningKey rk;
    if (recovery) {
      uint32_t index = state.recovery_uses + 1;
      rk = derive_identity_key(seed, index);
      signer = &rk;
      ops.push_element(json_object({{"op", json_text("set-recovery")},
                                    {"next", json_bytes32(recovery_commitment(seed, index + 1))}}));
    }
    JsonValue body = json_object({{"id", json_text(id)},
                                  {"seq", json_uint(base.size())},
                                  {"prev", json_bytes32(hash_envelope(base.back()))},
                                  {"ts", json_uint(ts)},
                                  {"ops", std::move(ops)}});
    return sign_object("chain-entry", body, *signer).value();
  }

  // The chain with entries at the given times appended, each device-signed
  // unless its time is listed in `recovered`.
  std::vector<SignedEnvelope> grown(std::vector<SignedEnvelope> base,
                                    std::initializer_list<uint64_t> times,
                                    std::initializer_list<uint64_t> recovered = {}) const {
    for (uint64_t ts : times) {
      bool rec = std::find(recovered.begin(), recovered.end(), ts) != recovered.end();
      base.push_back(after(base, ts, rec));
    }
    return base;
  }
};

inline std::vector<SignedEnvelope> prefix(const std::vector<SignedEnvelope>& c, size_t n) {
  return clone_signed_envelopes(std::span<const SignedEnvelope>(c.data(), n));
}

}  // namespace lorvane::testing
