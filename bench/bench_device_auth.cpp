// A commit that adds 100 devices of one account asks, for each, whether the
// device was that account's at the commit's time. With the account's
// 1,000-entry chain held and fetched fresh after that time, the 100 answers
// should cost about as much as validating the chain once (goal: within 1.5x).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "api.h"
#include "client/authz.h"
#include "client/mod.h"
#include "identity.h"
#include "json.h"
#include "signed.h"

namespace lorvane {
namespace {

constexpr size_t kEntries = 1000;
constexpr size_t kAsked = 100;
constexpr uint64_t kT0 = 1700000000;

struct Chain {
  std::vector<SignedEnvelope> entries;
  std::vector<Key32> added;  // the device each entry after the first adds
  std::string id;
};

// One device key signs every entry; each later entry adds a new device.
const Chain& chain() {
  static const Chain c = [] {
    Chain out;
    SigningKey device = SigningKey::from_seed(lv::Bytes(32, 9)).value();
    JsonValue ops = JsonValue::array();
    ops.push_element(
        json_object({{"op", json_text("add-device")}, {"key", json_bytes32(device.public_key())}}));
    ops.push_element(json_object({{"op", json_text("set-home")}, {"home", json_text("hs.test")}}));
    ops.push_element(
        json_object({{"op", json_text("set-handle")}, {"handle", json_text("bench.hs.test")}}));
    ops.push_element(
        json_object({{"op", json_text("set-recovery")}, {"next", json_bytes32(Key32{1})}}));
    out.entries.push_back(
        sign_object(
            "chain-entry",
            json_object({{"seq", json_uint(0)}, {"ts", json_uint(kT0)}, {"ops", std::move(ops)}}),
            device)
            .value());
    out.id = account_id_for(lv::view(envelope_json_text(out.entries[0])));
    for (size_t seq = 1; seq < kEntries; ++seq) {
      Key32 key{};
      key[0] = uint8_t(seq >> 8);
      key[1] = uint8_t(seq);
      key[2] = 0xd5;
      out.added.push_back(
          SigningKey::from_seed(lv::ByteView(key.data(), key.size())).value().public_key());
      JsonValue add = JsonValue::array();
      add.push_element(
          json_object({{"op", json_text("add-device")}, {"key", json_bytes32(out.added.back())}}));
      out.entries.push_back(
          sign_object("chain-entry",
                      json_object({{"id", json_text(out.id)},
                                   {"seq", json_uint(seq)},
                                   {"prev", json_bytes32(hash_envelope(out.entries.back()))},
                                   {"ts", json_uint(kT0 + seq)},
                                   {"ops", std::move(add)}}),
                      device)
              .value());
    }
    return out;
  }();
  return c;
}

void BM_ValidateChainOnce(benchmark::State& state) {
  const Chain& c = chain();
  for (auto _ : state) {
    auto steps = validate_steps(c.entries);
    if (!steps.ok()) state.SkipWithError(steps.error().text().c_str());
    benchmark::DoNotOptimize(steps);
  }
}

void BM_CommitAdding100Devices(benchmark::State& state) {
  const Chain& c = chain();
  AccountState account;
  account.session = new_api_session("http://127.0.0.1:9");  // never asked: the chain is fresh
  KnownAccount& known = account.known_accounts[c.id];
  known.chain = clone_signed_envelopes(c.entries);
  known.checked = {validate_steps(c.entries).value(), kT0 + 2 * kEntries};
  const uint64_t t = kT0 + kEntries;
  for (auto _ : state) {
    size_t yes = 0;
    for (size_t i = c.added.size() - kAsked; i < c.added.size(); ++i) {
      auto ok = device_authorized_at(account, c.id, c.added[i], t);
      if (!ok.ok()) state.SkipWithError(ok.error().text().c_str());
      yes += ok.ok() && *ok;
    }
    if (yes != kAsked) state.SkipWithError("a device didn't count");
    benchmark::DoNotOptimize(yes);
  }
}

BENCHMARK(BM_ValidateChainOnce)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitAdding100Devices)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace lorvane

BENCHMARK_MAIN();
