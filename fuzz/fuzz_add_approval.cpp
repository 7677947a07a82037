// Arbitrary envelopes checked as add approvals, unsigned or signed by an
// admin's device: any outcome but a crash is fine, and an approval that
// passes really names this group, person and time, and isn't spent.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "account.h"
#include "client/groups.h"
#include "identity.h"
#include "lv/codec.h"

using namespace lorvane;

namespace {

// The fixed seed gives the same key on each call, so the key the target signs with is the device
// key that the chain in world() adds.
SigningKey admin_device() { return SigningKey::from_seed(lv::Bytes(32, 9)).value(); }

struct World {
  AccountState account;
  std::string admin;
};

// Built on the first call and never freed, so the inputs of a run share one account that already
// holds the admin's chain and its validated steps.
World& world() {
  static World* w = [] {
    SigningKey key = admin_device();
    JsonValue ops = JsonValue::array(
        {json_object({{"op", json_text("add-device")},
                      {"key", json_bytes32(key.public_key())},
                      {"name", json_text("one")}}),
         json_object({{"op", json_text("set-home")}, {"home", json_text("hs.test")}}),
         json_object({{"op", json_text("set-handle")}, {"handle", json_text("admin.hs.test")}}),
         json_object({{"op", json_text("set-recovery")},
                      {"next", json_bytes32(recovery_commitment(
                                   derive_recovery_seed(lv::Bytes(16, 0x42)), 1))}})});
    SignedEnvelope entry =
        sign_object(
            "chain-entry",
            json_object({{"seq", json_uint(0)}, {"ts", json_uint(1000)}, {"ops", std::move(ops)}}),
            key)
            .value();
    std::vector<SignedEnvelope> chain = {entry};
    std::string id = account_id_for(lv::view(envelope_json_text(entry)));
    auto* out = new World{
        new_account_state({}, new_api_session("http://127.0.0.1:9"), "hs.test", "gv:me",
                          "me.hs.test", key, new_mls_identity("gv:me", key, std::nullopt).value()),
        id};
    KnownAccount& k = out->account.known_accounts[id];
    k.chain = clone_signed_envelopes(chain);
    k.checked = {{validate_steps(chain).value(), std::numeric_limits<uint64_t>::max()}};
    return out;
  }();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  World& w = world();
  const lv::Bytes group(32, 5);
  const std::string person = "gv:person";
  // FuzzedDataProvider takes integers and bools from the end of the input, so a full input is the
  // JSON text followed by six control bytes: one for epoch, three for t and one for each bool.
  // Reordering these calls gives saved inputs another meaning.
  const uint64_t epoch = in.ConsumeIntegralInRange<uint64_t>(0, 20);
  const uint64_t t = in.ConsumeIntegralInRange<uint64_t>(0, 2000000);
  GroupExtension ext;
  ext.kind = "group";
  ext.hub = "hs.test";
  ext.admins = {w.admin};
  if (in.ConsumeBool()) ext.used[lv::base64url_encode(lv::Bytes(16, 1))] = 1;
  const bool sign = in.ConsumeBool();
  std::string text = in.ConsumeRemainingBytesAsString();
  auto value = parse_json_bytes(lv::view(text));
  if (!value.ok()) return 0;
  SignedEnvelope envelope;
  // Signing here gives a mutated body a genuine signature, which random bytes would hardly
  // contain. The other branch takes the whole envelope, signature included, from the input.
  if (sign) {
    if (!value->is_map()) return 0;
    auto signed_env = sign_object("add-approval", *value, admin_device());
    if (!signed_env.ok()) return 0;
    envelope = std::move(*signed_env);
  } else {
    auto read = read_signed_envelope(*value);
    if (!read.ok()) return 0;
    envelope = std::move(*read);
  }
  auto checked = check_add_approval(w.account, group, ext, envelope, person, epoch, t);
  if (!checked.ok()) return 0;
  // The fields are read again from the envelope's body, not from the checker's result, so the
  // tests below rest on what was signed.
  JsonValue body = parse_json_bytes(envelope.b).value();
  const uint64_t exp = json_get_uint(body, "exp").value();
  if (json_get_text(body, "by").value() != w.admin) std::abort();
  if (json_get_bytes(body, "group").value() != group) std::abort();
  if (json_get_text(body, "who").value() != person) std::abort();
  // An earlier epoch is fine, a later one isn't: with epoch 7, a body naming 5 passes and one
  // naming 8 aborts.
  if (json_get_uint(body, "epoch").value() > epoch) std::abort();
  // Both ends are allowed: for t = 1000, exp may be 1000 to 609400. t is at most 2000000, so the
  // sum can't overflow.
  if (exp < t || exp > t + 608400) std::abort();
  if (ext.used.contains(lv::base64url_encode(json_get_bytes(body, "request").value())))
    std::abort();
  return 0;
}
