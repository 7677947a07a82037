// Account chain validation on hostile input, in two forms.
//
// Input starting with "J": the rest is a JSON array of envelopes, read and
// validated as a homeserver's reply would be.
//
// Otherwise: one entry per line. The first byte of a line picks the signer
// (a device key, a stranger, or recovery key 1 or 2); the rest is the body
// text, signed as it stands. "$ID" and "$PREV" in it become the chain's id and
// the previous entry's hash, and "$C1".."$C3" recovery commitments, so the
// fuzzer can reach deep into valid chains.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "account.h"
#include "identity.h"
#include "lv/codec.h"
#include "signed.h"

using namespace lorvane;

namespace {

struct Keys {
  std::vector<SigningKey> signers;
  RecoverySeed seed;
  Keys() : seed(derive_recovery_seed(lv::Bytes(16, 7))) {
    signers.push_back(SigningKey::from_seed(lv::Bytes(32, 1)).value());
    signers.push_back(SigningKey::from_seed(lv::Bytes(32, 2)).value());
    signers.push_back(SigningKey::from_seed(lv::Bytes(32, 3)).value());
    signers.push_back(derive_identity_key(seed, 1));
    signers.push_back(derive_identity_key(seed, 2));
  }
};

const Keys& keys() {
  static const Keys k;
  return k;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

void check(const std::vector<ChainStep>& steps, size_t entries) {
  if (steps.size() != entries) __builtin_trap();
  for (size_t i = 0; i < steps.size(); ++i) {
    const ChainState& s = steps[i].state;
    if (s.seq != i || s.devices.empty()) __builtin_trap();
    if (i && (s.ts < steps[i - 1].state.ts || s.id != steps[0].state.id)) __builtin_trap();
    bool moved = i && s.commitment != steps[i - 1].state.commitment;
    if (i && moved != steps[i].recovery_signed) __builtin_trap();
  }
  size_t fork = find_recovery_fork_point(steps, 1700000000);
  if (fork >= steps.size()) __builtin_trap();
  (void)find_recovery_key_index(keys().seed, steps.back().state);
}

void run_lines(const std::string& text) {
  const Keys& k = keys();
  std::vector<SignedEnvelope> entries;
  std::string id;
  std::string prev;
  size_t start = 0;
  while (start < text.size() && entries.size() < 64) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    const SigningKey& signer = k.signers[static_cast<uint8_t>(line[0]) % k.signers.size()];
    std::string body = line.substr(1);
    replace_all(body, "$ID", id);
    replace_all(body, "$PREV", prev);
    for (uint32_t i = 1; i <= 3; ++i) {
      Key32 c = recovery_commitment(k.seed, i);
      replace_all(body, "$C" + std::to_string(i), lv::base64url_encode(c));
    }
    SignedEnvelope e;
    e.t = "chain-entry";
    e.b = body;
    e.s = signer.sign(signing_input(e.t, e.b));
    e.k = signer.public_key();
    if (entries.empty()) id = account_id_for(lv::view(envelope_json_text(e)));
    Key32 h = hash_envelope(e);
    prev = lv::base64url_encode(h);
    entries.push_back(std::move(e));
  }
  auto steps = validate_steps(entries);
  if (steps.ok()) check(*steps, entries.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  if (!text.empty() && text[0] == 'J') {
    auto value = parse_json_bytes(std::string_view(text).substr(1));
    if (!value.ok() || !value->is_array()) return 0;
    auto entries = read_signed_envelopes(value->as_array());
    if (!entries.ok()) return 0;
    auto steps = validate_steps(*entries);
    if (steps.ok()) check(*steps, entries->size());
    return 0;
  }
  run_lines(text);
  return 0;
}
